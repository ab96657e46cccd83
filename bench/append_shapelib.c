/* The peer: shapelib's DBF writer, the same records. */
#include <shapefil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  int n = argc > 2 ? atoi(argv[2]) : 1000000;
  DBFHandle h = DBFCreate(argv[1]);
  if (!h) return 1;
  DBFAddField(h, "NAME", FTString, 20, 0);
  DBFAddField(h, "PRICE", FTDouble, 10, 2);
  DBFAddNativeFieldType(h, "BORN", 'D', 8, 0);
  DBFAddNativeFieldType(h, "PAID", 'L', 1, 0);
  DBFAddField(h, "QTY", FTInteger, 8, 0);
  DBFAddField(h, "CITY", FTString, 40, 0);
  for (int i = 0; i < n; ++i) {
    char date[16];
    snprintf(date, sizeof date, "%04u%02u%02u", 1900 + i % 120, 1 + i % 12, 1 + i % 28);
    DBFWriteStringAttribute(h, i, 0, "Customer name");
    DBFWriteDoubleAttribute(h, i, 1, (double)(i % 1000000) / 100.0);
    DBFWriteStringAttribute(h, i, 2, date);
    DBFWriteLogicalAttribute(h, i, 3, (i & 1) ? 'Y' : 'N');
    DBFWriteIntegerAttribute(h, i, 4, i);
    DBFWriteStringAttribute(h, i, 5, "Some city far away");
  }
  DBFClose(h);
  return 0;
}
