// talvoro-db2host: plays the database's part in a scan of the TALVOR table
// function. It loads libtalvoro.so, lays out the arguments for n result
// columns with places sized by the declaration, a zero-filled scratchpad and
// a DBINFO column list, makes the first, open, fetch..., close and final
// calls, and prints each row as one line of tab-separated values.
//
//   talvoro-db2host --specific-name NAME [--columns K,K,...] [--n N] [--count]
//
// The declaration is derived from the configured table by the same rule the
// function uses (udf/columns.h). When the configuration or table cannot be
// read, one column is declared (or --n of them), so the function's own open
// call reports why.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "talvoro.h"
#include "udf/columns.h"
#include "udf/udf.h"

namespace {

using TalvorFn = void (*)(const int32_t*, ...);

struct Declaration {
  std::vector<talvoro::ColumnShape> columns;
};

// Reads the configuration and the table's fields through the library.
bool Declare(const std::string& specific, Declaration* decl) {
  const char* root = std::getenv("DB2PATH");
  if (root == nullptr) return false;
  std::string config = std::string(root) + "/FUNCTION/TALVOR.INI";
  PrfFile* p = nullptr;
  if (PRFOpen(&p, config.c_str()) != TV_OK) {
    PRFDiscard(p);
    return false;
  }
  size_t dot = specific.find('.');
  std::string app = dot == std::string::npos ? specific : specific.substr(dot + 1);
  PrfTopic dir{}, data{};
  std::strcpy(dir.name, "DIRECTORY");
  std::strcpy(data.name, "DATA");
  bool ok = PRFTOPLocate(p, app.c_str(), &dir) == TV_OK &&
            PRFTOPLocate(p, app.c_str(), &data) == TV_OK;
  PRFDiscard(p);
  if (!ok) return false;
  std::string path = dir.value;
  if (!path.empty()) path += "/";
  path += data.value;
  DbfTable* t = nullptr;
  if (DBFOpenWith(&t, path.c_str(), TV_OPEN_READ_ONLY | TV_OPEN_ALL_FAMILIES | TV_OPEN_FLOAT_FIELDS) != TV_OK) {
    DBFClose(t);
    return false;
  }
  uint32_t count = 0;
  DBFFLDCount(t, &count);
  for (uint32_t k = 1; k <= count; ++k) {
    char type = 0;
    uint32_t width = 0, decimals = 0;
    DBFFLDNType(t, k, &type);
    DBFFLDNLength(t, k, &width);
    if (type == 'N' || type == 'F') DBFFLDNDecimal(t, k, &decimals);
    decl->columns.push_back(talvoro::ShapeOf(type, width, decimals));
  }
  DBFClose(t);
  return true;
}

// A text as the host prints it: backslash, tab, line feed and carriage
// return written as \\, \t, \n and \r.
void AppendText(std::string* line, const char* s) {
  for (;;) {
    size_t plain = std::strcspn(s, "\\\t\n\r");
    line->append(s, plain);
    s += plain;
    switch (*s) {
      case '\0': return;
      case '\\': line->append("\\\\"); break;
      case '\t': line->append("\\t"); break;
      case '\n': line->append("\\n"); break;
      default: line->append("\\r"); break;
    }
    ++s;
  }
}

// One call of the function with the first sizeof...(I) argument slots.
template <size_t... I>
void CallWith(TalvorFn f, const int32_t* n, void** v, std::index_sequence<I...>) {
  f(n, v[I]...);
}

// A call with exactly `Slots` argument slots after n, as the database makes
// it for the declaration; each its own function, picked once for the scan.
using Caller = void (*)(TalvorFn, const int32_t*, void**);
template <size_t Slots>
[[gnu::noinline]] void CallWithSlots(TalvorFn f, const int32_t* n, void** v) {
  CallWith(f, n, v, std::make_index_sequence<Slots>());
}

template <size_t... S>
constexpr std::array<Caller, sizeof...(S)> ExactCallers(std::index_sequence<S...>) {
  return {&CallWithSlots<S>...};
}

// The caller for `needed` slots: exact up to 40 (n up to 16), and beyond
// that one with a few empty slots more.
Caller CallerFor(size_t needed) {
  static constexpr auto kExact = ExactCallers(std::make_index_sequence<41>());
  if (needed < kExact.size()) return kExact[needed];
  if (needed <= 64) return &CallWithSlots<64>;
  if (needed <= 128) return &CallWithSlots<128>;
  if (needed <= 256) return &CallWithSlots<256>;
  return &CallWithSlots<528>;
}

int Usage() {
  std::fprintf(stderr,
               "usage: talvoro-db2host --specific-name NAME [--columns K,K,...] [--n N] [--input N]\n"
               "                       [--count]\n"
               "Serves the table configured for NAME in $DB2PATH/FUNCTION/TALVOR.INI through\n"
               "the TALVOR table function and prints its rows as tab-separated lines\n"
               "(--count: only how many rows; --n: declare N columns; --input: the value the\n"
               "statement passes as n, by default the declared count).\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string specific;
  std::string column_list;
  int forced_n = -1;
  int forced_input = -1;
  bool count_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--specific-name" && i + 1 < argc) {
      specific = argv[++i];
    } else if (arg == "--columns" && i + 1 < argc) {
      column_list = argv[++i];
    } else if (arg == "--count") {
      count_only = true;
    } else if (arg == "--n" && i + 1 < argc) {
      forced_n = std::atoi(argv[++i]);
    } else if (arg == "--input" && i + 1 < argc) {
      forced_input = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      return Usage();
    }
  }
  if (specific.empty()) return Usage();

