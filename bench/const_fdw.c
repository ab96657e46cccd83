/* Two controls of the PostgreSQL rows (as const_vtab.c holds the SQLite
 * rows'):
 * - const_fdw: a wrapper whose rows are constants, PostgreSQL's own cost of
 *   a foreign scan, the floor under any wrapper's scan. Rows: the table
 *   option `rows`; every column holds the same non-null text. Nothing is read.
 * - bare_fdw: the benchmark table (name, price, born, paid, qty, city; the
 *   table option `file`) decoded with the fewest instructions I could write
 *   for it, each row's values built in one arena as the server takes them:
 *   the layout built in, texts trimmed sixteen bytes at a time, numbers read
 *   eight digits at a time, nothing checked that this table's records do not
 *   need. The floor under any wrapper that decodes the file.
 *
 *   CREATE FUNCTION const_fdw_handler() RETURNS fdw_handler
 *     AS '/path/const_fdw.so' LANGUAGE C STRICT;
 *   CREATE FOREIGN DATA WRAPPER const_fdw HANDLER const_fdw_handler;
 *   CREATE SERVER c FOREIGN DATA WRAPPER const_fdw;
 *   CREATE FOREIGN TABLE constant (a text, b text) SERVER c OPTIONS (rows '1000000');
 *
 *   CREATE FUNCTION bare_fdw_handler() RETURNS fdw_handler
 *     AS '/path/const_fdw.so' LANGUAGE C STRICT;
 *   CREATE FOREIGN DATA WRAPPER bare_fdw HANDLER bare_fdw_handler;
 *   CREATE SERVER b FOREIGN DATA WRAPPER bare_fdw;
 *   CREATE FOREIGN TABLE bare (name varchar(20), price numeric, born date, paid boolean,
 *     qty integer, city varchar(40)) SERVER b OPTIONS (file '/path/SCAN.DBF'); */
#include "postgres.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/defrem.h"
#include "executor/executor.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "utils/builtins.h"
#include "utils/rel.h"

#include "bare_decode.h"

PG_MODULE_MAGIC;
PG_FUNCTION_INFO_V1(const_fdw_handler);
PG_FUNCTION_INFO_V1(bare_fdw_handler);

typedef struct {
  int64 rows;
  int64 done;
  Datum value;
} ConstScan;

static const char *option_of(Oid relid, const char *name) {
  ListCell *lc;
  foreach (lc, GetForeignTable(relid)->options) {
    DefElem *d = (DefElem *)lfirst(lc);
    if (strcmp(d->defname, name) == 0) return defGetString(d);
  }
  return NULL;
}

static int64 rows_of(Oid relid) {
  const char *rows = option_of(relid, "rows");
  return rows ? atoll(rows) : 1000000;
}

static void rel_size(PlannerInfo *root, RelOptInfo *baserel, Oid relid) {
  (void)root;
  baserel->rows = (double)rows_of(relid);
}

static void paths(PlannerInfo *root, RelOptInfo *baserel, Oid relid) {
  (void)relid;
  add_path(baserel, (Path *)create_foreignscan_path(root, baserel, NULL, baserel->rows, 0, baserel->rows * 0.01,
                                                    NIL, NULL, NULL, NIL));
}

static ForeignScan *plan(PlannerInfo *root, RelOptInfo *baserel, Oid relid, ForeignPath *best, List *tlist,
                         List *clauses, Plan *outer) {
  (void)root;
  (void)relid;
  (void)best;
  return make_foreignscan(tlist, extract_actual_clauses(clauses, false), baserel->relid, NIL, NIL, NIL, NIL, outer);
}

static void begin(ForeignScanState *node, int eflags) {
  ConstScan *s = palloc0(sizeof(ConstScan));
  (void)eflags;
  s->rows = rows_of(RelationGetRelid(node->ss.ss_currentRelation));
  s->value = PointerGetDatum(cstring_to_text("constant"));
  node->fdw_state = s;
}

static TupleTableSlot *iterate(ForeignScanState *node) {
  ConstScan *s = (ConstScan *)node->fdw_state;
  TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
  int i, n = slot->tts_tupleDescriptor->natts;
  ExecClearTuple(slot);
  if (s->done++ >= s->rows) return slot;
  for (i = 0; i < n; ++i) {
    slot->tts_values[i] = s->value;
    slot->tts_isnull[i] = false;
  }
  ExecStoreVirtualTuple(slot);
  return slot;
}

static void rescan(ForeignScanState *node) { ((ConstScan *)node->fdw_state)->done = 0; }

static void end(ForeignScanState *node) { (void)node; }

/* A wrapper's routine: the planning of both, and its own scan. */
static FdwRoutine *routine(BeginForeignScan_function begin_scan, IterateForeignScan_function iterate_scan,
                           ReScanForeignScan_function rescan_scan, EndForeignScan_function end_scan) {
  FdwRoutine *r = makeNode(FdwRoutine);
  r->GetForeignRelSize = rel_size;
  r->GetForeignPaths = paths;
  r->GetForeignPlan = plan;
  r->BeginForeignScan = begin_scan;
  r->IterateForeignScan = iterate_scan;
  r->ReScanForeignScan = rescan_scan;
  r->EndForeignScan = end_scan;
  return r;
}

