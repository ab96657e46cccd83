/* Opens a profile (reading every application and topic) and releases it
 * without writing it back; prints the number of applications. */
#include <stdio.h>

#include "talvoro.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  PrfFile *p = NULL;
  uint32_t apps = 0;
  if (PRFOpen(&p, argv[1]) != TV_OK) return 1;
  PRFAPPCount(p, &apps);
  printf("%u\n", apps);
  return PRFDiscard(p);
}
