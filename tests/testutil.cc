#include "tests/testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base ? base : "/tmp") + "/talvoro.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadPrefix(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), std::streamsize(n));
  s.resize(size_t(in.gcount()));
  return s;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string U16(uint16_t v) {
  std::string s(2, '\0');
  s[0] = char(v & 0xFF);
  s[1] = char(v >> 8);
  return s;
}

std::string TableBytes(const TableSpec& spec) {
  uint32_t widths = 0;
  for (const Field& f : spec.fields) widths += f.length;
  const uint32_t count = spec.record_count >= 0 ? uint32_t(spec.record_count) : uint32_t(spec.records.size());
  const uint16_t hl = spec.header_length >= 0 ? uint16_t(spec.header_length)
                                              : uint16_t(32 * spec.fields.size() + 33);
  const uint16_t rl = spec.record_length >= 0 ? uint16_t(spec.record_length) : uint16_t(1 + widths);
  std::string out;
  out.push_back(char(spec.version));
  out.append(reinterpret_cast<const char*>(spec.date), 3);
  out += U32(count) + U16(hl) + U16(rl) + std::string(20, '\0');
  for (const Field& f : spec.fields) {
    std::string d(32, '\0');
    std::memcpy(d.data(), f.name.data(), std::min<size_t>(f.name.size(), 11));
    d[11] = f.type;
    d[16] = char(f.length);
    d[17] = char(f.decimals);
    out += d;
  }
  if (spec.terminator) out.push_back('\x0D');
  for (const std::string& r : spec.records) out += r;
  if (spec.end_marker) out.push_back('\x1A');
  return out;
}

std::string Record(const std::vector<Field>& fields, const std::vector<std::string>& values,
                   char flag) {
  std::string r(1, flag);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string v = i < values.size() ? values[i] : "";
    bool right = !v.empty() && v[0] == '>';
    if (right) v.erase(0, 1);
    std::string cell(fields[i].length, ' ');
    size_t n = std::min(v.size(), cell.size());
    if (right) {
      std::memcpy(cell.data() + cell.size() - n, v.data(), n);
    } else {
      std::memcpy(cell.data(), v.data(), n);
    }
    r += cell;
  }
  return r;
}

std::string MemoHeader(uint32_t next_free, uint16_t block_size) {
  std::string h(512, '\0');
  std::string nf = U32(next_free);
  std::memcpy(h.data(), nf.data(), 4);
  std::string bs = U16(block_size);
  std::memcpy(h.data() + 20, bs.data(), 2);
  return h;
}

Command RunCommand(const std::string& command) {
  char err_name[] = "/tmp/talvoro-err.XXXXXX";
  int fd = ::mkstemp(err_name);
  ::close(fd);
  FILE* f = ::popen((command + " 2>" + err_name).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  std::string err = ReadFile(err_name);
  ::unlink(err_name);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

std::string BuildDir() {
  if (const char* b = std::getenv("TALVORO_BUILD")) return b;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? size_t(n) : 0);
  path = path.substr(0, path.find_last_of('/'));
  return path.substr(0, path.find_last_of('/'));
}

FieldSpec Spec(const char* name, char type, uint8_t length, uint8_t decimals) {
  FieldSpec s{};
  std::memcpy(s.name, name, std::min(std::strlen(name), sizeof s.name));
  s.type = type;
  s.length = length;
  s.decimals = decimals;
  return s;
}

}  // namespace testutil
