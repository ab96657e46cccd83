/* Creates a small table through the library, fills it, then opens it again
 * and walks it record by record, printing what it reads. */
#include <stdio.h>
#include <string.h>

#include "talvoro.h"

/* Builds the table in one pass and reads it back in a second through the same handle variable, so
   the second pass sees only what reached the file. The exit status is 1 when creating or reopening
   fails, otherwise the code of the last close. */
int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "EXAMPLE.DBF";
  FieldSpec fields[4];
  /* D and L fields have fixed widths, so their length and decimals stay zero. */
  memset(fields, 0, sizeof fields);
  strcpy(fields[0].name, "name");
  fields[0].type = 'C';
  fields[0].length = 20;
  strcpy(fields[1].name, "price");
  fields[1].type = 'N';
  fields[1].length = 10;
  fields[1].decimals = 2;
  strcpy(fields[2].name, "born");
  fields[2].type = 'D';
  strcpy(fields[3].name, "paid");
  fields[3].type = 'L';

  DbfTable *t = NULL;
  uint8_t rc = DBFCreate(&t, path, 4, fields);
  if (rc != TV_OK) {
    fprintf(stderr, "%s: cannot create (code %u)\n", path, rc);
    return 1;
  }
  const char *names[] = {"Ada Lovelace", "Alan Turing", "Grace Hopper"};
  const double prices[] = {12.5, 99.99, 0.25};
  const DbfDate born[] = {{1815, 12, 10}, {1912, 6, 23}, {1906, 12, 9}};
  for (int i = 0; i < 3; ++i) {
    uint32_t recno;
    /* Gives 0, 1, 0, so only the second record prints "yes". */
    int32_t paid = i % 2;
    /* The puts change only the record buffer; DBFRECWrite stores it under the number received
       here. */
    DBFRECAppend(t, &recno);
    DBFFLDPutCharacter(t, "NAME", names[i]);
    DBFFLDPutNumeric(t, "PRICE", &prices[i]);
    DBFFLDPutDate(t, "BORN", &born[i]);
    DBFFLDPutLogical(t, "PAID", &paid);
    DBFRECWrite(t, recno);
  }
  /* The header takes its new record count at close, which the reopened table then reports. */
  DBFClose(t);

  rc = DBFOpen(&t, path);
  if (rc != TV_OK) {
    fprintf(stderr, "%s: cannot open (code %u)\n", path, rc);
    return 1;
  }
  uint32_t count = 0;
  DBFRECCount(t, &count);
  printf("%s: %u records\n", path, count);
  for (uint32_t r = 1; r <= count; ++r) {
    /* Field width 20 plus the terminator. */
    char name[21];
    double price;
    DbfDate d;
    int32_t paid;
    DBFRECGo(t, r);
    DBFFLDGetCharacter(t, "NAME", name);
    DBFFLDGetNumeric(t, "PRICE", &price);
    DBFFLDGetDate(t, "BORN", &d);
    DBFFLDGetLogical(t, "PAID", &paid);
    printf("%u  %-20s %8.2f  %04u-%02u-%02u  %s\n", r, name, price, d.year, d.month, d.day,
           paid ? "yes" : "no");
  }
  return DBFClose(t);
}
