/* The table header and field descriptors the benchmark programs write by
 * hand, so that the baselines need nothing of the library. */
#ifndef TALVORO_BENCH_DBF_HEADER_H_
#define TALVORO_BENCH_DBF_HEADER_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static void write_dbf_header(FILE *f, int version, uint32_t count, int nfields, const char **names,
                             const char *types, const int *lengths, const int *decimals) {
  unsigned char h[32] = {0};
  uint16_t hl = (uint16_t)(32 * nfields + 33), rl = 1;
  for (int i = 0; i < nfields; ++i) rl = (uint16_t)(rl + lengths[i]);
  h[0] = (unsigned char)version;
  h[1] = 124;
  h[2] = 1;
  h[3] = 1;
  memcpy(h + 4, &count, 4);
  memcpy(h + 8, &hl, 2);
  memcpy(h + 10, &rl, 2);
  fwrite(h, 1, 32, f);
  for (int i = 0; i < nfields; ++i) {
    unsigned char d[32] = {0};
    memcpy(d, names[i], strlen(names[i]));
    d[11] = (unsigned char)types[i];
    d[16] = (unsigned char)lengths[i];
    d[17] = (unsigned char)decimals[i];
    fwrite(d, 1, 32, f);
  }
  fputc(0x0D, f);
}

static inline void put_le32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static inline void put_le64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static inline void put_be32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (24 - 8 * i));
}

/* A Visual FoxPro header (0x30): descriptors with their places, the
 * terminator, then the 263-byte back-link area. */
static inline void write_vfp_header(FILE *f, uint32_t count, int nfields, const char **names, const char *types,
                             const int *lengths, const int *decimals) {
  unsigned char h[32] = {0};
  uint16_t hl = (uint16_t)(32 * nfields + 33 + 263), rl = 1;
  for (int i = 0; i < nfields; ++i) rl = (uint16_t)(rl + lengths[i]);
  h[0] = 0x30;
  h[1] = 24;
  h[2] = 1;
  h[3] = 1;
  memcpy(h + 4, &count, 4);
  memcpy(h + 8, &hl, 2);
  memcpy(h + 10, &rl, 2);
  h[29] = 0x03;
  fwrite(h, 1, 32, f);
  uint32_t offset = 1;
  for (int i = 0; i < nfields; ++i) {
    unsigned char d[32] = {0};
    memcpy(d, names[i], strlen(names[i]));
    d[11] = (unsigned char)types[i];
    put_le32(d + 12, offset);
    d[16] = (unsigned char)lengths[i];
    d[17] = (unsigned char)decimals[i];
    offset += (uint32_t)lengths[i];
    fwrite(d, 1, 32, f);
  }
  fputc(0x0D, f);
  static const unsigned char backlink[263];
  fwrite(backlink, 1, sizeof backlink, f);
}

#endif /* TALVORO_BENCH_DBF_HEADER_H_ */
