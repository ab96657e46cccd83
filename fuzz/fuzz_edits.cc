// A sequence of edits driven by fuzzed bytes on a small valid table (dBASE
// III, or Visual FoxPro with binary types, null flags and a varchar when the
// first byte is odd). After each step the table is closed and opened again:
// it must open and hold what the open handle held, and the record count and
// deletion marks must follow the edits made.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "talvoro.h"

namespace {

// Hands out the input front to back. Once it is used up, Byte() gives zeros, so a step cut off in
// the middle still runs to its end with defined values.
struct Reader {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string Text(size_t max) {
    // The remainder keeps the length within 0 to max: with max 10, a length byte of 21 gives 10
    // characters.
    size_t n = Byte() % (max + 1);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      char c = char(Byte());
      // A zero byte would end the C string early, and the size the caller checks would differ from
      // the length the library sees.
      s.push_back(c == '\0' ? 'z' : c);
    }
    return s;
  }
};

// Set anew for each input; Reopen uses it to choose the open options and Snapshot to decide
// whether fields 6 to 9 exist.
bool vfp = false;

// A plain open refuses the Visual FoxPro version byte, hence the option. A table that does not
// open ends the run.
DbfTable* Reopen(const std::string& path) {
  DbfTable* t = nullptr;
  if (DBFOpenWith(&t, path.c_str(), vfp ? TV_OPEN_FOXPRO : 0) != TV_OK) abort();
  return t;
}

// Renders every record as text so that two states compare as strings, and gives one deletion mark
// per record, record r at index r - 1. It moves the cursor, so each edit of a record's fields must
// first go to its record again.
std::string Snapshot(DbfTable* t, std::vector<bool>* deleted) {
  std::string out;
  uint32_t count = 0;
  DBFRECCount(t, &count);
  deleted->clear();
  // Large enough for the longest text DBFMEMNRead gives, terminator included.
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
    if (vfp) {
      int64_t i = 0, units = 0;
      DbfDateTime at{};
      uint32_t n = 0;
      int32_t null1 = 0, null5 = 0, null8 = 0, null9 = 0;
      DBFFLDNGetInteger(t, 6, &i);
      DBFFLDNGetCurrency(t, 7, &units);
      DBFFLDNGetDateTime(t, 8, &at);
      // These bytes come without a terminator, so n alone says where they end.
      DBFFLDNGetBytes(t, 9, text.data(), uint32_t(text.size()), &n);
      DBFFLDNIsNull(t, 1, &null1);
      DBFFLDNIsNull(t, 5, &null5);
      DBFFLDNIsNull(t, 8, &null8);
      DBFFLDNIsNull(t, 9, &null9);
      out += "|" + std::to_string(i) + "|" + std::to_string(units) + "|" + std::to_string(at.year) + "." +
             std::to_string(at.millisecond) + "|" + std::string(text.data(), n) + "|" + std::to_string(null1) +
             std::to_string(null5) + std::to_string(null8) + std::to_string(null9);
    }
    out += ";";
  }
  return out;
}

}  // namespace

