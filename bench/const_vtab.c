/* A virtual table module whose columns return constants: SQLite's own cost
 * of a full scan through a module, the floor under any module's scan. Rows:
 * as many as the table it is given has records; columns: those of the
 * benchmark table (name, price, born, paid, qty, city). */
#include <sqlite3ext.h>
#include <stdlib.h>
#include <string.h>

SQLITE_EXTENSION_INIT1

typedef struct {
  sqlite3_vtab base;
  sqlite3_int64 rows;
} ConstTable;

typedef struct {
  sqlite3_vtab_cursor base;
  sqlite3_int64 row;
} ConstCursor;

static int Connect(sqlite3 *db, void *aux, int argc, const char *const *argv, sqlite3_vtab **out, char **err) {
  (void)aux;
  (void)err;
  sqlite3_int64 rows = argc > 3 ? atoll(argv[3]) : 1000000;
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(name TEXT, price REAL, born TEXT, paid INTEGER, qty INTEGER, city TEXT)");
  if (rc != SQLITE_OK) return rc;
  ConstTable *t = sqlite3_malloc(sizeof *t);
  if (!t) return SQLITE_NOMEM;
  memset(t, 0, sizeof *t);
  t->rows = rows;
  *out = &t->base;
  return SQLITE_OK;
}

static int Disconnect(sqlite3_vtab *v) {
  sqlite3_free(v);
  return SQLITE_OK;
}

static int BestIndex(sqlite3_vtab *v, sqlite3_index_info *info) {
  (void)v;
  info->estimatedCost = 1e6;
  return SQLITE_OK;
}

static int Open(sqlite3_vtab *v, sqlite3_vtab_cursor **out) {
  (void)v;
  ConstCursor *c = sqlite3_malloc(sizeof *c);
  if (!c) return SQLITE_NOMEM;
  memset(c, 0, sizeof *c);
  *out = &c->base;
  return SQLITE_OK;
}

static int Close(sqlite3_vtab_cursor *c) {
  sqlite3_free(c);
  return SQLITE_OK;
}

static int Filter(sqlite3_vtab_cursor *c, int num, const char *s, int argc, sqlite3_value **argv) {
  (void)num;
  (void)s;
  (void)argc;
  (void)argv;
  ((ConstCursor *)c)->row = 1;
  return SQLITE_OK;
}

static int Next(sqlite3_vtab_cursor *c) {
  ((ConstCursor *)c)->row++;
  return SQLITE_OK;
}

static int Eof(sqlite3_vtab_cursor *c) {
  return ((ConstCursor *)c)->row > ((ConstTable *)c->pVtab)->rows;
}

static int Column(sqlite3_vtab_cursor *c, sqlite3_context *ctx, int i) {
  (void)c;
  switch (i) {
    case 0: sqlite3_result_text(ctx, "Customer name", 13, SQLITE_TRANSIENT); break;
    case 1: sqlite3_result_double(ctx, 12.5); break;
    case 2: sqlite3_result_text(ctx, "1999-12-31", 10, SQLITE_TRANSIENT); break;
    case 3: sqlite3_result_int(ctx, 1); break;
    case 4: sqlite3_result_int(ctx, 42); break;
    default: sqlite3_result_text(ctx, "Some city far away", 18, SQLITE_TRANSIENT);
  }
  return SQLITE_OK;
}

static int Rowid(sqlite3_vtab_cursor *c, sqlite3_int64 *rowid) {
  *rowid = ((ConstCursor *)c)->row;
  return SQLITE_OK;
}

static sqlite3_module kModule = {0, Connect, Connect, BestIndex, Disconnect, Disconnect, Open, Close, Filter,
                                 Next, Eof, Column, Rowid, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

#ifdef _WIN32
__declspec(dllexport)
#endif
int sqlite3_constvtab_init(sqlite3 *db, char **err, const sqlite3_api_routines *api) {
  (void)err;
  SQLITE_EXTENSION_INIT2(api);
  return sqlite3_create_module(db, "constant", &kModule, 0);
}
