// Decimal digits written two at a time from a table of the hundred pairs,
// backward from the end of a buffer: the number formatters' common step.
#ifndef TALVORO_COMMON_DIGITS_H_
#define TALVORO_COMMON_DIGITS_H_

#include <cstdint>
#include <cstring>

namespace talvoro::digits {

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of v (below 100) at p.
inline void Pair(char* p, uint32_t v) { std::memcpy(p, kPairs + 2 * v, 2); }

// A date's eight digits, YYYYMMDD, for a year of at most 9999 and a month
// and day of at most 99.
inline void DateDigits(char* p, uint32_t year, uint32_t month, uint32_t day) {
  Pair(p, year / 100);
  Pair(p + 2, year % 100);
  Pair(p + 4, month);
  Pair(p + 6, day);
}

// The digits of v, ending at p; returns where they begin.
template <typename Unsigned>
[[gnu::always_inline]] inline char* Backward(char* p, Unsigned v) {
  while (v >= 100) {
    p -= 2;
    Pair(p, uint32_t(v % 100));
    v /= 100;
  }
  if (v >= 10) {
    p -= 2;
    Pair(p, uint32_t(v));
  } else {
    *--p = char('0' + v);
  }
  return p;
}

// The same, in 32-bit steps (cheaper) for the values they hold.
[[gnu::always_inline]] inline char* Backward64(char* p, uint64_t v) {
  return v <= UINT32_MAX ? Backward(p, uint32_t(v)) : Backward(p, v);
}

// Exactly `count` digits of v (below 10^count), leading zeros included,
// ending at p; returns where they begin.
template <typename Unsigned>
[[gnu::always_inline]] inline char* FixedBackward(char* p, Unsigned v, unsigned count) {
  for (; count >= 2; count -= 2) {
    p -= 2;
    Pair(p, uint32_t(v % 100));
    v /= 100;
  }
  if (count == 1) *--p = char('0' + v % 10);
  return p;
}

}  // namespace talvoro::digits

#endif  // TALVORO_COMMON_DIGITS_H_
