#include "common/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/file.h"

namespace talvoro {
namespace {

struct flock Range(short type, int64_t start, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(start);
  fl.l_len = off_t(length);
  fl.l_pid = 0;  // required for open file description locks
  return fl;
}

LockResult Request(int fd, int command, LockKind kind, int64_t start, int64_t length) {
  struct flock fl = Range(kind == LockKind::kShared ? F_RDLCK : F_WRLCK, start, length);
  for (;;) {
    if (::fcntl(fd, command, &fl) == 0) return LockResult::kTaken;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return LockResult::kBusy;
    // ENOLCK, EINVAL, EOPNOTSUPP, EBADF (a shared lock on a file opened
    // for writing only): a file system or file without locks.
    return LockResult::kUnsupported;
  }
}

}  // namespace

LockResult TryLock(int fd, LockKind kind, int64_t start, int64_t length) {
  return Request(fd, F_OFD_SETLK, kind, start, length);
}

LockResult Lock(int fd, LockKind kind, int64_t start, int64_t length) {
  return Request(fd, F_OFD_SETLKW, kind, start, length);
}

void Unlock(int fd, int64_t start, int64_t length) {
  struct flock fl = Range(F_UNLCK, start, length);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
  }
}

bool LockedByOthers(int fd, LockKind kind, int64_t start, int64_t length) {
  struct flock fl = Range(kind == LockKind::kShared ? F_RDLCK : F_WRLCK, start, length);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

int64_t BusyTimeoutMs() {
  if (const char* v = EnvironmentValue("TALVORO_BUSY_TIMEOUT")) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 0) return ms;
  }
  return 10000;
}

int64_t NowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Backoff(int round) {
  long us = 100L << (round < 6 ? round : 6);
  if (us > 5000) us = 5000;
  struct timespec ts = {0, us * 1000};
  ::nanosleep(&ts, nullptr);
}

}  // namespace talvoro
