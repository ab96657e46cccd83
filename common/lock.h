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
// Waits for a lock others hold only for a moment, at most the busy timeout
// (and no longer than the busy handler lets it): kBusy then, and
// NoteBusy() is called so that the operation answers TV_EBUSY.
LockResult WaitForLock(int fd, LockKind kind, int64_t start, int64_t length);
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
// False when the program's busy handler (DBFBusyHandler) says to stop
// waiting: the wait then ends as if the timeout had passed.
[[nodiscard]] bool Backoff(int round);
// The program's busy handler (DBFBusyHandler): called at every round of
// every wait; a nonzero answer ends the wait.
void SetBusyHandler(int (*handler)(void*), void* context);
// Whether other handles wait for the write lock of the file (the waiting
// byte); a handle that is about to wait for it lets them go first: it waits
// until one of them holds the lock or none waits any more, at most a moment.
void LetWaitersGoFirst(int fd, int64_t write_start, int64_t write_length, int64_t waiting_byte);

}  // namespace talvoro

#endif  // TALVORO_COMMON_LOCK_H_
