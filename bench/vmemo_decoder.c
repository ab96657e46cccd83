/* The baseline of the Visual FoxPro memo scan: a hand-written decoder over
 * mmap of the table and its .FPT file (block numbers, big-endian lengths),
 * each text copied out into a buffer of the caller's, as a reader that
 * hands texts on does. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const unsigned char *map(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return NULL;
  *size = (size_t)st.st_size;
  return mmap(NULL, *size, PROT_READ, MAP_PRIVATE, fd, 0);
}

static uint32_t be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  char memo_path[4096];
  snprintf(memo_path, sizeof memo_path, "%s", argv[1]);
  size_t n = strlen(memo_path);
  if (n < 3) return 2;
  memcpy(memo_path + n - 3, "FPT", 3);
  size_t size, memo_size;
  const unsigned char *base = map(argv[1], &size), *memo = map(memo_path, &memo_size);
  if (base == NULL || memo == NULL) return 1;
  uint32_t count;
  uint16_t hl, rl;
  memcpy(&count, base + 4, 4);
  memcpy(&hl, base + 8, 2);
  memcpy(&rl, base + 10, 2);
  const uint32_t block_size = (uint32_t)memo[6] << 8 | memo[7];
  unsigned long total = 0, sum = 0;
  static char buf[65536];
  for (uint32_t r = 0; r < count; ++r) {
    const unsigned char *rec = base + hl + (size_t)r * rl;
    uint32_t block;
    memcpy(&block, rec + 21, 4);
    if (block == 0) continue;
    const unsigned char *head = memo + (size_t)block * block_size;
    const uint32_t len = be32(head + 4);
    memcpy(buf, head + 8, len);
    buf[len] = 0;
    total += len;
    sum += (unsigned char)buf[len / 2] + rec[1];
  }
  printf("%u %lu %lu\n", count, total, sum);
  return 0;
}
