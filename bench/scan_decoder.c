/* The baseline: a hand-written decoder over mmap with strtod. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Maps the whole table, takes the record count, header length and record length from its header,
   and decodes six fields per record at fixed offsets. The offsets fit one table layout only, so
   the field descriptors are never read. The totals printed at the end make use of every decoded
   value. */
static void text(const char *p, int width, char *out) {
  memcpy(out, p, (size_t)width);
  out[width] = 0;
  while (width > 0 && out[width - 1] == ' ') out[--width] = 0;
}

static unsigned digits(const char *p, int n) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (unsigned)(p[i] - '0');
  return v;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  const unsigned char *base = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  uint32_t count;
  uint16_t hl, rl;
  memcpy(&count, base + 4, 4);
  memcpy(&hl, base + 8, 2);
  memcpy(&rl, base + 10, 2);
  double sum = 0;
  unsigned long chars = 0;
  char name[21], city[41], num[11];
  for (uint32_t r = 0; r < count; ++r) {
    /* Byte 0 of a record is its deletion flag, so the fields start at byte 1; the flag is not
       tested, and deleted records count too. */
    const char *rec = (const char *)base + hl + (size_t)r * rl;
    text(rec + 1, 20, name);
    memcpy(num, rec + 21, 10);
    /* Fields carry no terminator: without the copy and its NUL, strtod could run on into the
       date's digits. */
    num[10] = 0;
    double price = strtod(num, NULL);
    unsigned y = digits(rec + 31, 4), m = digits(rec + 35, 2), d = digits(rec + 37, 2);
    char l = rec[39];
    int paid = !(l == ' ' || l == 'F' || l == 'f' || l == 'N' || l == 'n');
    memcpy(num, rec + 40, 8);
    num[8] = 0;
    double qty = strtod(num, NULL);
    text(rec + 48, 40, city);
    sum += price + qty + y + m + d + paid;
    chars += (unsigned long)name[0] + (unsigned long)city[0];
  }
  printf("%u %.2f %lu\n", count, sum, chars);
  return 0;
}
