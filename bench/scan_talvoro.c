/* Scan through the library: every record, every field decoded. */
#include <stdio.h>

#include "talvoro.h"

/* Moves to each record by number, from 1, and then calls the getters, which work on the current
   record, so DBFRECGo must come first. The printed totals are formed as in scan_decoder. */
int main(int argc, char **argv) {
  DbfTable *t = NULL;
  if (argc < 2 || DBFOpen(&t, argv[1]) != TV_OK) return 1;
  uint32_t count = 0;
  DBFRECCount(t, &count);
  double sum = 0;
  unsigned long chars = 0;
  /* Field width plus one for the NUL: 20 and 40 characters. */
  char name[21], city[41];
  for (uint32_t r = 1; r <= count; ++r) {
    double price, qty;
    DbfDate d;
    int32_t paid;
    if (DBFRECGo(t, r) != TV_OK) return 1;
    DBFFLDNGetCharacter(t, 1, name);
    DBFFLDNGetNumeric(t, 2, &price);
    DBFFLDNGetDate(t, 3, &d);
    DBFFLDNGetLogical(t, 4, &paid);
    DBFFLDNGetNumeric(t, 5, &qty);
    DBFFLDNGetCharacter(t, 6, city);
    sum += price + qty + d.year + d.month + d.day + paid;
    chars += (unsigned long)name[0] + (unsigned long)city[0];
  }
  printf("%u %.2f %lu\n", count, sum, chars);
  return DBFClose(t);
}
