/* Writes the benchmark tables byte by byte, deterministically:
 *   SCAN.DBF  N records of C20, N10.2, D8, L1, N8, C40 (88 bytes a record)
 *   MEMO.DBF  M records of C20 and a memo field, texts of 50 to 2000 bytes
 *             in MEMO.DBT (dBASE III)
 *   VSCAN.DBF N records of Visual FoxPro: C20, Y, D, L, I, C40, T, B (98 bytes)
 *   VMEMO.DBF M records of C20 and a 4-byte memo field, texts of 50 to 2000
 *             bytes in VMEMO.FPT (64-byte blocks)
 * usage: gen_tables DIR [N [M]] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dbf_header.h"

static uint64_t state = 88172645463325252ull;
static uint32_t next(void) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return (uint32_t)state;
}

static const char *words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                              "hotel", "india", "juliet", "kilo", "lima", "mike", "november"};

static void text(char *out, int width) {
  int n = 0;
  memset(out, ' ', (size_t)width);
  while (n < width) {
    const char *w = words[next() % 14];
    int len = (int)strlen(w);
    if (n + len > width) break;
    memcpy(out + n, w, (size_t)len);
    n += len + 1;
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: gen_tables DIR [N [M]]\n");
    return 2;
  }
  uint32_t n = argc > 2 ? (uint32_t)atol(argv[2]) : 1000000u;
  uint32_t m = argc > 3 ? (uint32_t)atol(argv[3]) : 100000u;
  char path[4096];
  snprintf(path, sizeof path, "%s/SCAN.DBF", argv[1]);
  FILE *f = fopen(path, "wb");
  if (!f) return 1;
  const char *names[] = {"NAME", "PRICE", "BORN", "PAID", "QTY", "CITY"};
  const char types[] = "CNDLNC";
  const int lengths[] = {20, 10, 8, 1, 8, 40}, decimals[] = {0, 2, 0, 0, 0, 0};
  write_dbf_header(f, 0x03, n, 6, names, types, lengths, decimals);
  char rec[98];
  for (uint32_t i = 0; i < n; ++i) {
    char buf[64];
    rec[0] = (next() % 50 == 0) ? '*' : ' ';
    text(rec + 1, 20);
    snprintf(buf, sizeof buf, "%10.2f", (double)(next() % 10000000) / 100.0 - 50000.0);
    memcpy(rec + 21, buf, 10);
    snprintf(buf, sizeof buf, "%04u%02u%02u", 1900 + next() % 120, 1 + next() % 12, 1 + next() % 28);
    memcpy(rec + 31, buf, 8);
    rec[39] = "TFYN?"[next() % 5];
    snprintf(buf, sizeof buf, "%8d", (int)(next() % 2000000) - 1000000);
    memcpy(rec + 40, buf, 8);
    text(rec + 48, 40);
    fwrite(rec, 1, 88, f);
  }
  fputc(0x1A, f);
  fclose(f);

  snprintf(path, sizeof path, "%s/MEMO.DBF", argv[1]);
  f = fopen(path, "wb");
  snprintf(path, sizeof path, "%s/MEMO.DBT", argv[1]);
  FILE *mf = fopen(path, "wb");
  if (!f || !mf) return 1;
  const char *mnames[] = {"NAME", "NOTES"};
  const char mtypes[] = "CM";
  const int mlengths[] = {20, 10}, mdecimals[] = {0, 0};
  write_dbf_header(f, 0x83, m, 2, mnames, mtypes, mlengths, mdecimals);
  unsigned char mh[512] = {0};
  fwrite(mh, 1, 512, mf);
  uint32_t block = 1;
  static char body[2100];
  for (uint32_t i = 0; i < m; ++i) {
    char buf[32];
    rec[0] = ' ';
    text(rec + 1, 20);
    snprintf(buf, sizeof buf, "%10u", block);
    memcpy(rec + 21, buf, 10);
    fwrite(rec, 1, 31, f);
    int len = 50 + (int)(next() % 1951);
    for (int k = 0; k < len; ++k) body[k] = (k % 61 == 60) ? '\n' : (char)('a' + next() % 26);
    body[len] = 0x1A;
    body[len + 1] = 0x1A;
    int blocks = (len + 2 + 511) / 512;
    fwrite(body, 1, (size_t)len + 2, mf);
    static const char zeros[512];
    fwrite(zeros, 1, (size_t)(blocks * 512 - (len + 2)), mf);
    block += (uint32_t)blocks;
  }
  fputc(0x1A, f);
  fseek(mf, 0, SEEK_SET);
  fwrite(&block, 4, 1, mf);
  fclose(f);
  fclose(mf);

  /* Visual FoxPro: binary numbers, a date and time, the back-link area. */
  snprintf(path, sizeof path, "%s/VSCAN.DBF", argv[1]);
  f = fopen(path, "wb");
  if (!f) return 1;
  const char *vnames[] = {"NAME", "PRICE", "BORN", "PAID", "QTY", "CITY", "STAMP", "RATIO"};
  const char vtypes[] = "CYDLICTB";
  const int vlengths[] = {20, 8, 8, 1, 4, 40, 8, 8}, vdecimals[] = {0, 4, 0, 0, 0, 0, 0, 0};
  write_vfp_header(f, n, 8, vnames, vtypes, vlengths, vdecimals);
  for (uint32_t i = 0; i < n; ++i) {
    char buf[16];
    unsigned char *u = (unsigned char *)rec;
    rec[0] = (next() % 50 == 0) ? '*' : ' ';
    text(rec + 1, 20);
    int64_t price = (int64_t)(next() % 100000000) * 100 - 5000000000ll;
    put_le64(u + 21, (uint64_t)price);
    snprintf(buf, sizeof buf, "%04u%02u%02u", 1900 + next() % 120, 1 + next() % 12, 1 + next() % 28);
    memcpy(rec + 29, buf, 8);
    rec[37] = "TFYN?"[next() % 5];
    put_le32(u + 38, (uint32_t)((int32_t)(next() % 2000000) - 1000000));
    text(rec + 42, 40);
    put_le32(u + 82, 2415021u + next() % 45000u); /* days from 1900 on */
    put_le32(u + 86, next() % 86400000u);
    double ratio = (double)(next() % 1000000) / 1024.0 - 400.0;
    uint64_t bits;
    memcpy(&bits, &ratio, 8);
    put_le64(u + 90, bits);
    fwrite(rec, 1, 98, f);
  }
  fputc(0x1A, f);
  fclose(f);

  snprintf(path, sizeof path, "%s/VMEMO.DBF", argv[1]);
  f = fopen(path, "wb");
  snprintf(path, sizeof path, "%s/VMEMO.FPT", argv[1]);
  mf = fopen(path, "wb");
  if (!f || !mf) return 1;
  const int vmlengths[] = {20, 4};
  write_vfp_header(f, m, 2, mnames, mtypes, vmlengths, mdecimals);
  unsigned char fh[512] = {0};
  fh[7] = 64; /* block size, big-endian */
  fwrite(fh, 1, 512, mf);
  block = 512 / 64;
  for (uint32_t i = 0; i < m; ++i) {
    unsigned char head[8];
    rec[0] = ' ';
    text(rec + 1, 20);
    put_le32((unsigned char *)rec + 21, block);
    fwrite(rec, 1, 25, f);
    int len = 50 + (int)(next() % 1951);
    for (int k = 0; k < len; ++k) body[k] = (k % 61 == 60) ? '\n' : (char)('a' + next() % 26);
    put_be32(head, 1);
    put_be32(head + 4, (uint32_t)len);
    fwrite(head, 1, 8, mf);
    fwrite(body, 1, (size_t)len, mf);
    int blocks = (len + 8 + 63) / 64;
    static const char zeros[64];
    fwrite(zeros, 1, (size_t)(blocks * 64 - (len + 8)), mf);
    block += (uint32_t)blocks;
  }
  fputc(0x1A, f);
  fseek(mf, 0, SEEK_SET);
  unsigned char next_free[4];
  put_be32(next_free, block);
  fwrite(next_free, 1, 4, mf);
  fclose(f);
  fclose(mf);
  return 0;
}
