/*
 * Makes the temporary directories, the dBASE and FoxPro file images and the child-process runs
 * that tests are built from. An image is put together as a string: small helpers lay numbers out
 * in a fixed byte order, header and descriptors come first, records follow, and WriteFile puts the
 * result on disk. The builders share no state. A memo field in a record holds a block number, so a
 * table and its memo file have to be laid out to match.
 */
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
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base ? base : "/tmp") + "/talvoro.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy of the
  // template.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner access to the directory again, in case a test took it away, since remove_all
  // could not empty it otherwise. Only the top directory is changed, not those below it. Both
  // calls report through ec because a destructor must not throw.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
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
  // Cut to what was really read, so a file shorter than n gives a shorter string and not one
  // padded with NULs.
  s.resize(size_t(in.gcount()));
  return s;
}

// Replaces what the path held. The stream is flushed and closed on return, so a command started
// next sees the whole file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Lowest byte first whatever the machine's own order: 2 gives 02 00 00 00.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A Visual FoxPro (or FoxPro 2) table: header, descriptors, terminator, the
// 263-byte back-link area (Visual FoxPro only), the records and 0x1A.
std::string FoxTable(uint8_t version, const std::vector<Desc>& fields, const std::vector<std::string>& records,
                     uint8_t header28) {
  const bool vfp = version == 0x30 || version == 0x31 || version == 0x32;
  // Starts at 1 for the deletion flag in front of the fields; each record string must include that
  // byte.
  uint32_t rl = 1;
  for (const Desc& d : fields) rl += d.length;
  // Seven fields in a Visual FoxPro table give 32 + 224 + 1 + 263 = 520, where the first record
  // starts.
  const uint32_t hl = 32 + 32 * uint32_t(fields.size()) + 1 + (vfp ? 263 : 0);
  std::string h(32, '\0');
  h[0] = char(version);
  h[1] = 24;  // FoxPro keeps the year within its century
  h[2] = 5;
  h[3] = 6;
  h.replace(4, 4, Le32(uint32_t(records.size())));
  h.replace(8, 2, U16(uint16_t(hl)));
  h.replace(10, 2, U16(uint16_t(rl)));
  h[28] = char(header28);
  h[29] = 0x03;
  // Field offsets count from the start of the record, so the first field is at 1, after the
  // deletion flag.
  uint32_t offset = 1;
  for (const Desc& d : fields) {
    std::string desc(32, '\0');
    desc.replace(0, d.name.size(), d.name);
    desc[11] = d.type;
    desc.replace(12, 4, Le32(offset));
    desc[16] = char(d.length);
    desc[17] = char(d.decimals);
    desc[18] = char(d.flags);
    offset += d.length;
    h += desc;
  }
  h += '\r';
  if (vfp) h += std::string(263, '\0');
  for (const std::string& r : records) {
    // A record of another length would shift every record after it, so it is refused here.
    if (r.size() != rl) throw std::invalid_argument("record length");
    h += r;
  }
  return h + '\x1A';
}

// An .FPT file: header (next free block, block size, both big-endian), then
// each block (type, length, bytes) at block * size.
std::string FptFile(uint16_t block_size, const std::vector<std::pair<uint32_t, std::string>>& blocks) {
  std::string f(512, '\0');
  for (const auto& [type, bytes] : blocks) {
    // Rounds up to the next block boundary. With 64-byte blocks the 512-byte header takes blocks 0
    // to 7, so the first memo is block 8, the number a record must hold to reach it. block_size
    // must not be 0.
    f.resize((f.size() + block_size - 1) / block_size * block_size, '\0');
    f += Be32(type) + Be32(uint32_t(bytes.size())) + bytes;
  }
  // Rounded up too, as the last block is not padded: a 5-byte text in block 8 ends at 525, and the
  // next free block is 9.
  const uint32_t end = uint32_t((f.size() + block_size - 1) / block_size);
  f.replace(0, 4, Be32(end));
  f[6] = char(block_size >> 8);
  f[7] = char(block_size);
  return f;
}


namespace {
std::string Be64(uint64_t v) { return Be32(uint32_t(v >> 32)) + Be32(uint32_t(v)); }
// dBASE 7's doubles: big-endian, the sign bit turned over for positive
// numbers, every bit for negative ones; its integers, the sign bit turned over.
std::string Dbase7Double(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  // Ordered this way, the bytes compare as the numbers do. -2.5 is C004000000000000 and is stored
  // as 3FFBFFFFFFFFFFFF, below any positive number.
  u = (u >> 63) ? ~u : u ^ (uint64_t(1) << 63);
  return Be64(u);
}
// -42 is stored as 7F FF FF D6 and 0 as 80 00 00 00, so four zero bytes are not a stored zero; the
// second dBASE 7 record uses them as an empty field.
std::string Dbase7Int(int32_t v) { return Be32(uint32_t(v) ^ 0x80000000u); }
}  // namespace

