/* A foreign data wrapper whose rows are constants: PostgreSQL's own cost of
 * a foreign scan, the floor under any wrapper's scan (the PostgreSQL rows'
 * control, as const_vtab.c is the SQLite rows'). Rows: the table option
 * `rows`; every column holds the same non-null text. Nothing is read.
 *
 *   CREATE FUNCTION const_fdw_handler() RETURNS fdw_handler
 *     AS '/path/const_fdw.so' LANGUAGE C STRICT;
 *   CREATE FOREIGN DATA WRAPPER const_fdw HANDLER const_fdw_handler;
 *   CREATE SERVER c FOREIGN DATA WRAPPER const_fdw;
 *   CREATE FOREIGN TABLE constant (a text, b text) SERVER c OPTIONS (rows '1000000'); */
#include "postgres.h"

#include "commands/defrem.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "utils/builtins.h"
#include "utils/rel.h"

PG_MODULE_MAGIC;
PG_FUNCTION_INFO_V1(const_fdw_handler);

typedef struct {
  int64 rows;
  int64 done;
  Datum value;
} ConstScan;

static int64 rows_of(Oid relid) {
  ListCell *lc;
  foreach (lc, GetForeignTable(relid)->options) {
    DefElem *d = (DefElem *)lfirst(lc);
    if (strcmp(d->defname, "rows") == 0) return atoll(defGetString(d));
  }
  return 0;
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

Datum const_fdw_handler(PG_FUNCTION_ARGS) {
  FdwRoutine *r = makeNode(FdwRoutine);
  (void)fcinfo;
  r->GetForeignRelSize = rel_size;
  r->GetForeignPaths = paths;
  r->GetForeignPlan = plan;
  r->BeginForeignScan = begin;
  r->IterateForeignScan = iterate;
  r->ReScanForeignScan = rescan;
  r->EndForeignScan = end;
  PG_RETURN_POINTER(r);
}
