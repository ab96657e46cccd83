/* Baseline: the same records built by hand, as a competent C programmer
 * writes them in an hour: no printf, the digits of each number written
 * right to left into the record, blanks and fixed texts copied, the records
 * gathered in one 1 MiB buffer and written in 1 MiB pieces. The file is
 * byte-identical to the library's after the header. With a third argument
 * "sync", the file is made durable (fsync) before it is closed, as a table
 * close does: the control that shows what durability costs.
 *
 * Built with TALVORO_CALLS (append_floor), it also makes the eight calls a
 * record that a field-by-field C API takes, each into an export that does
 * no more than check its handle and its field: the floor of any library
 * with that API, the encoder's work and the calls. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dbf_header.h"
#ifdef TALVORO_CALLS
#include "talvoro.h"
#endif

/* Writes v right-aligned in [p, p + width): digits, then blanks. */
static void right_aligned(char *p, int width, uint32_t v) {
  int i = width;
  do {
    p[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0 && i > 0);
  memset(p, ' ', (size_t)i);
}

static void two_digits(char *p, uint32_t v) {
  p[0] = (char)('0' + v / 10);
  p[1] = (char)('0' + v % 10);
}

int main(int argc, char **argv) {
  uint32_t n = argc > 2 ? (uint32_t)atol(argv[2]) : 1000000u;
  FILE *f = fopen(argv[1], "wb");
  if (!f) return 1;
  const char *names[] = {"NAME", "PRICE", "BORN", "PAID", "QTY", "CITY"};
  const int lengths[] = {20, 10, 8, 1, 8, 40}, decimals[] = {0, 2, 0, 0, 0, 0};
  write_dbf_header(f, 0x03, n, 6, names, "CNDLNC", lengths, decimals);
  const size_t cap = 1 << 20;
  size_t used = 0;
  char *buf = malloc(cap);
#ifdef TALVORO_CALLS
  /* A one-field table to make the calls on, beside the output. */
  char calls_path[4096];
  snprintf(calls_path, sizeof calls_path, "%s.calls.dbf", argv[1]);
  FieldSpec spec;
  memset(&spec, 0, sizeof spec);
  strcpy(spec.name, "F");
  spec.type = 'C';
  spec.length = 1;
  FieldSpec specs[6] = {spec, spec, spec, spec, spec, spec};
  DbfTable *t = NULL;
  if (DBFCreate(&t, calls_path, 6, specs) != TV_OK) return 1;
  unsigned long seen = 0;
#endif
  char name[20], city[40];
  memset(name, ' ', sizeof name);
  memcpy(name, "Customer name", 13);
  memset(city, ' ', sizeof city);
  memcpy(city, "Some city far away", 18);
  for (uint32_t i = 0; i < n; ++i) {
    if (used + 88 > cap) {
      fwrite(buf, 1, used, f);
      used = 0;
    }
#ifdef TALVORO_CALLS
    /* Where DBFRECAppend, the six puts and DBFRECWrite would go. */
    uint32_t recno = 0;
    char type = 0;
    DBFRECNumber(t, &recno);
    for (uint32_t k = 1; k <= 6; ++k) {
      DBFFLDNType(t, k, &type);
      seen += (unsigned char)type;
    }
    DBFRECNumber(t, &recno);
    seen += recno;
#endif
    char *r = buf + used;
    r[0] = ' ';
    memcpy(r + 1, name, 20);
    /* the price is a whole number of cents: "%10.2f" of cents / 100 */
    uint32_t cents = i % 1000000;
    two_digits(r + 29, cents % 100);
    r[28] = '.';
    right_aligned(r + 21, 7, cents / 100);
    uint32_t year = 1900 + i % 120;
    two_digits(r + 31, year / 100);
    two_digits(r + 33, year % 100);
    two_digits(r + 35, 1 + i % 12);
    two_digits(r + 37, 1 + i % 28);
    r[39] = (i & 1) ? 'Y' : 'N';
    right_aligned(r + 40, 8, i);
    memcpy(r + 48, city, 40);
    used += 88;
  }
  buf[used++] = 0x1A;
  fwrite(buf, 1, used, f);
  free(buf);
  if (argc > 3 && strcmp(argv[3], "sync") == 0 && (fflush(f) != 0 || fsync(fileno(f)) != 0)) return 1;
#ifdef TALVORO_CALLS
  if (DBFClose(t) != TV_OK || seen == 0) return 1;
  remove(calls_path);
#endif
  return fclose(f);
}
