// A sequence of edits driven by fuzzed bytes on a small valid table. After
// each step the table is closed and opened again: it must open and hold what
// the open handle held, and the record count and deletion marks must follow
// the edits made.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "talvoro.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string Text(size_t max) {
    size_t n = Byte() % (max + 1);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      char c = char(Byte());
      s.push_back(c == '\0' ? 'z' : c);
    }
    return s;
  }
};

std::string Snapshot(DbfTable* t, std::vector<bool>* deleted) {
  std::string out;
  uint32_t count = 0;
  DBFRECCount(t, &count);
  deleted->clear();
  std::vector<char> text(65536);
  for (uint32_t r = 1; r <= count; ++r) {
    if (DBFRECGo(t, r) != TV_OK) abort();
    deleted->push_back(DBFRECDeleted(t) == TV_DELETED);
    char name[9];
    double amount;
    DbfDate day;
    int32_t ok;
    DBFFLDNGetCharacter(t, 1, name);
    DBFFLDNGetNumeric(t, 2, &amount);
    DBFFLDNGetDate(t, 3, &day);
    DBFFLDNGetLogical(t, 4, &ok);
    out += std::string(name) + "|" + std::to_string(amount) + "|" + std::to_string(day.year) + "-" +
           std::to_string(day.month) + "-" + std::to_string(day.day) + "|" + std::to_string(ok) + "|";
    if (DBFMEMNRead(t, 5, text.data()) == TV_OK) out += text.data();
    out += ";";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzPath("E.DBF");
  FieldSpec specs[5] = {};
  const char* names[] = {"NAME", "AMT", "DAY", "OK", "NOTES"};
  const char types[] = {'C', 'N', 'D', 'L', 'M'};
  for (int i = 0; i < 5; ++i) {
    std::strcpy(specs[i].name, names[i]);
    specs[i].type = types[i];
  }
  specs[0].length = 8;
  specs[1].length = 6;
  specs[1].decimals = 2;
  DbfTable* t = nullptr;
  if (DBFCreate(&t, path.c_str(), 5, specs) != TV_OK) abort();
  Reader in{data, size};
  std::vector<bool> marks;  // what the edits should have left
  for (int step = 0; step < 32 && in.size > 0; ++step) {
    uint8_t op = in.Byte() % 8;
    uint32_t count = uint32_t(marks.size());
    uint32_t r = count ? 1 + in.Byte() % count : 0;
    switch (op) {
      case 0: {
        uint32_t n;
        if (DBFRECAppend(t, &n) != TV_OK || n != count + 1) abort();
        marks.push_back(false);
        break;
      }
      case 1:
        if (r && DBFRECGo(t, r) == TV_OK) {
          std::string v = in.Text(10);
          uint8_t c = DBFFLDNPutCharacter(t, 1, v.c_str());
          if ((c == TV_OK) != (v.size() <= 8)) abort();
          if (DBFRECWrite(t, r) != TV_OK) abort();
        }
        break;
      case 2:
        if (r && DBFRECGo(t, r) == TV_OK) {
          double v;
          uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = bits << 8 | in.Byte();
          std::memcpy(&v, &bits, sizeof v);
          DBFFLDNPutNumeric(t, 2, &v);
          DbfDate d{uint32_t(in.Byte()) * 40, in.Byte() % 13u, in.Byte() % 32u};
          DBFFLDNPutDate(t, 3, &d);
          int32_t flag = in.Byte() & 1;
          DBFFLDNPutLogical(t, 4, &flag);
          if (DBFRECWrite(t, r) != TV_OK) abort();
        }
        break;
      case 3:
        if (r) {
          if (DBFRECDelete(t, r) != TV_OK) abort();
          marks[r - 1] = true;
        }
        break;
      case 4:
        if (r) {
          uint8_t c = DBFRECRecall(t, r);
          if (c != (marks[r - 1] ? TV_OK : TV_NOTDELETED)) abort();
          marks[r - 1] = false;
        }
        break;
      case 5:
        if (r && DBFRECGo(t, r) == TV_OK) {
          std::string text = in.Text(255);
          uint8_t c = DBFMEMNWrite(t, 5, text.c_str());
          if ((c == TV_OK) != !text.empty()) abort();
          if (DBFRECWrite(t, r) != TV_OK) abort();
        }
        break;
      case 6: {
        if (DBFClose(t) != TV_OK) abort();
        if (DBFPack(path.c_str()) != TV_OK) abort();
        std::vector<bool> kept;
        for (bool m : marks) {
          if (!m) kept.push_back(false);
        }
        marks = kept;
        if (DBFOpen(&t, path.c_str()) != TV_OK) abort();
        break;
      }
      default:
        break;
    }
    // Closed and opened again, the table holds what the handle held.
    std::vector<bool> before_marks, after_marks;
    std::string before = Snapshot(t, &before_marks);
    if (before_marks != marks) abort();
    if (DBFClose(t) != TV_OK) abort();
    if (DBFOpen(&t, path.c_str()) != TV_OK) abort();
    std::string after = Snapshot(t, &after_marks);
    if (after != before || after_marks != marks) abort();
  }
  DBFClose(t);
  return 0;
}