  // The library named by TALVORO_LIBRARY, else the one built beside this
  // program, else the installed one found by its SONAME.
  std::string lib = "libtalvoro.so.1";
  if (const char* env = std::getenv("TALVORO_LIBRARY")) {
    lib = env;
  } else {
    std::string self = argv[0];
    size_t slash = self.find_last_of('/');
    if (slash != std::string::npos) {
      std::string beside = self.substr(0, slash + 1) + "libtalvoro.so";
      if (access(beside.c_str(), R_OK) == 0) lib = beside;
    }
  }
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "talvoro-db2host: cannot load %s: %s\n", lib.c_str(), dlerror());
    return 1;
  }
  auto talvor = reinterpret_cast<TalvorFn>(dlsym(handle, "TALVOR"));
  if (talvor == nullptr) {
    std::fprintf(stderr, "talvoro-db2host: %s has no TALVOR\n", lib.c_str());
    return 1;
  }

  Declaration decl;
  if (!Declare(specific, &decl)) decl.columns.push_back(talvoro::ShapeOf('C', 1, 0));
  if (forced_n >= 0) decl.columns.resize(size_t(forced_n), talvoro::ShapeOf('C', 1, 0));
  const int32_t n = int32_t(decl.columns.size());

  std::vector<uint16_t> wanted;
  if (column_list.empty()) {
    for (int32_t k = 1; k <= n; ++k) wanted.push_back(uint16_t(k));
  } else {
    size_t pos = 0;
    while (pos <= column_list.size()) {
      size_t comma = column_list.find(',', pos);
      if (comma == std::string::npos) comma = column_list.size();
      wanted.push_back(uint16_t(std::atoi(column_list.substr(pos, comma - pos).c_str())));
      pos = comma + 1;
    }
  }

  std::vector<std::vector<char>> places(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) places[size_t(k)].assign(decl.columns[size_t(k)].capacity, 0);
  std::vector<int16_t> indicators(static_cast<size_t>(n) + 1, 0);
  char sqlstate[kUdfSqlStateSize] = "00000";
  char message[kUdfMessageSize] = "";
  std::string qualified = "TALVORO.TALVOR";
  UdfScratchpad scratch{};
  scratch.length = kUdfScratchpadSize;
  UdfDbInfo dbinfo{uint16_t(wanted.size()), wanted.data()};
  // What the statement passes; a user who writes the wrong number gets a
  // layout that disagrees with it.
  const int32_t input = forced_input >= 0 ? forced_input : n;

  // The argument list: n, the places, the indicators, then the rest, laid
  // out once; only the call type changes from call to call. It is passed
  // through a fixed call with enough arguments for any n up to 255.
  int32_t call_type = 0;
  std::vector<void*> args;
  for (int32_t k = 0; k < n; ++k) args.push_back(places[size_t(k)].data());
  for (int32_t k = 0; k <= n; ++k) args.push_back(&indicators[size_t(k)]);
  args.push_back(sqlstate);
  args.push_back(qualified.data());
  args.push_back(const_cast<char*>(specific.c_str()));
  args.push_back(message);
  args.push_back(&scratch);
  args.push_back(&call_type);
  args.push_back(&dbinfo);
  args.resize(528, nullptr);
  void** v = args.data();
  // Calls with as few argument slots as the layout needs.
  // Before each call the SQL-state holds a mark that no call sets, so a call
  // that wrote nothing is seen.
  const Caller caller = CallerFor(size_t(2 * std::max(n, input) + 8));
  auto call = [&](int32_t type) {
    std::memcpy(sqlstate, "-----", kUdfSqlStateSize);
    call_type = type;
    caller(talvor, &input, v);
  };

  // The SQL-state is five characters and a terminator.
  auto state_is = [&](const char* want) {
    uint32_t head, want_head;
    uint16_t tail, want_tail;
    std::memcpy(&head, sqlstate, 4);
    std::memcpy(&tail, sqlstate + 4, 2);
    std::memcpy(&want_head, want, 4);
    std::memcpy(&want_tail, want + 4, 2);
    return head == want_head && tail == want_tail;
  };
  auto failed = [&](const char* what) {
    if (state_is("00000") || state_is("02000")) return false;
    if (state_is("-----")) {
      std::fprintf(stderr, "no SQLSTATE set by the %s call (the argument list does not match n)\n", what);
      return true;
    }
    std::fprintf(stderr, "SQLSTATE %s on the %s call\n", sqlstate, what);
    return true;
  };

  unsigned long long rows = 0;
  call(kUdfFirstCall);
  call(kUdfOpenCall);
  int status = 0;
  if (failed("open")) {
    status = 1;
  } else {
    std::string line;
    for (;;) {
      call(kUdfFetchCall);
      if (state_is("02000")) break;
      if (!state_is("00000") && failed("fetch")) {
        status = 1;
        break;
      }
      ++rows;
      if (count_only) continue;
      line.clear();
      bool first = true;
      for (uint16_t k : wanted) {
        if (k == 0 || k > n) continue;
        if (!first) line.push_back('\t');
        first = false;
        const auto& shape = decl.columns[k - 1];
        if (shape.integer) {
          int32_t iv;
          std::memcpy(&iv, places[k - 1].data(), sizeof iv);
          char num[16];
          auto r = std::to_chars(num, num + sizeof num, iv);
          line.append(num, r.ptr);
        } else {
          AppendText(&line, places[k - 1].data());
        }
      }
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
  call(kUdfCloseCall);
  if (status == 0 && failed("close")) status = 1;
  if (count_only) std::printf("%llu rows\n", rows);
  call(kUdfFinalCall);
  return status;
}
