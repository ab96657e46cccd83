/* The peer: shapelib's DBF reader (run in its own process: shapelib exports
 * DBFOpen and DBFClose too). */
#include <shapefil.h>
#include <stdio.h>
#include <stdlib.h>

/* Reads the same six columns as scan_decoder and adds them up the same way, so the two outputs can
   be compared. Shapelib counts records and fields from 0. */
int main(int argc, char **argv) {
  if (argc < 2) return 2;
  DBFHandle h = DBFOpen(argv[1], "rb");
  if (!h) return 1;
  int count = DBFGetRecordCount(h);
  double sum = 0;
  unsigned long chars = 0;
  for (int r = 0; r < count; ++r) {
    const char *name = DBFReadStringAttribute(h, r, 0);
    /* The string lies in a buffer shapelib reuses, so its first character is taken before the next
       read. */
    chars += (unsigned long)name[0];
    double price = DBFReadDoubleAttribute(h, r, 1);
    const char *date = DBFReadStringAttribute(h, r, 2);
    unsigned y = 0, m = 0, d = 0;
    /* "20240131" splits into 2024, 1 and 31; a blank date matches nothing and leaves the zeros set
       above. */
    sscanf(date, "%4u%2u%2u", &y, &m, &d);
    const char *l = DBFReadLogicalAttribute(h, r, 3);
    int paid = !(*l == ' ' || *l == 'F' || *l == 'f' || *l == 'N' || *l == 'n');
    double qty = DBFReadDoubleAttribute(h, r, 4);
    const char *city = DBFReadStringAttribute(h, r, 5);
    chars += (unsigned long)city[0];
    sum += price + qty + y + m + d + paid;
  }
  printf("%d %.2f %lu\n", count, sum, chars);
  DBFClose(h);
  return 0;
}
