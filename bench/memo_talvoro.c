/* Memo scan through the library: every record and its text, read with the
 * exist / length / read pattern (dBASE III and Visual FoxPro tables alike). */
#include <stdio.h>
#include <stdlib.h>

#include "talvoro.h"

int main(int argc, char **argv) {
  DbfTable *t = NULL;
  if (argc < 2 || DBFOpenWith(&t, argv[1], TV_OPEN_FOXPRO) != TV_OK) return 1;
  uint32_t count = 0;
  DBFRECCount(t, &count);
  unsigned long total = 0, sum = 0;
  char name[21];
  char *buf = malloc(65536);
  for (uint32_t r = 1; r <= count; ++r) {
    uint32_t len = 0;
    if (DBFRECGo(t, r) != TV_OK) return 1;
    DBFFLDNGetCharacter(t, 1, name);
    if (DBFMEMNExist(t, 2) != TV_OK) continue;
    if (DBFMEMNLength(t, 2, &len) != TV_OK) continue;
    if (DBFMEMNRead(t, 2, buf) != TV_OK) return 1;
    total += len;
    sum += (unsigned char)buf[len / 2] + (unsigned char)name[0];
  }
  free(buf);
  printf("%u %lu %lu\n", count, total, sum);
  return DBFClose(t);
}
