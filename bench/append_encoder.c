/* Baseline: the same records encoded by hand with snprintf and written in
 * 1 MiB pieces. With a third argument "sync", the file is made durable
 * (fsync) before it is closed, as a table close does: the control that
 * shows what durability costs. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dbf_header.h"

int main(int argc, char **argv) {
  uint32_t n = argc > 2 ? (uint32_t)atol(argv[2]) : 1000000u;
  FILE *f = fopen(argv[1], "wb");
  if (!f) return 1;
  const char *names[] = {"NAME", "PRICE", "BORN", "PAID", "QTY", "CITY"};
  const int lengths[] = {20, 10, 8, 1, 8, 40}, decimals[] = {0, 2, 0, 0, 0, 0};
  write_dbf_header(f, 0x03, n, 6, names, "CNDLNC", lengths, decimals);
  size_t cap = 1 << 20, used = 0;
  char *buf = malloc(cap);
  for (uint32_t i = 0; i < n; ++i) {
    if (used + 88 > cap) {
      fwrite(buf, 1, used, f);
      used = 0;
    }
    char *r = buf + used;
    char tmp[64];
    r[0] = ' ';
    snprintf(tmp, sizeof tmp, "%-20s", "Customer name");
    memcpy(r + 1, tmp, 20);
    snprintf(tmp, sizeof tmp, "%10.2f", (double)(i % 1000000) / 100.0);
    memcpy(r + 21, tmp, 10);
    snprintf(tmp, sizeof tmp, "%04u%02u%02u", 1900 + i % 120, 1 + i % 12, 1 + i % 28);
    memcpy(r + 31, tmp, 8);
    r[39] = (i & 1) ? 'Y' : 'N';
    snprintf(tmp, sizeof tmp, "%8u", i);
    memcpy(r + 40, tmp, 8);
    snprintf(tmp, sizeof tmp, "%-40s", "Some city far away");
    memcpy(r + 48, tmp, 40);
    used += 88;
  }
  buf[used++] = 0x1A;
  fwrite(buf, 1, used, f);
  free(buf);
  if (argc > 3 && strcmp(argv[3], "sync") == 0 && (fflush(f) != 0 || fsync(fileno(f)) != 0)) return 1;
  return fclose(f);
}
