// Helpers for the tests: temporary directories, file bytes, and small table
// and memo files built byte by byte.
#ifndef TALVORO_TESTS_TESTUTIL_H_
#define TALVORO_TESTS_TESTUTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvoro.h"

namespace testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

std::string ReadFile(const std::string& path);
std::string ReadPrefix(const std::string& path, size_t n);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

struct Field {
  std::string name;
  char type;
  uint8_t length;
  uint8_t decimals = 0;
};

struct TableSpec {
  uint8_t version = 0x03;
  std::vector<Field> fields;
  std::vector<std::string> records;  // each record_length bytes, flag included
  int64_t record_count = -1;         // header value; -1: records.size()
  int64_t header_length = -1;        // -1: 32 * fields + 33
  int64_t record_length = -1;        // -1: 1 + the widths
  bool terminator = true;
  bool end_marker = true;
  uint8_t date[3] = {124, 1, 2};
};

std::string TableBytes(const TableSpec& spec);

// A record: the flag, then each value padded with blanks to its width
// (left-aligned, or right-aligned for values that begin with '>').
std::string Record(const std::vector<Field>& fields, const std::vector<std::string>& values,
                   char flag = ' ');

// A memo file header: next_free, and the block size at bytes 20-21.
std::string MemoHeader(uint32_t next_free, uint16_t block_size = 0);

std::string U32(uint32_t v);
std::string U16(uint16_t v);
inline std::string Le32(uint32_t v) { return U32(v); }
inline std::string Le64(uint64_t v) { return U32(uint32_t(v)) + U32(uint32_t(v >> 32)); }
std::string Be32(uint32_t v);

// A descriptor of the FoxPro layout (flags at byte 18).
struct Desc {
  std::string name;
  char type;
  uint8_t length;
  uint8_t decimals = 0;
  uint8_t flags = 0;
};
// A FoxPro (0xF5, 0xFB) or Visual FoxPro (0x30-0x32) table: header,
// descriptors with their places and flags, terminator, the 263-byte
// back-link area (Visual FoxPro only), the records and 0x1A.
std::string FoxTable(uint8_t version, const std::vector<Desc>& fields, const std::vector<std::string>& records,
                     uint8_t header28 = 0);
// A dBASE 7 table with a memo field (0x8C: 68-byte header, 48-byte
// descriptors) and its dBASE IV memo file: fields A_NAME_OF_TWENTY_FIVE_CHARS
// C(5), I, AUTO (+, next value 3), O, WHEN (@), NOTE (M); record 1 "hello",
// -42, 2, -2.5, 2024-02-29 13:45:30.250, "memo!"; record 2 of zero bytes
// (no values) but AUTO 0.
void WriteDbase7Table(const std::string& dbf, const std::string& dbt);

// An .FPT file: header (next free block, block size, both big-endian), then
// each block (type, length, bytes) at a multiple of the block size (> 0).
std::string FptFile(uint16_t block_size, const std::vector<std::pair<uint32_t, std::string>>& blocks);

// Runs a shell command; its exit status, standard output and standard error.
struct Command {
  int status;
  std::string out;
  std::string err;
};
Command RunCommand(const std::string& command);

// The build directory: the test binaries live in its tests/ folder.
std::string BuildDir();

// A small deterministic random-number generator (a 64-bit linear
// congruential one whose high bits are taken): the same seed gives the same
// cases on every machine and with every standard library.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  uint32_t operator()() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(state_ >> 33);
  }

 private:
  uint64_t state_;
};

// A random text of 1 to `longest` bytes, mostly digits, the rest drawn from
// `others`: texts that number readers must take or refuse.
inline std::string NumberLikeText(Lcg& next, size_t longest, std::string_view others) {
  std::string text;
  const size_t n = 1 + next() % longest;
  for (size_t k = 0; k < n; ++k) text += next() % 3 ? char('0' + next() % 10) : others[next() % others.size()];
  return text;
}

// Field specifications for DBFCreate.
FieldSpec Spec(const char* name, char type, uint8_t length = 0, uint8_t decimals = 0);

}  // namespace testutil

#endif  // TALVORO_TESTS_TESTUTIL_H_