Datum const_fdw_handler(PG_FUNCTION_ARGS) {
  (void)fcinfo;
  PG_RETURN_POINTER(routine(begin, iterate, rescan, end));
}

/* ---- bare_fdw ---- */

typedef struct {
  const unsigned char *map;
  size_t size;
  uint32 count, header, length, row;
  char *arena; /* name, price, city: each row's varlena values */
} BareScan;

/* A text's Datum at `at`: a 4-byte length word, then the bytes. */
static Datum text_at(char *at, const char *p, int len) {
  SET_VARSIZE(at, VARHDRSZ + len);
  memcpy(at + VARHDRSZ, p, len);
  return PointerGetDatum(at);
}

/* cents / 100 at `at` as a numeric of scale 2, in the short form the server's
 * numeric code makes: base-10000 digits, no leading or trailing zero digit. */
static Datum price_at(char *at, int64 cents, int negative) {
  int16 digits[3];
  int n = 0, first = 0, weight = 1;
  uint16 *header = (uint16 *)(at + VARHDRSZ);
  const int64 whole = cents / 100;
  digits[0] = (int16)(whole / 10000);
  digits[1] = (int16)(whole % 10000);
  digits[2] = (int16)(cents % 100 * 100);
  n = 3;
  while (first < n && digits[first] == 0) ++first, --weight;
  while (n > first && digits[n - 1] == 0) --n;
  if (first == n) weight = 0, negative = 0;
  *header = (uint16)(0x8000 | (negative ? 0x2000 : 0) | (2 << 7) | (weight < 0 ? 0x0040 : 0) | (weight & 0x3F));
  memcpy(header + 1, digits + first, sizeof(int16) * (n - first));
  SET_VARSIZE(at, VARHDRSZ + 2 + 2 * (n - first));
  return PointerGetDatum(at);
}

/* Days from 2000-01-01 to the date of eight digits at p. */
static int32 date_days(const char *p) {
  int y = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
  const int m = (p[4] - '0') * 10 + (p[5] - '0'), d = (p[6] - '0') * 10 + (p[7] - '0');
  int era, yoe, doy;
  y -= m <= 2;
  era = y / 400;
  yoe = y - era * 400;
  doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 730425; /* 2000-03-01 based: 730425 days to 2000-01-01 */
}

static void bare_begin(ForeignScanState *node, int eflags) {
  BareScan *s = palloc0(sizeof(BareScan));
  const char *path = option_of(RelationGetRelid(node->ss.ss_currentRelation), "file");
  struct stat st;
  int fd;
  uint16 header, length;
  node->fdw_state = s;
  if (eflags & EXEC_FLAG_EXPLAIN_ONLY) return;
  fd = path ? open(path, O_RDONLY) : -1;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 32) elog(ERROR, "bare_fdw: cannot open the table");
  s->size = (size_t)st.st_size;
  s->map = mmap(NULL, s->size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (s->map == MAP_FAILED) elog(ERROR, "bare_fdw: cannot map the table");
  memcpy(&s->count, s->map + 4, 4);
  memcpy(&header, s->map + 8, 2);
  memcpy(&length, s->map + 10, 2);
  s->header = header;
  s->length = length;
  if (length != 88) elog(ERROR, "bare_fdw: not the benchmark table");
  s->arena = palloc(3 * 64);
}

static TupleTableSlot *bare_iterate(ForeignScanState *node) {
  BareScan *s = (BareScan *)node->fdw_state;
  TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
  Datum *v = slot->tts_values;
  const char *r;
  int negative;
  int64 m;
  ExecClearTuple(slot);
  while (s->row < s->count && s->map[s->header + (size_t)s->row * s->length] == '*') ++s->row;
  if (s->row >= s->count) return slot;
  /* name at 1 (20), price at 21 (10, 2), born at 31, paid at 39, qty at 40 (8), city at 48 (40) */
  r = (const char *)s->map + s->header + (size_t)s->row++ * s->length;
  v[0] = text_at(s->arena, r + 1, bare_trimmed_length(r + 1, 20));
  m = bare_whole_before(r + 28, &negative) * 100 + (r[29] - '0') * 10 + (r[30] - '0');
  v[1] = price_at(s->arena + 64, m, negative);
  v[2] = Int32GetDatum(date_days(r + 31));
  v[3] = BoolGetDatum(!(r[39] == 'F' || r[39] == 'f' || r[39] == 'N' || r[39] == 'n'));
  m = bare_whole_before(r + 48, &negative);
  v[4] = Int32GetDatum((int32)(negative ? -m : m));
  v[5] = text_at(s->arena + 128, r + 48, bare_trimmed_length(r + 48, 40));
  memset(slot->tts_isnull, 0, 6 * sizeof(bool));
  ExecStoreVirtualTuple(slot);
  return slot;
}

static void bare_rescan(ForeignScanState *node) { ((BareScan *)node->fdw_state)->row = 0; }

static void bare_end(ForeignScanState *node) {
  BareScan *s = (BareScan *)node->fdw_state;
  if (s->map && s->map != MAP_FAILED) munmap((void *)s->map, s->size);
}

Datum bare_fdw_handler(PG_FUNCTION_ARGS) {
  (void)fcinfo;
  PG_RETURN_POINTER(routine(bare_begin, bare_iterate, bare_rescan, bare_end));
}
