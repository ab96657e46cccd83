// Advisory byte-range locks shared by programs that open the same file.
//
// The locks belong to the open file (Linux open file description locks), not
// to the process: two handles of one program exclude each other like two
// programs do, and closing one descriptor never drops another's locks. They
// conflict with the classic POSIX record locks other programs take on the
// same bytes. The ranges may lie beyond the end of the file.
#ifndef TALVORO_COMMON_LOCK_H_
#define TALVORO_COMMON_LOCK_H_

#include <cstdint>

namespace talvoro {

enum class LockKind { kShared, kExclusive };

enum class LockResult {
  kTaken,        // the lock is held
  kBusy,         // another open file holds a lock in the way
  kUnsupported,  // the file system takes no locks; go on without them
};

// One attempt, without waiting.
LockResult TryLock(int fd, LockKind kind, int64_t start, int64_t length);
// Waits as long as it takes (for locks others hold only for a moment).
LockResult Lock(int fd, LockKind kind, int64_t start, int64_t length);
void Unlock(int fd, int64_t start, int64_t length);
// Whether another open file holds a lock that would stand in the way of one
// of `kind` on the range.
bool LockedByOthers(int fd, LockKind kind, int64_t start, int64_t length);

// How long a wait for a busy table or profile lasts before the operation
// gives up with TV_EBUSY: TALVORO_BUSY_TIMEOUT milliseconds when the
// environment sets it, else 10 seconds.
int64_t BusyTimeoutMs();
// A monotonic clock in milliseconds, cheap enough to read at every call.
int64_t NowMs();
// Sleeps a little longer at each round of a wait (0.1 ms up to 5 ms).
void Backoff(int round);

}  // namespace talvoro

#endif  // TALVORO_COMMON_LOCK_H_
