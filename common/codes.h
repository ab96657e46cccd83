// Result codes as the library uses them inside, and the helpers that keep C++
// exceptions from crossing the C boundary.
#ifndef TALVORO_COMMON_CODES_H_
#define TALVORO_COMMON_CODES_H_

#include <cstdint>
#include <new>

#include "talvoro.h"

namespace talvoro {

using Code = uint8_t;

// Runs `body` and turns an allocation failure into TV_ENOMEM, so that no
// exception ever leaves an export.
template <typename F>
Code Guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TV_ENOMEM;
  } catch (...) {
    return TV_ENOMEM;
  }
}

}  // namespace talvoro

#endif  // TALVORO_COMMON_CODES_H_
