/* Baseline: memo scan by hand over mmap, as a competent C programmer writes
 * it: the record's block number with strtod, then the text's end found with
 * memchr (the first 0x1A that another 0x1A follows, at most 65534 bytes; a
 * NUL byte before it also ends the text), and the text copied out, as a
 * reader that hands texts to its caller must. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const unsigned char *map(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) exit(1);
  *size = (size_t)st.st_size;
  return mmap(NULL, *size, PROT_READ, MAP_PRIVATE, fd, 0);
}

/* The length of the text at p, of which at most `room` bytes exist. */
static size_t text_length(const unsigned char *p, size_t room) {
  size_t limit = room < 65534 ? room : 65534, at = 0;
  for (;;) {
    const unsigned char *mark = memchr(p + at, 0x1A, limit - at);
    if (!mark) {
      at = limit;
      break;
    }
    at = (size_t)(mark - p);
    if (at + 1 >= room || p[at + 1] == 0x1A) break;
    ++at;
  }
  const unsigned char *nul = memchr(p, 0, at);
  return nul ? (size_t)(nul - p) : at;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  size_t tsize, msize;
  const unsigned char *t = map(argv[1], &tsize);
  char memo_path[4096];
  snprintf(memo_path, sizeof memo_path, "%.*sDBT", (int)strlen(argv[1]) - 3, argv[1]);
  const unsigned char *m = map(memo_path, &msize);
  uint32_t count;
  uint16_t hl, rl;
  memcpy(&count, t + 4, 4);
  memcpy(&hl, t + 8, 2);
  memcpy(&rl, t + 10, 2);
  unsigned long total = 0, sum = 0;
  char name[21], num[11];
  char *buf = malloc(65536);
  for (uint32_t r = 0; r < count; ++r) {
    const char *rec = (const char *)t + hl + (size_t)r * rl;
    memcpy(name, rec + 1, 20);
    name[20] = 0;
    memcpy(num, rec + 21, 10);
    num[10] = 0;
    long block = (long)strtod(num, NULL);
    if (block <= 0 || (size_t)block * 512 >= msize) continue;
    size_t at = (size_t)block * 512;
    size_t len = text_length(m + at, msize - at);
    memcpy(buf, m + at, len);
    buf[len] = 0;
    total += len;
    sum += (unsigned char)buf[len / 2] + (unsigned char)name[0];
  }
  printf("%u %lu %lu\n", count, total, sum);
  return 0;
}
