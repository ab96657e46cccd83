/* The decoding the two floor controls (bench/const_vtab.c's "bare" module and
 * bench/const_fdw.c's bare_fdw) share: the fewest instructions I could write
 * for the benchmark table's texts and numbers, with no check their records
 * do not need. */
#ifndef TALVORO_BENCH_BARE_DECODE_H_
#define TALVORO_BENCH_BARE_DECODE_H_

#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

/* Of the n bytes at p (16 <= n <= 64): the length without trailing blanks,
 * sixteen bytes at a time. */
static inline int bare_trimmed_length(const char *p, uint32_t n) {
  const __m128i blank = _mm_set1_epi8(' ');
  uint64_t blanks = 0;
  uint32_t i = 0;
  for (; i + 16 < n; i += 16) {
    blanks |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + i)), blank)) << i;
  }
  blanks |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + n - 16)), blank))
            << (n - 16);
  const uint64_t filled = ~blanks & (~0ull >> (64 - n));
  return filled ? 64 - __builtin_clzll(filled) : 0;
}

/* The digits of a whole number whose text (blanks, an optional '-', digits)
 * ends the eight bytes at end - 8, eight at a time; *negative tells the '-'. */
static inline int64_t bare_whole_before(const char *end, int *negative) {
  uint64_t w;
  memcpy(&w, end - 8, 8);
  const uint64_t t = w ^ 0x3030303030303030ull;
  const uint64_t bad = (((t & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
  const unsigned k = bad ? (unsigned)__builtin_clzll(bad) / 8 : 8; /* digits at the end */
  uint64_t v = k ? t & (~0ull << (8 * (8 - k))) : 0;
  v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  v = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
  *negative = k < 8 && (char)(w >> (8 * (7 - k))) == '-';
  return (int64_t)v;
}

#endif
