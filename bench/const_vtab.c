/* Two controls for the SQLite scan, both with the columns of the benchmark
 * table (name, price, born, paid, qty, city):
 * - "constant": columns that return constants, SQLite's own cost of a full
 *   scan through a module, the floor under any module's scan; as many rows
 *   as it is told.
 * - "decoding": the benchmark table's records decoded by the simplest code
 *   that gives the right values for well-formed fields (mmap, a byte loop
 *   per number, blanks trimmed from the end, no other checks): what any
 *   module that decodes the file costs when written simply.
 * - "bare": the same records decoded by the fewest instructions I could
 *   write for them: the six fields' widths taken as the benchmark table's,
 *   texts trimmed sixteen bytes at a time, numbers read eight digits at a
 *   time, nothing checked that this table's records do not need. The floor
 *   under any module that decodes the file and gives SQLite its values. */
#include <fcntl.h>
#include <sqlite3ext.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bare_decode.h"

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

/* A cursor of `size` bytes, zeros. */
static int NewCursor(size_t size, sqlite3_vtab_cursor **out) {
  sqlite3_vtab_cursor *c = sqlite3_malloc((int)size);
  if (!c) return SQLITE_NOMEM;
  memset(c, 0, size);
  *out = c;
  return SQLITE_OK;
}

static int Open(sqlite3_vtab *v, sqlite3_vtab_cursor **out) {
  (void)v;
  return NewCursor(sizeof(ConstCursor), out);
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

/* ---- decoding ---- */

typedef struct {
  sqlite3_vtab base;
  const unsigned char *map;
  size_t size;
  uint32_t count, header, length;
  uint32_t at[6], width[6];  /* the six fields' places in a record */
} DecodingTable;

typedef struct {
  sqlite3_vtab_cursor base;
  uint32_t row;  /* from 0 */
  const char *record;
} DecodingCursor;

static int DecodingConnect(sqlite3 *db, void *aux, int argc, const char *const *argv, sqlite3_vtab **out,
                           char **err) {
  (void)aux;
  (void)err;
  if (argc < 4) return SQLITE_ERROR;
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(name TEXT, price REAL, born TEXT, paid INTEGER, qty INTEGER, city TEXT)");
  if (rc != SQLITE_OK) return rc;
  char path[4096];  /* the argument without its quotes */
  const char *arg = argv[3];
  size_t len = strlen(arg);
  if (len >= 2 && (arg[0] == '\'' || arg[0] == '"')) {
    ++arg;
    len -= 2;
  }
  if (len >= sizeof path) return SQLITE_ERROR;
  memcpy(path, arg, len);
  path[len] = 0;
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 32) return SQLITE_CANTOPEN;
  void *map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return SQLITE_CANTOPEN;
  DecodingTable *t = sqlite3_malloc(sizeof *t);
  if (!t) return SQLITE_NOMEM;
  memset(t, 0, sizeof *t);
  t->map = map;
  t->size = (size_t)st.st_size;
  uint16_t header, length;
  memcpy(&t->count, t->map + 4, 4);
  memcpy(&header, t->map + 8, 2);
  memcpy(&length, t->map + 10, 2);
  t->header = header;
  t->length = length;
  uint32_t at = 1;
  for (int i = 0; i < 6; ++i) {
    t->at[i] = at;
    t->width[i] = t->map[32 + 32 * i + 16];
    at += t->width[i];
  }
  *out = &t->base;
  return SQLITE_OK;
}

static int DecodingDisconnect(sqlite3_vtab *v) {
  DecodingTable *t = (DecodingTable *)v;
  munmap((void *)t->map, t->size);
  sqlite3_free(t);
  return SQLITE_OK;
}

static int DecodingOpen(sqlite3_vtab *v, sqlite3_vtab_cursor **out) {
  (void)v;
  return NewCursor(sizeof(DecodingCursor), out);
}

/* Deleted records are left out. */
static void SkipDeleted(DecodingCursor *c, const DecodingTable *t) {
  while (c->row < t->count && c->record[0] == '*') {
    ++c->row;
    c->record += t->length;
  }
}

static int DecodingFilter(sqlite3_vtab_cursor *cur, int num, const char *s, int argc, sqlite3_value **argv) {
  (void)num;
  (void)s;
  (void)argc;
  (void)argv;
  DecodingCursor *c = (DecodingCursor *)cur;
  const DecodingTable *t = (const DecodingTable *)cur->pVtab;
  c->row = 0;
  c->record = (const char *)t->map + t->header;
  SkipDeleted(c, t);
  return SQLITE_OK;
}

static int DecodingNext(sqlite3_vtab_cursor *cur) {
  DecodingCursor *c = (DecodingCursor *)cur;
  const DecodingTable *t = (const DecodingTable *)cur->pVtab;
  ++c->row;
  c->record += t->length;
  SkipDeleted(c, t);
  return SQLITE_OK;
}

static int DecodingEof(sqlite3_vtab_cursor *cur) {
  const DecodingCursor *c = (const DecodingCursor *)cur;
  return c->row >= ((const DecodingTable *)cur->pVtab)->count;
}

