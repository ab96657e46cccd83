/* Baseline: the memo scan by hand as memo_decoder does it, but the memo file
 * read with pread into a buffer (4 KiB at a time, until the text's end is
 * in it) instead of mapped: the kernel's copy is paid, as a reader that does
 * not map its files pays it. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kChunk = 4096, kMost = 65534 };

/* The length of the text at the start of buf (`have` bytes read, `eof` when
 * the file ended there), or -1 when more must be read to decide. */
static long text_length(const unsigned char *buf, size_t have, int eof) {
  size_t limit = have < kMost ? have : kMost, at = 0;
  for (;;) {
    const unsigned char *mark = memchr(buf + at, 0x1A, limit - at);
    if (!mark) {
      if (limit == kMost || eof) {
        at = limit;
        break;
      }
      const unsigned char *nul = memchr(buf, 0, limit);
      return nul ? (long)(nul - buf) : -1;
    }
    at = (size_t)(mark - buf);
    if (at + 1 >= have) {
      if (!eof && at + 1 < kMost) return -1;
      break;
    }
    if (buf[at + 1] == 0x1A) break;
    ++at;
  }
  const unsigned char *nul = memchr(buf, 0, at);
  return nul ? (long)(nul - buf) : (long)at;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  int tfd = open(argv[1], O_RDONLY);
  struct stat st;
  if (tfd < 0 || fstat(tfd, &st) != 0) return 1;
  const unsigned char *t = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, tfd, 0);
  char memo_path[4096];
  snprintf(memo_path, sizeof memo_path, "%.*sDBT", (int)strlen(argv[1]) - 3, argv[1]);
  int mfd = open(memo_path, O_RDONLY);
  if (mfd < 0) return 1;
  uint32_t count;
  uint16_t hl, rl;
  memcpy(&count, t + 4, 4);
  memcpy(&hl, t + 8, 2);
  memcpy(&rl, t + 10, 2);
  unsigned long total = 0, sum = 0;
  char name[21], num[11];
  unsigned char *buf = malloc(kMost + kChunk);
  for (uint32_t r = 0; r < count; ++r) {
    const char *rec = (const char *)t + hl + (size_t)r * rl;
    memcpy(name, rec + 1, 20);
    name[20] = 0;
    memcpy(num, rec + 21, 10);
    num[10] = 0;
    long block = (long)strtod(num, NULL);
    if (block <= 0) continue;
    size_t have = 0;
    long len = -1;
    int eof = 0;
    while (len < 0) {
      ssize_t got = pread(mfd, buf + have, kChunk, (off_t)block * 512 + (off_t)have);
      if (got < 0) return 1;
      if (got < kChunk) eof = 1;
      have += (size_t)got;
      len = text_length(buf, have, eof || have >= kMost);
    }
    if (have == 0) continue; /* a block past the end */
    buf[len] = 0;
    total += (unsigned long)len;
    sum += (unsigned char)buf[len / 2] + (unsigned char)name[0];
  }
  printf("%u %lu %lu\n", count, total, sum);
  return 0;
}
