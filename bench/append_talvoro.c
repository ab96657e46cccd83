/* Append N records field by field through the library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "talvoro.h"

static FieldSpec spec(const char *name, char type, int length, int decimals) {
  FieldSpec f;
  memset(&f, 0, sizeof f);
  strcpy(f.name, name);
  f.type = type;
  f.length = (uint8_t)length;
  f.decimals = (uint8_t)decimals;
  return f;
}

int main(int argc, char **argv) {
  uint32_t n = argc > 2 ? (uint32_t)atol(argv[2]) : 1000000u;
  FieldSpec fields[6] = {spec("NAME", 'C', 20, 0), spec("PRICE", 'N', 10, 2), spec("BORN", 'D', 8, 0),
                         spec("PAID", 'L', 1, 0), spec("QTY", 'N', 8, 0), spec("CITY", 'C', 40, 0)};
  DbfTable *t = NULL;
  if (DBFCreate(&t, argv[1], 6, fields) != TV_OK) return 1;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t r;
    double price = (double)(i % 1000000) / 100.0, qty = (double)i;
    DbfDate d = {1900 + i % 120, 1 + i % 12, 1 + i % 28};
    int32_t paid = (int32_t)(i & 1);
    if (DBFRECAppend(t, &r) != TV_OK) return 1;
    DBFFLDNPutCharacter(t, 1, "Customer name");
    DBFFLDNPutNumeric(t, 2, &price);
    DBFFLDNPutDate(t, 3, &d);
    DBFFLDNPutLogical(t, 4, &paid);
    DBFFLDNPutNumeric(t, 5, &qty);
    DBFFLDNPutCharacter(t, 6, "Some city far away");
    if (DBFRECWrite(t, r) != TV_OK) return 1;
  }
  return DBFClose(t);
}
