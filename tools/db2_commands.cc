// The commands for the table function: serve (through the DB2-style host)
// and ddl (the declaration and configuration for a table).
#include <unistd.h>

#include "tools/cli.h"
#include "udf/columns.h"

namespace talvoro::cli {

using namespace talvoro::client;
namespace {

// ---- serve and ddl ----------------------------------------------------------

std::string SelfDir() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.find_last_of('/') + 1);
}

}  // namespace

int Serve(const std::string& specific, const std::string& columns) {
  std::string host = SelfDir() + "talvoro-db2host";
  std::vector<std::string> args = {host, "--specific-name", specific};
  if (!columns.empty()) {
    args.push_back("--columns");
    args.push_back(columns);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(host.c_str(), argv.data());
  Fail("cannot run " + host);
}

int Ddl(const std::string& path, const std::string& function, const std::string& specific, const std::string& library) {
  Table t(path, Table::kRead);
  std::string spec = specific.empty() ? function : specific;
  const std::string raw = function + "_N";
  std::string columns;
  for (size_t i = 0; i < t.fields().size(); ++i) {
    const FieldInfo& f = t.fields()[i];
    talvoro::ColumnShape shape = talvoro::ShapeOf(f.type, f.width, f.decimals);
    columns += "    " + f.name + " " + shape.sql_type + (i + 1 < t.fields().size() ? ",\n" : "\n");
  }
  const size_t n = t.fields().size();
  // The external function finds its arguments by the n a statement passes; a
  // wrong n makes it look for them in the wrong places. The wrapper passes
  // the right n, and only the wrapper is for SQL users.
  std::printf("-- The table function; its input must be %zu, the number of result columns.\n", n);
  std::printf("CREATE FUNCTION %s (N INTEGER)\n  RETURNS TABLE (\n%s  )\n", raw.c_str(), columns.c_str());
  std::printf("  SPECIFIC %s\n  EXTERNAL NAME '%s!TALVOR'\n", spec.c_str(), library.c_str());
  std::printf("  LANGUAGE C PARAMETER STYLE DB2SQL NOT DETERMINISTIC FENCED\n");
  std::printf("  NO SQL NO EXTERNAL ACTION SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO;\n\n");
  std::printf("-- Recommended: SQL users call this wrapper, which always passes %zu.\n", n);
  std::printf("CREATE FUNCTION %s ()\n  RETURNS TABLE (\n%s  )\n", function.c_str(), columns.c_str());
  std::printf("  LANGUAGE SQL READS SQL DATA NO EXTERNAL ACTION NOT DETERMINISTIC\n");
  std::printf("  RETURN SELECT * FROM TABLE(%s(%zu)) AS T;\n", raw.c_str(), n);
  std::printf("REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC;\n", raw.c_str());
  std::printf("-- SELECT * FROM TABLE(%s()) AS T;\n", function.c_str());
  std::string dir = path, data = path;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = "";
  } else {
    dir = path.substr(0, slash);
    data = path.substr(slash + 1);
  }
  size_t dot = spec.find('.');
  std::printf("\n-- in $DB2PATH/FUNCTION/TALVOR.INI:\n-- [%s]\n-- DIRECTORY=%s\n-- DATA=%s\n",
              dot == std::string::npos ? spec.c_str() : spec.substr(dot + 1).c_str(), dir.c_str(), data.c_str());
  return 0;
}

}  // namespace talvoro::cli