// Each step edits the table and updates marks, a model of the deletion flags with one entry per
// record. The state is then captured, the table closed and reopened, and both captures are
// compared with each other and with marks.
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
  // This only peeks: Reader starts at the same byte, so it also selects the first operation. 0x01
  // gives Visual FoxPro and operation 1, which does nothing while the table is empty.
  vfp = size > 0 && (data[0] & 1) != 0;
  if (vfp) {
    DbfFieldSpecEx ex[9] = {};
    const char* more[] = {"QTY", "PRICE", "AT", "V"};
    const char more_types[] = {'I', 'Y', 'T', 'V'};
    for (int i = 0; i < 9; ++i) {
      std::strcpy(ex[i].name, i < 5 ? names[i] : more[i - 5]);
      ex[i].type = i < 5 ? types[i] : more_types[i - 5];
      // Only V takes its width from the 6; I, Y and T have fixed widths.
      ex[i].length = i < 5 ? specs[i].length : 6;
      ex[i].decimals = i < 5 ? specs[i].decimals : 0;
    }
    // Field numbers 1, 5, 8 and 9, the ones whose null flags Snapshot records.
    ex[0].flags = ex[4].flags = ex[7].flags = ex[8].flags = TV_FIELD_NULLABLE;
    if (DBFCreateWith(&t, path.c_str(), 9, ex, TV_CREATE_VISUAL_FOXPRO) != TV_OK) abort();
  } else if (DBFCreate(&t, path.c_str(), 5, specs) != TV_OK) {
    abort();
  }
  Reader in{data, size};
  std::vector<bool> marks;  // what the edits should have left
  for (int step = 0; step < 32 && in.size > 0; ++step) {
    uint8_t op = in.Byte() % 8;
    uint32_t count = uint32_t(marks.size());
    // Lies in 1 to count, or is 0 for an empty table, in which case no byte is consumed.
    // Operations on a record test r first.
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
          // NAME is 8 wide while texts run to 10, so lengths 9 and 10 must be refused. The record
          // is written either way.
          if ((c == TV_OK) != (v.size() <= 8)) abort();
          if (DBFRECWrite(t, r) != TV_OK) abort();
        }
        break;
      case 2:
        if (r && DBFRECGo(t, r) == TV_OK) {
          double v;
          uint64_t bits = 0;
          // Any bit pattern can arise, NaN and infinities included. A refusal is legitimate here,
          // so the code of the put is not tested.
          for (int i = 0; i < 8; ++i) bits = bits << 8 | in.Byte();
          std::memcpy(&v, &bits, sizeof v);
          DBFFLDNPutNumeric(t, 2, &v);
          // Years reach 10200, and month or day may be 0, so dates off the calendar occur too.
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
          // Recalling a record that is not marked must say so instead of reporting success.
          if (c != (marks[r - 1] ? TV_OK : TV_NOTDELETED)) abort();
          marks[r - 1] = false;
        }
        break;
      case 5:
        if (r && DBFRECGo(t, r) == TV_OK) {
          std::string text = in.Text(255);
          uint8_t c = DBFMEMNWrite(t, 5, text.c_str());
          // An empty memo text is refused, so success is expected exactly for nonempty ones.
          if ((c == TV_OK) != !text.empty()) abort();
          if (DBFRECWrite(t, r) != TV_OK) abort();
        }
        break;
      case 6: {
        // DBFPack waits until no other handle may write the table, so this one has to be closed
        // first.
        if (DBFClose(t) != TV_OK) abort();
        if (DBFPack(path.c_str()) != TV_OK) abort();
        std::vector<bool> kept;
        // Pack drops marked records and renumbers the rest: marks of false, true, false become two
        // false entries.
        for (bool m : marks) {
          if (!m) kept.push_back(false);
        }
        marks = kept;
        t = Reopen(path);
        break;
      }
      case 7:
        if (vfp && r && DBFRECGo(t, r) == TV_OK) {
          int64_t v = 0;
          for (int i = 0; i < 8; ++i) v = v << 8 | in.Byte();
          const uint8_t ci = DBFFLDNPutInteger(t, 6, v);
          // The field holds 32 bits, so values outside that range must be refused, while the
          // 64-bit currency field below takes each of them.
          if ((ci == TV_OK) != (v >= INT32_MIN && v <= INT32_MAX)) abort();
          if (DBFFLDNPutCurrency(t, 7, v) != TV_OK) abort();
          // Hour 24 and month 0 can occur, so this put may rightly fail and its code is not
          // tested.
          DbfDateTime at{uint32_t(in.Byte()) * 40, in.Byte() % 13u, in.Byte() % 32u, in.Byte() % 25u, 0, 0,
                         in.Byte() * 4u};
          DBFFLDNPutDateTime(t, 8, &at);
          std::string bytes = in.Text(8);
          const uint8_t cb = DBFFLDNPutBytes(t, 9, bytes.data(), uint32_t(bytes.size()));
          // The varchar is 6 wide and texts run to 8, so both outcomes are reached.
          if ((cb == TV_OK) != (bytes.size() <= 6)) abort();
          // Comes after the puts because a put clears the field's null flag. The bits combine: 3
          // nulls both NAME and V.
          const uint8_t which = in.Byte();
          if (which & 1) DBFFLDNPutNull(t, 1);
          if (which & 2) DBFFLDNPutNull(t, 9);
          if (which & 4) DBFFLDNPutBlank(t, 8);
          if (DBFRECWrite(t, r) != TV_OK) abort();
        }
        break;
      default:
        break;
    }
    // Closed and opened again, the table holds what the handle held.
    std::vector<bool> before_marks, after_marks;
    std::string before = Snapshot(t, &before_marks);
    // Checked on the open handle first, so a wrong mark shows before closing can change anything.
    if (before_marks != marks) abort();
    if (DBFClose(t) != TV_OK) abort();
    t = Reopen(path);
    std::string after = Snapshot(t, &after_marks);
    if (after != before || after_marks != marks) abort();
  }
  DBFClose(t);
  return 0;
}
