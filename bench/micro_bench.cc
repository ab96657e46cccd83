// Micro-benchmarks of the hot operations, each beside nothing but itself:
// run them before and after a change to the same path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "talvoro.h"

namespace {

// Each benchmark has MakeTable build a table of its own, then times only the calls inside its
// state loop, so filling and closing the table stay out of the measurement. The tables share one
// temporary directory, made on the first call and kept in a static for the rest of the process.
// Each benchmark therefore needs its own file name.
std::string Dir() {
  static std::string dir = [] {
    char templ[] = "/tmp/talvoro-bench.XXXXXX";
    return std::string(mkdtemp(templ));
  }();
  return dir;
}

// The empty braces zero whatever is not set here. strcpy checks no length, so the name and its NUL
// must fit in FieldSpec's name array.
FieldSpec Spec(const char* name, char type, int length, int decimals = 0) {
  FieldSpec f{};
  std::strcpy(f.name, name);
  f.type = type;
  f.length = uint8_t(length);
  f.decimals = uint8_t(decimals);
  return f;
}

// A table of `n` records with a C20, N10.2, D8 and a memo field.
DbfTable* MakeTable(uint32_t n, const char* name) {
  FieldSpec f[] = {Spec("NAME", 'C', 20), Spec("PRICE", 'N', 10, 2), Spec("BORN", 'D', 8), Spec("NOTES", 'M', 10)};
  DbfTable* t = nullptr;
  std::string path = Dir() + "/" + name;
  DBFCreate(&t, path.c_str(), 4, f);
  std::string text(800, 'm');
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t r;
    double price = i * 1.25;
    // Month stays in 1 to 12 and day in 1 to 28, so the date exists in every month: i = 30 gives
    // 2000-07-03.
    DbfDate d{2000, 1 + i % 12, 1 + i % 28};
    DBFRECAppend(t, &r);
    DBFFLDNPutCharacter(t, 1, "some name");
    DBFFLDNPutNumeric(t, 2, &price);
    DBFFLDNPutDate(t, 3, &d);
    DBFMEMNWrite(t, 4, text.c_str());
    DBFRECWrite(t, r);
  }
  DBFClose(t);
  // The caller gets a freshly opened handle, not the one that wrote the records. With n = 0 the
  // loop is skipped and the table is empty.
  DBFOpen(&t, path.c_str());
  return t;
}

void BM_RecGo(benchmark::State& state) {
  DbfTable* t = MakeTable(10000, "go.dbf");
  uint32_t r = 0;
  for (auto _ : state) {
    // Record numbers start at 1: r runs from 1 to 10000 and then wraps back to 1.
    r = r % 10000 + 1;
    benchmark::DoNotOptimize(DBFRECGo(t, r));
  }
  DBFClose(t);
}
BENCHMARK(BM_RecGo);

void BM_GetNumeric(benchmark::State& state) {
  DbfTable* t = MakeTable(1, "num.dbf");
  double v;
  // There is no DBFRECGo here: the getter works on the record the open leaves current, the table's
  // only one.
  for (auto _ : state) benchmark::DoNotOptimize(DBFFLDNGetNumeric(t, 2, &v));
  DBFClose(t);
}
BENCHMARK(BM_GetNumeric);

void BM_GetCharacter(benchmark::State& state) {
  DbfTable* t = MakeTable(1, "chr.dbf");
  char buf[21];
  for (auto _ : state) benchmark::DoNotOptimize(DBFFLDNGetCharacter(t, 1, buf));
  DBFClose(t);
}
BENCHMARK(BM_GetCharacter);

void BM_PutNumeric(benchmark::State& state) {
  DbfTable* t = MakeTable(1, "put.dbf");
  double v = 0;
  for (auto _ : state) {
    v += 0.37;
    // Starting over at 9999 keeps the value within the ten characters of the N10.2 field, however
    // many iterations run.
    if (v > 9999) v = 0;
    benchmark::DoNotOptimize(DBFFLDNPutNumeric(t, 2, &v));
  }
  DBFClose(t);
}
BENCHMARK(BM_PutNumeric);

void BM_MemoRead(benchmark::State& state) {
  DbfTable* t = MakeTable(1000, "memo.dbf");
  char buf[65536];
  uint32_t r = 0;
  for (auto _ : state) {
    r = r % 1000 + 1;
    DBFRECGo(t, r);
    uint32_t len;
    DBFMEMNLength(t, 4, &len);
    benchmark::DoNotOptimize(DBFMEMNRead(t, 4, buf));
  }
  // 800 is the length of the memo text MakeTable writes; change both together or the reported
  // throughput is wrong.
  state.SetBytesProcessed(int64_t(state.iterations()) * 800);
  DBFClose(t);
}
BENCHMARK(BM_MemoRead);

// Starts from an empty table that grows by one record per iteration. The memo field is left
// unwritten, so no memo text is part of the cost.
void BM_Append(benchmark::State& state) {
  DbfTable* t = MakeTable(0, "append.dbf");
  double price = 12.5;
  for (auto _ : state) {
    uint32_t r;
    DBFRECAppend(t, &r);
    DBFFLDNPutCharacter(t, 1, "name");
    DBFFLDNPutNumeric(t, 2, &price);
    DBFRECWrite(t, r);
  }
  DBFClose(t);
}
BENCHMARK(BM_Append);

}  // namespace

BENCHMARK_MAIN();
