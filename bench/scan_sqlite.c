/* The SQLite module's full scan: SELECT * through SQLite's C API, every
 * value of every row fetched by the program, as scan_talvoro does. */
#include <sqlite3.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  sqlite3 *db;
  char *err = NULL;
  /* One thread: no mutex around every column fetch. */
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK)
    return 1;
  sqlite3_enable_load_extension(db, 1);
  if (sqlite3_load_extension(db, argv[1], NULL, &err) != SQLITE_OK) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  char sql[4200];
  snprintf(sql, sizeof sql, "CREATE VIRTUAL TABLE s USING dbf('%s')", argv[2]);
  if (sqlite3_exec(db, sql, NULL, NULL, &err) != SQLITE_OK) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  sqlite3_stmt *st;
  if (sqlite3_prepare_v2(db, "SELECT * FROM s", -1, &st, NULL) != SQLITE_OK) return 1;
  double sum = 0;
  unsigned long chars = 0, rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char *name = sqlite3_column_text(st, 0);
    double price = sqlite3_column_double(st, 1);
    const unsigned char *born = sqlite3_column_text(st, 2);
    int paid = sqlite3_column_int(st, 3);
    double qty = sqlite3_column_double(st, 4);
    const unsigned char *city = sqlite3_column_text(st, 5);
    sum += price + qty + paid + (born ? born[3] : 0);
    chars += (name ? name[0] : 0) + (city ? city[0] : 0);
    ++rows;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  printf("%lu %.2f %lu\n", rows, sum, chars);
  return 0;
}
