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

// Why `path` cannot be used as a file of ours, in the user's terms, or empty
// when it is a regular file this process may read (and write, if asked).
std::string Unusable(const std::string& path, bool write) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "no such file" : errno == EACCES ? "permission denied" : std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) {
    return S_ISFIFO(st.st_mode) ? "is a FIFO, not a regular file" : "is a device or socket, not a regular file";
  }
  if (::access(path.c_str(), write ? R_OK | W_OK : R_OK) != 0) {
    return write ? "permission denied (the file must be readable and writable)" : "permission denied";
  }
  return "";
}

client::Value ReadValue(Table& t, const FieldInfo& f) {
  std::vector<char>& scratch = t.scratch();
  uint8_t code = TV_OK;
  client::Value v = client::ReadValue(t.get(), f, &scratch, &code);
  Check(code, t.path() + ": field " + f.name);
  return v;
}

}  // namespace talvoro::cli
