// Result codes as the library uses them inside, and the helpers that keep C++
// exceptions from crossing the C boundary.
#ifndef TALVORO_COMMON_CODES_H_
#define TALVORO_COMMON_CODES_H_

#include <cstdint>
#include <new>

#include "talvoro.h"

namespace talvoro {

using Code = uint8_t;

// A wait for a lock that others held for only a moment (a read or write of
// the file) gave up: the I/O that needed it failed, and the operation
// answers TV_EBUSY instead of a read or write failure.
inline bool& BusyNote() {
  thread_local bool noted __attribute__((tls_model("initial-exec"))) = false;
  return noted;
}
inline void NoteBusy() { BusyNote() = true; }
// Whether a lock wait gave up since the last look (and forgets it).
inline bool TakeBusyNote() {
  const bool noted = BusyNote();
  BusyNote() = false;
  return noted;
}

// Runs `body` and turns an allocation failure into TV_ENOMEM, so that no
// exception ever leaves an export. An I/O failure caused by a lock wait that
// gave up is TV_EBUSY.
template <typename F>
Code Guard(F&& body) noexcept {
  try {
    Code c = body();
    if ((c == TV_EREAD || c == TV_EWRITE || c == TV_ESEEK) && TakeBusyNote()) c = TV_EBUSY;
    return c;
  } catch (const std::bad_alloc&) {
    return TV_ENOMEM;
  } catch (...) {
    return TV_ENOMEM;
  }
}

}  // namespace talvoro

#endif  // TALVORO_COMMON_CODES_H_
