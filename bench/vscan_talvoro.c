/* The Visual FoxPro scan through the library: every record, every field
 * decoded by the getters of its type. */
#include <stdio.h>

#include "talvoro.h"

/* Steps through the records by number and fetches eight fields with typed getters, then adds them
   up as vscan_decoder does, so both programs should print the same line for the same table. */
int main(int argc, char **argv) {
  DbfTable *t = NULL;
  if (argc < 2 || DBFOpenWith(&t, argv[1], TV_OPEN_FOXPRO | TV_OPEN_READ_ONLY) != TV_OK) return 1;
  uint32_t count = 0;
  DBFRECCount(t, &count);
  double sum = 0;
  unsigned long chars = 0;
  char name[21], city[41];
  for (uint32_t r = 1; r <= count; ++r) {
    int64_t units, qty;
    DbfDate d;
    DbfDateTime stamp;
    int32_t paid;
    double ratio;
    if (DBFRECGo(t, r) != TV_OK) return 1;
    DBFFLDNGetCharacter(t, 1, name);
    DBFFLDNGetCurrency(t, 2, &units);
    DBFFLDNGetDate(t, 3, &d);
    DBFFLDNGetLogical(t, 4, &paid);
    DBFFLDNGetInteger(t, 5, &qty);
    DBFFLDNGetCharacter(t, 6, city);
    DBFFLDNGetDateTime(t, 7, &stamp);
    DBFFLDNGetNumeric(t, 8, &ratio);
    /* The time comes back in parts and is put together again as milliseconds since midnight, the
       form vscan_decoder reads from the record; 23:59:59.999 gives 86399999, well within 32 bits. */
    const uint32_t ms = stamp.hour * 3600000u + stamp.minute * 60000u + stamp.second * 1000u + stamp.millisecond;
    /* The currency getter's units are ten-thousandths, hence the division. */
    sum += (double)units / 10000.0 + (int32_t)qty + d.year + d.month + d.day + paid + stamp.year + stamp.month +
           stamp.day + ms / 3600000 + ms % 1000 + ratio;
    chars += (unsigned long)name[0] + (unsigned long)city[0];
  }
  printf("%u %.2f %lu\n", count, sum, chars);
  return DBFClose(t);
}