void WriteDbase7Table(const std::string& dbf, const std::string& dbt) {
  // 68-byte header, 48-byte descriptors; I, +, O, @, a long name, a memo.
  struct D7 {
    std::string name;
    char type;
    uint8_t length;
  } fields[] = {{"A_NAME_OF_TWENTY_FIVE_CHARS", 'C', 5}, {"I", 'I', 4}, {"AUTO", '+', 4},
                {"O", 'O', 8}, {"WHEN", '@', 8}, {"NOTE", 'M', 10}};
  std::string h(68, '\0');
  h[0] = char(0x8C);
  uint32_t rl = 1;
  for (const D7& f : fields) rl += f.length;
  // The 6 is the number of entries in fields and must change with it, or the records are looked
  // for in the wrong place. Here it comes to 357.
  const uint32_t hl = 68 + 48 * 6 + 1;
  h.replace(4, 4, U32(2));
  h.replace(8, 2, U16(uint16_t(hl)));
  h.replace(10, 2, U16(uint16_t(rl)));
  h.replace(32, 8, "DBWINUS0");
  for (const D7& f : fields) {
    std::string d(48, '\0');
    d.replace(0, f.name.size(), f.name);
    d[32] = f.type;
    d[33] = char(f.length);
    // One more than the 2 that the first record holds in this field.
    if (f.type == '+') d.replace(40, 4, U32(3));
    h += d;
  }
  h += '\r';
  // 2024-02-29 13:45:30.250: days since 0001-01-01 (as day 1) in milliseconds.
  const double ms = 738945.0 * 86400000.0 + 49530250.0;
  // Values stand in the order of fields, with no separators, after the flag byte. The last ten
  // characters are the memo's block number, 1, right-aligned.
  h += std::string(" hello") + Dbase7Int(-42) + Dbase7Int(2) + Dbase7Double(-2.5) + Dbase7Double(ms) + "         1";
  // The second record is the empty one: blanks for text and memo, zero bytes for I, O and WHEN,
  // but a stored zero for AUTO.
  h += std::string(" ") + std::string(5, ' ') + std::string(4, '\0') + Dbase7Int(0) + std::string(8, '\0') +
       std::string(8, '\0') + std::string(10, ' ');
  h += '\x1A';
  WriteFile(dbf, h);
  std::string memo = MemoHeader(2, 512);
  memo.resize(512, '\0');
  // Block 1 starts at byte 512. Its length counts the 8 bytes of its own header as well as the 5
  // of text. The explicit 4 keeps the NUL that would otherwise end the literal.
  memo += std::string("\xFF\xFF\x08\x00", 4) + U32(5 + 8) + "memo!";
  WriteFile(dbt, memo);
}

std::string U16(uint16_t v) {
  std::string s(2, '\0');
  s[0] = char(v & 0xFF);
  s[1] = char(v >> 8);
  return s;
}

// Counts and lengths that are negative in the spec are worked out from its fields and records;
// others are written as given, even when they disagree with the contents. A record_count of 2 with
// one record makes a table that ends too soon. Record sizes are not checked either.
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
    // Cut at 11 bytes, where the type byte follows; a name that fills them all has no NUL after
    // it.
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

// Lays each value in a blank cell of its field's width, to the left, or to the right if it starts
// with '>', which is dropped: ">1.5" in a width of 6 gives three blanks and 1.5. Missing values
// stay blank, and one too long keeps its first characters in either case.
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

// The header fills 512 bytes, so with 512-byte blocks the first text appended to it is block 1.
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
  // Only the unique name is wanted; the shell opens the file again by that name.
  int fd = ::mkstemp(err_name);
  ::close(fd);
  // The redirection lands at the end of the command line, so in "cd x && prog" it covers prog
  // alone. With errors going to a file, only one pipe has to be drained, and the child cannot
  // stall on a full second one.
  FILE* f = ::popen((command + " 2>" + err_name).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  std::string err = ReadFile(err_name);
  ::unlink(err_name);
  // The status is that of the shell popen started; -1 means it did not exit normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

// Without TALVORO_BUILD, drops the last two parts of the running program's path: /b/tests/x gives
// /b. The test program must therefore sit one directory below the build directory.
std::string BuildDir() {
  if (const char* b = std::getenv("TALVORO_BUILD")) return b;
  char self[4096];
  // readlink adds no NUL, so the string is made from the returned length; a failure gives an empty
  // path.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? size_t(n) : 0);
  path = path.substr(0, path.find_last_of('/'));
  return path.substr(0, path.find_last_of('/'));
}

FieldSpec Spec(const char* name, char type, uint8_t length, uint8_t decimals) {
  // Zeroed first, so a short name is padded with NULs. One that fills the array is cut there and
  // has no terminator.
  FieldSpec s{};
  std::memcpy(s.name, name, std::min(std::strlen(name), sizeof s.name));
  s.type = type;
  s.length = length;
  s.decimals = decimals;
  return s;
}

}  // namespace testutil