static int DecodingColumn(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int i) {
  const DecodingCursor *c = (const DecodingCursor *)cur;
  const DecodingTable *t = (const DecodingTable *)cur->pVtab;
  const char *p = c->record + t->at[i];
  uint32_t n = t->width[i];
  switch (i) {
    case 0:
    case 5:
      while (n > 0 && p[n - 1] == ' ') --n;
      sqlite3_result_text(ctx, p, (int)n, SQLITE_TRANSIENT);
      break;
    case 1:
    case 4: {
      int64_t m = 0;
      int negative = 0, any = 0;
      for (uint32_t k = 0; k < n; ++k) {
        const unsigned d = (unsigned)(p[k] - '0');
        if (d < 10) {
          m = m * 10 + d;
          any = 1;
        } else if (p[k] == '-') {
          negative = 1;
        }
      }
      if (!any) {
        sqlite3_result_null(ctx);
      } else if (i == 1) {
        sqlite3_result_double(ctx, (double)(negative ? -m : m) / 100.0);
      } else {
        sqlite3_result_int64(ctx, negative ? -m : m);
      }
      break;
    }
    case 2: {
      if (p[0] == ' ') {
        sqlite3_result_null(ctx);
        break;
      }
      const char text[10] = {p[0], p[1], p[2], p[3], '-', p[4], p[5], '-', p[6], p[7]};
      sqlite3_result_text(ctx, text, 10, SQLITE_TRANSIENT);
      break;
    }
    default:
      if (p[0] == ' ') {
        sqlite3_result_null(ctx);
      } else {
        sqlite3_result_int(ctx, !(p[0] == 'F' || p[0] == 'f' || p[0] == 'N' || p[0] == 'n'));
      }
  }
  return SQLITE_OK;
}

static int DecodingRowid(sqlite3_vtab_cursor *cur, sqlite3_int64 *rowid) {
  *rowid = ((const DecodingCursor *)cur)->row + 1;
  return SQLITE_OK;
}

static sqlite3_module kDecodingModule = {0,          DecodingConnect, DecodingConnect, BestIndex,    DecodingDisconnect,
                                         DecodingDisconnect, DecodingOpen, Close, DecodingFilter, DecodingNext,
                                         DecodingEof, DecodingColumn,  DecodingRowid,   0,            0,
                                         0,          0,               0,               0,            0,
                                         0,          0,               0,               0};

/* ---- bare ---- */

static int BareColumn(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int i) {
  const DecodingCursor *c = (const DecodingCursor *)cur;
  const char *r = c->record;  /* name at 1 (20), price at 21 (10, 2), born at 31, paid at 39, qty at 40 (8), city at 48 (40) */
  switch (i) {
    case 0: sqlite3_result_text(ctx, r + 1, bare_trimmed_length(r + 1, 20), SQLITE_TRANSIENT); break;
    case 1: {
      int negative;
      const int64_t m = bare_whole_before(r + 28, &negative) * 100 + (r[29] - '0') * 10 + (r[30] - '0');
      sqlite3_result_double(ctx, (double)(negative ? -m : m) / 100.0);
      break;
    }
    case 2: {
      const char *p = r + 31;
      const char text[10] = {p[0], p[1], p[2], p[3], '-', p[4], p[5], '-', p[6], p[7]};
      sqlite3_result_text(ctx, text, 10, SQLITE_TRANSIENT);
      break;
    }
    case 3: sqlite3_result_int(ctx, !(r[39] == 'F' || r[39] == 'f' || r[39] == 'N' || r[39] == 'n')); break;
    case 4: {
      int negative;
      const int64_t m = bare_whole_before(r + 48, &negative);
      sqlite3_result_int64(ctx, negative ? -m : m);
      break;
    }
    default: sqlite3_result_text(ctx, r + 48, bare_trimmed_length(r + 48, 40), SQLITE_TRANSIENT);
  }
  return SQLITE_OK;
}

static int BareConnect(sqlite3 *db, void *aux, int argc, const char *const *argv, sqlite3_vtab **out, char **err) {
  int rc = DecodingConnect(db, aux, argc, argv, out, err);
  if (rc != SQLITE_OK) return rc;
  static const uint32_t widths[6] = {20, 10, 8, 1, 8, 40};
  const DecodingTable *t = (const DecodingTable *)*out;
  if (memcmp(t->width, widths, sizeof widths) != 0 || t->length != 88) {
    DecodingDisconnect(*out);
    return SQLITE_ERROR;  /* not the benchmark table */
  }
  return SQLITE_OK;
}

#ifdef _WIN32
__declspec(dllexport)
#endif
int sqlite3_constvtab_init(sqlite3 *db, char **err, const sqlite3_api_routines *api) {
  (void)err;
  SQLITE_EXTENSION_INIT2(api);
  int rc = sqlite3_create_module(db, "constant", &kModule, 0);
  if (rc == SQLITE_OK) rc = sqlite3_create_module(db, "decoding", &kDecodingModule, 0);
  /* "bare": the decoding module's cursor, another way to read a column. */
  static sqlite3_module bare;
  bare = kDecodingModule;
  bare.xCreate = bare.xConnect = BareConnect;
  bare.xColumn = BareColumn;
  return rc == SQLITE_OK ? sqlite3_create_module(db, "bare", &bare, 0) : rc;
}
