// The pieces every command of the tool uses.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/cli.h"

namespace talvoro::cli {

void Fail(const std::string& message) { throw Failure{message}; }

void Check(uint8_t code, const std::string& where) {
  if (code != TV_OK) Fail(where + ": " + client::Explain(code) + " (code " + std::to_string(code) + ")");
}

char Delimiter(const std::string& name) {
  if (name == "," || name == ";" || name == "\t" || name == "|") return name[0];
  if (name == "tab" || name == "\\t") return '\t';
  Fail("--delimiter takes , ; | or tab, not " + Shown(name));
}

client::Value ReadValue(Table& t, const FieldInfo& f) {
  std::vector<char>& scratch = t.scratch();
  uint8_t code = TV_OK;
  client::Value v = client::ReadValue(t.get(), f, &scratch, &code);
  Check(code, t.path() + ": field " + f.name);
  return v;
}

}  // namespace talvoro::cli
