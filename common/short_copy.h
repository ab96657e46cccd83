// Copies and fills of a few bytes (a field's), without the call a memcpy or
// memset of a length known only at run time costs: two overlapping moves of
// a fixed size, which the compiler makes single instructions.
#ifndef TALVORO_COMMON_SHORT_COPY_H_
#define TALVORO_COMMON_SHORT_COPY_H_

#include <cstddef>
#include <cstring>

namespace talvoro {

// memcpy(dst, src, n) for buffers that do not overlap.
inline void CopyFew(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    if (n > 64) {
      std::memcpy(dst, src, n);
    } else if (n > 32) {
      std::memcpy(dst, src, 32);
      std::memcpy(dst + n - 32, src + n - 32, 32);
    } else {
      std::memcpy(dst, src, 16);
      std::memcpy(dst + n - 16, src + n - 16, 16);
    }
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// memset(dst, ' ', n).
inline void BlanksFew(char* dst, size_t n) {
  static constexpr char kBlanks[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  if (n > 64) {
    std::memset(dst, ' ', n);
  } else {
    CopyFew(dst, kBlanks, n);
  }
}

// memset(dst, 0, n).
inline void ZerosFew(char* dst, size_t n) {
  static constexpr char kZeros[64] = {};
  if (n > 64) {
    std::memset(dst, 0, n);
  } else {
    CopyFew(dst, kZeros, n);
  }
}

}  // namespace talvoro

#endif  // TALVORO_COMMON_SHORT_COPY_H_
