/* The baseline of the Visual FoxPro scan: a hand-written decoder over mmap
 * (little-endian integers, the Julian day turned into a date by hand). */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Maps the table and decodes eight fields per record at offsets fixed for one layout, mixing text
   fields with binary ones. Binary integers go through le32, while the header fields and the double
   are copied in the host's byte order. All values end in two totals, which vscan_talvoro forms
   from the same parts. */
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

/* Built byte by byte, so p needs no alignment; the fields here start at odd places such as rec +
   21. */
static uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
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
  char name[21], city[41];
  for (uint32_t r = 0; r < count; ++r) {
    const unsigned char *rec = base + hl + (size_t)r * rl;
    text((const char *)rec + 1, 20, name);
    /* A currency value is a signed 64-bit count of ten-thousandths: 12345 stands for 1.2345. */
    int64_t units = (int64_t)((uint64_t)le32(rec + 21) | (uint64_t)le32(rec + 25) << 32);
    unsigned y = digits((const char *)rec + 29, 4), m = digits((const char *)rec + 33, 2),
             d = digits((const char *)rec + 35, 2);
    char l = (char)rec[37];
    int paid = !(l == ' ' || l == 'F' || l == 'f' || l == 'N' || l == 'n');
    int32_t qty = (int32_t)le32(rec + 38);
    text((const char *)rec + 42, 40, city);
    /* The Julian day to the Gregorian calendar. */
    int64_t a = (int64_t)le32(rec + 82) + 32044, b = (4 * a + 3) / 146097, c = a - 146097 * b / 4;
    /* Years are counted from March, which puts the leap day last; e is the day in such a year and
       mm the month, both from 0. Day 2451545 gives b = 67, c = 36465, dd = 99, e = 306 and mm =
       10, which is 2000-01-01. */
    int64_t dd = (4 * c + 3) / 1461, e = c - 1461 * dd / 4, mm = (5 * e + 2) / 153;
    unsigned sday = (unsigned)(e - (153 * mm + 2) / 5 + 1);
    /* mm 10 and 11 are January and February, so they wrap to 1 and 2, and the year below goes up
       by one. */
    unsigned smonth = (unsigned)(mm + 3 - 12 * (mm / 10));
    unsigned syear = (unsigned)(100 * b + dd - 4800 + mm / 10);
    uint32_t ms = le32(rec + 86);
    double ratio;
    memcpy(&ratio, rec + 90, 8);
    /* Only the whole hours and the milliseconds of the time enter the sum: 45296789 (12:34:56.789)
       adds 12 and 789. */
    sum += (double)units / 10000.0 + qty + y + m + d + paid + syear + smonth + sday + ms / 3600000 + ms % 1000 + ratio;
    chars += (unsigned long)name[0] + (unsigned long)city[0];
  }
  printf("%u %.2f %lu\n", count, sum, chars);
  return 0;
}
