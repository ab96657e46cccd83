// TALVOR: serves a configured dBASE table to the database as rows, one record
// a row, one result column per field. A client of the library's exported
// operations only.
//
// SQL-states of our own, beyond the ones the scan itself sets:
//   38620  the input n is not between 1 and 255
//   38621  DB2PATH is not set
//   38622  the configuration or table path is longer than 260 characters
//   38623  no memory for the column list
//   38624  a value does not fit its result column (a date or number whose
//          text is wider than the declaration allows, a text made UTF-8
//          that no longer fits its VARCHAR, or a memo text longer than its
//          column's 32672 bytes)
//   38625  the argument list does not agree with n: DBINFO asks for more
//          result columns than n
//   38626  the ENCODING topic names a code page this system does not convert
//
// Text is served as the table holds it, byte for byte, unless the table's
// section has an ENCODING topic (cp850, cp1252, ...): C and M values are then
// made UTF-8 from that code page (bytes it does not define as U+FFFD).
//
// The function finds its arguments by the n the statement passes. A wrong n
// puts every argument after the first at the wrong place, so before anything
// is written the layout that n implies is checked: the scratchpad and the
// call type must be there (a scratchpad whose length word is 0, as a caller
// that zero-fills it leaves it, or the size of a real scratchpad; a call type
// in range). When they are not, no argument can be trusted, the SQL-state
// place included, and nothing at all is written. A wrong n can still make the
// function read past the end of the argument list; `talvoro ddl` therefore
// recommends a wrapper that fixes n, so that SQL users never choose it.
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/digits.h"
#include "common/file.h"
#include "common/numbers.h"
#include "common/record_view.h"
#include "common/short_copy.h"
#include "talvoro.h"
#include "udf/columns.h"
#include "udf/udf.h"

namespace talvoro {
namespace {

constexpr int kMaxColumns = 255;
constexpr uint32_t kTableOptions = TV_OPEN_READ_ONLY | TV_OPEN_ALL_FAMILIES | TV_OPEN_FLOAT_FIELDS;

// What the open call learns of each result column: its place and the
// field's layout, which cannot change while the table is open.
// How a column's value is served, decided at the open call: straight from
// the record's bytes (the getters' value, written by the cheapest reader the
// field's layout allows), or through the getters.
enum class Way : uint8_t {
  kGetters,
  kText,     // C
  kDate,     // D
  kLogical,  // L
  kWhole,    // N or F without decimals, at most eight bytes wide, eight bytes of the record at its end
  kFixed,    // N or F with one to six decimals, eight bytes of the record before its point
  kDecimal,  // N or F with decimals otherwise
};

struct Column {
  void* place;
  char type;
  Way way;
  uint32_t width;
  uint32_t decimals;
  uint32_t offset;  // where the field lies in the record; 0 when a layout is unknown
};

// One column a fetch writes: what of its Column the record's way needs.
struct Step {
  char* place;
  uint32_t offset;
  uint32_t width;
  uint16_t k;  // the result column, 1 to n
  Way way;
  uint8_t decimals;
  record_view::NumberLanes lanes;  // kWhole, kFixed
};

// The scan's state, made at the open call and freed at the close call.
struct Scan {
  Column columns[kMaxColumns];  // entry k-1: result column k
  // The steps of a fetch, worked out once for the statement's column list
  // (DBINFO's) and n, and again only when a call passes others.
  int32_t plan_n;  // the n and the column list the steps are for; -1: none yet
  uint16_t asked;
  uint16_t wanted[kMaxColumns];
  uint16_t step_count;
  Step steps[kMaxColumns];
  DbfTable* table;
  PrfFile* profile;
  uint32_t served;
  char* memo;  // room for one memo text, made at the first memo column, grown to the longest
  uint32_t memo_size;
  // Text made UTF-8 from the code page the ENCODING topic names; null when
  // the configuration names none (the bytes are served as they are).
  codepage::Converter* converter;
  // The records the handle gave at once (DBFRECViewRun): records run_first
  // on, run_count of them, record_length bytes each; null when the handle
  // has since been used otherwise.
  const char* run;
  uint32_t run_first;
  uint32_t run_count;
  uint32_t record_length;
};

// What the scratchpad's data area keeps between calls: the scan, or null.
// The data area is not aligned for pointers, so it is copied in and out.
struct UdfScratch {
  Scan* scan;
};
static_assert(sizeof(UdfScratch) <= kUdfScratchpadSize);

struct Args {
  int32_t n;
  void** places;  // entry k-1: result column k
  char* sqlstate;
  const char* specific_name;
  UdfScratchpad* scratchpad;
  int32_t call_type;
  const UdfDbInfo* dbinfo;
};

void SetState(char* sqlstate, const char* state) { std::memcpy(sqlstate, state, 6); }

bool IsOk(const char* sqlstate) {
  uint32_t head;
  std::memcpy(&head, sqlstate, sizeof head);
  uint32_t zeros;
  std::memcpy(&zeros, "0000", sizeof zeros);
  return head == zeros && sqlstate[4] == '0';
}

// The value of topic `name` of application `app`, or false.
bool TopicValue(PrfFile* profile, const char* app, const char* name, std::string* value) {
  PrfTopic topic{};
  std::strcpy(topic.name, name);
  if (PRFTOPLocate(profile, app, &topic) != TV_OK) return false;
  *value = topic.value;
  return true;
}

// Notes each column's layout; a layout that cannot be read is asked again,
// and reported, by the fetch that needs it.
void LearnColumns(DbfTable* t, uint32_t fields, Column* columns) {
  uint32_t at = 1;  // after the deletion flag
  for (uint32_t k = 1; k <= fields; ++k) {
    Column& c = columns[k - 1];
    c.width = c.decimals = 0;
    c.type = 0;
    if (DBFFLDNLength(t, k, &c.width) != TV_OK || DBFFLDNType(t, k, &c.type) != TV_OK) c.type = 0;
    if ((c.type == 'N' || c.type == 'F') && DBFFLDNDecimal(t, k, &c.decimals) != TV_OK) c.type = 0;
    c.offset = at == 0 || c.type == 0 ? 0 : at;
    at = c.offset == 0 ? 0 : at + c.width;
    // A field of the other families whose place the widths do not tell (a
    // hidden field before it), or that may be null: through the getters.
    DbfFieldInfo info{};
    if (c.offset != 0 && DBFFLDNInfo(t, k, &info) == TV_OK &&
        (info.offset != c.offset || (info.flags & TV_FIELD_NULLABLE) != 0)) {
      c.offset = 0;
    }
  }
}

// The way of a field whose bytes lie in the record.
Way WayOf(const Column& c) {
  switch (c.type) {
    case 'C': return Way::kText;
    case 'D': return c.width >= 8 ? Way::kDate : Way::kGetters;
    case 'L': return Way::kLogical;
    case 'N':
    case 'F':
      if (c.decimals == 0) return c.width >= 1 && c.width <= 8 && c.offset + c.width >= 8 ? Way::kWhole : Way::kGetters;
      // A point with one to eight bytes before it, the eight before it in the record.
      return c.decimals <= 6 && c.width >= c.decimals + 2 && c.width <= c.decimals + 9 &&
                     c.offset + c.width >= c.decimals + 9
                 ? Way::kFixed
                 : Way::kDecimal;
    default: return Way::kGetters;
  }
}

// Opens the table the configuration names for `app` into s->table; the
// SQL-state of the first step that fails, or null.
const char* OpenTable(const Args& a, Scan* s, const char* app) {
  std::string path, data;
  if (!TopicValue(s->profile, app, "DIRECTORY", &path)) return "38615";
  if (!TopicValue(s->profile, app, "DATA", &data)) return "38615";
  if (!path.empty()) path += "/";
  path += data;
  if (path.size() > TV_PATH_MAX) return "38622";
  // An ENCODING topic asks for the text in UTF-8: the table's code page.
  std::string encoding;
  if (TopicValue(s->profile, app, "ENCODING", &encoding) && !encoding.empty()) {
    std::unique_ptr<codepage::Converter> c = codepage::Converter::Open(codepage::Canonical(encoding));
    if (!c) return "38626";
    s->converter = c.release();  // the scratchpad holds it until the close call
  }
  // The function never writes the table: it opens it read-only, and takes
  // dBASE IV tables and F fields as the other front doors do.
  if (DBFOpenWith(&s->table, path.c_str(), kTableOptions) != TV_OK) return "38610";
  uint32_t fields = 0;
  if (DBFFLDCount(s->table, &fields) != TV_OK) return "38601";
  if (fields != uint32_t(a.n)) return "38617";
  LearnColumns(s->table, fields, s->columns);
  // Text made UTF-8 comes through the getters, as does every field whose
  // place the layout does not tell.
  for (uint32_t k = 0; k < fields; ++k) {
    Column& c = s->columns[k];
    c.way = c.offset == 0 || s->converter != nullptr ? Way::kGetters : WayOf(c);
  }
  return nullptr;
}

void Open(const Args& a, UdfScratch* pad) {
  SetState(a.sqlstate, "00000");
  if (a.n < 1 || a.n > kMaxColumns) return SetState(a.sqlstate, "38620");
  Scan* s = static_cast<Scan*>(std::calloc(1, sizeof(Scan)));
  if (s == nullptr) return SetState(a.sqlstate, "38623");
  pad->scan = s;
  s->plan_n = -1;
  for (int k = 0; k < a.n; ++k) s->columns[k].place = a.places[k];

  const char* root = EnvironmentValue("DB2PATH");
  if (root == nullptr) return SetState(a.sqlstate, "38621");
  std::string config = std::string(root) + "/FUNCTION/TALVOR.INI";
  if (config.size() > TV_PATH_MAX) return SetState(a.sqlstate, "38622");
  if (PRFOpen(&s->profile, config.c_str()) != TV_OK) {
    (void)PRFDiscard(s->profile);
    s->profile = nullptr;
    return SetState(a.sqlstate, "38616");
  }
  const char* spec = a.specific_name ? a.specific_name : "";
  const char* dot = std::strchr(spec, '.');
  const char* app = dot ? dot + 1 : spec;

  if (const char* state = OpenTable(a, s, app)) SetState(a.sqlstate, state);
  // The configuration is only read: it is released without being written
  // back, so comment lines and edits made meanwhile stay.
  (void)PRFDiscard(s->profile);
  s->profile = nullptr;
}

// Makes the text in `place` UTF-8, in place; false when it no longer fits
// the `capacity` bytes the column holds (terminator included).
bool PutUtf8(codepage::Converter* converter, char* place, size_t capacity) {
  const size_t len = std::strlen(place);
  if (codepage::IsAscii(std::string_view(place, len))) return true;
  std::string text;
  size_t bad = 0;
  converter->Decode(std::string_view(place, len), &text, &bad);
  if (text.size() + 1 > capacity) return false;
  std::memcpy(place, text.c_str(), text.size() + 1);
  return true;
}

// A whole number laid out plainly (blanks, an optional '-', digits) in a
// field of at most eight bytes, read eight bytes at a time (those before the
// field's end lie in its record), as the INTEGER the getter's value gives.
[[gnu::always_inline]] inline bool WholeFromRecord(const Step& c, const char* field, char* place) {
  int64_t m;
  if (!record_view::NumberInLanes<true>(field, c.lanes, &m)) return false;
  const int32_t i = int32_t(m);  // below 10^8
  std::memcpy(place, &i, sizeof i);
  return true;
}

// "%-f" of a number written with exactly the field's decimals (one to six),
// its point where they put it and a whole part of blanks, an optional '-'
// and digits: the number's own digits without the leading zeros, its point
// and decimals, and zeros up to six decimals ("-007.50" is "-7.500000",
// "-0.00" "-0.000000"). The eight bytes before the point and the eight
// before the field's end lie in its record, and the place holds the field's
// width and nine bytes more; false for any other text, which SixDecimals
// reads.
[[gnu::always_inline]] inline bool FixedFromRecord(const Step& c, const char* field, char* place) {
  const uint32_t point = c.lanes.point;  // 1 to 8
  if (field[point] != '.') return false;
  uint64_t tail;
  std::memcpy(&tail, field + c.width - 8, 8);
  if ((record_view::NotDigitBits(tail ^ 0x3030303030303030ull) & c.lanes.fraction_lanes) != 0) return false;
  uint64_t word;
  std::memcpy(&word, field + point - 8, 8);
  bool negative;
  const uint32_t digits = record_view::WholeDigitsInWord(word, point, c.lanes.whole_lanes, &negative);
  if (digits == 0) return false;
  // The first digit that is not a leading zero (the last one at least).
  const uint64_t nonzero = (word ^ 0x3030303030303030ull) & record_view::TopLanes(digits);
  const uint32_t shown = nonzero == 0 ? 1 : 8 - uint32_t(__builtin_ctzll(nonzero)) / 8;
  // The shown digits in the low lanes; then the point and the decimals (the
  // top lanes of the field's last eight bytes), zeros up to six decimals and
  // the terminator. Two stores: the place holds the field's width and nine
  // bytes more, and the width holds the shown digits, the point and a
  // decimal at least.
  const uint64_t whole = word >> (8 * (8 - shown));
  const uint64_t rest = ((tail >> (8 * (7 - c.decimals))) | (0x3030303030303030ull << (8 * (c.decimals + 1)))) &
                        0x00FFFFFFFFFFFFFFull;
  place[0] = '-';
  char* p = place + (negative ? 1 : 0);
  std::memcpy(p, &whole, 8);
  std::memcpy(p + shown, &rest, 8);
  return true;
}

// A date of eight digits at the field's start as YYYY-MM-DD.
[[gnu::always_inline]] inline bool DateFromRecord(const char* field, char* place) {
  uint64_t values;
  if (!record_view::DigitValues(field, &values)) return false;
  uint64_t word;
  std::memcpy(&word, field, 8);
  // Bytes 0-3, '-', 4-5, '-', then 6-7 and the terminator.
  const uint64_t head = (word & 0xFFFFFFFFull) | (uint64_t('-') << 32) | (((word >> 32) & 0xFFFF) << 40) |
                        (uint64_t('-') << 56);
  std::memcpy(place, &head, 8);
  const uint32_t tail = uint32_t(word >> 48);  // the last two digits, then two NUL bytes
  std::memcpy(place + 8, &tail, 3);
  return true;
}

// The getter's rule for a logical: a blank, F, f, N or n is false, any
// other byte true; as CHAR(1) text.
constexpr auto kLogicalText = [] {
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    const bool no = b == ' ' || b == 'F' || b == 'f' || b == 'N' || b == 'n';
    t[size_t(2 * b)] = no ? 'N' : 'Y';
  }
  return t;
}();

// Writes an ordinary value of a field straight from the record's bytes, as
// the getters would give it; false when the getters must read it.
[[gnu::always_inline]] inline bool ServeFromRecord(const Step& c, const char* record) {
  const char* field = record + c.offset;
  char* place = c.place;
  switch (c.way) {
    case Way::kText: {
      const size_t n = record_view::Trimmed(field, c.width);
      CopyFew(place, field, n);
      place[n] = '\0';  // an earlier NUL byte ends the text, as the getter's does
      return true;
    }
    case Way::kDate: return DateFromRecord(field, place);
    case Way::kLogical:
      std::memcpy(place, &kLogicalText[size_t(2 * uint8_t(c.width == 0 ? ' ' : field[0]))], 2);
      return true;
    case Way::kWhole: return WholeFromRecord(c, field, place);
    // "%-f" of a plainly written number: its digits, padded to six decimals.
    case Way::kFixed: return FixedFromRecord(c, field, place) || record_view::SixDecimals(field, c.width, place) != 0;
    case Way::kDecimal: return record_view::SixDecimals(field, c.width, place) != 0;
    case Way::kGetters: return false;
  }
  __builtin_unreachable();
}

// Writes one field of the current record into its place; the SQL-state on
// failure. `record` is the record's bytes, or null.
void Serve(const Args& a, Scan* s, uint32_t k, const char* record) {
  DbfTable* t = s->table;
  const Column& c = s->columns[k - 1];
  char* place = static_cast<char*>(c.place);
  uint32_t width = c.width;
  char type = c.type;
  if (type == 0) {
    if (DBFFLDNLength(t, k, &width) != TV_OK) return SetState(a.sqlstate, "38608");
    if (DBFFLDNType(t, k, &type) != TV_OK) return SetState(a.sqlstate, "38609");
  }
  switch (type == 'F' ? 'N' : type) {  // F fields hold the text of N fields
    case 'I':
    case '+': {
      int64_t v = 0;
      if (DBFFLDNGetInteger(t, k, &v) != TV_OK) return SetState(a.sqlstate, "38607");
      const int32_t i = int32_t(v);  // I and + fields hold 32 bits
      std::memcpy(place, &i, sizeof i);
      return;
    }
    case 'B':
    case 'O': {
      double v = 0;
      if (DBFFLDNGetNumeric(t, k, &v) != TV_OK) return SetState(a.sqlstate, "38607");
      char text[420];
      const size_t len = FormatSixDecimals(v, text);
      if (len + 1 > CapacityOf(type, width, 0)) return SetState(a.sqlstate, "38624");
      std::memcpy(place, text, len + 1);
      return;
    }
    case 'Y': {
      int64_t units = 0;
      if (DBFFLDNGetCurrency(t, k, &units) != TV_OK) return SetState(a.sqlstate, "38607");
      // Exact: the whole part, the point and four decimals, from the integer.
      FormatCurrency(units, place);
      return;
    }
    case 'T':
    case '@': {
      DbfDateTime d{};
      if (DBFFLDNGetDateTime(t, k, &d) != TV_OK) return SetState(a.sqlstate, "38604");
      if (d.year > 9999) return SetState(a.sqlstate, "38624");
      // The host's form: YYYY-MM-DD-HH.MM.SS.ffffff.
      const uint32_t parts[] = {d.year / 100, d.year % 100, d.month % 100, d.day % 100,
                                d.hour % 100, d.minute % 100, d.second % 100};
      static constexpr char kAfter[] = {'\0', '-', '-', '-', '.', '.', '.'};
      size_t n = 0;
      for (size_t i = 0; i < 7; ++i) {
        place[n++] = char('0' + parts[i] / 10);
        place[n++] = char('0' + parts[i] % 10);
        if (kAfter[i] != '\0') place[n++] = kAfter[i];
      }
      const uint32_t ms = d.millisecond % 1000;
      const char fraction[6] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), '0', '0', '0'};
      std::memcpy(place + n, fraction, sizeof fraction);
      place[n + sizeof fraction] = '\0';
      return;
    }
    case 'V':
      if (DBFFLDNGetCharacter(t, k, place) != TV_OK) return SetState(a.sqlstate, "38603");
      if (s->converter != nullptr && !PutUtf8(s->converter, place, CapacityOf('C', width, 0))) {
        SetState(a.sqlstate, "38624");
      }
      return;
    case 'C':
      if (DBFFLDNGetCharacter(t, k, place) != TV_OK) return SetState(a.sqlstate, "38603");
      if (s->converter != nullptr && !PutUtf8(s->converter, place, CapacityOf('C', width, 0))) {
        SetState(a.sqlstate, "38624");
      }
      return;
    case 'D': {
      DbfDate d;
      if (DBFFLDNGetDate(t, k, &d) != TV_OK) return SetState(a.sqlstate, "38604");
      // Four, two and two digits; a part out of range would make it longer
      // than the 10 characters a DATE column takes.
      if (d.year > 9999 || d.month > 99 || d.day > 99) return SetState(a.sqlstate, "38624");
      char text[11] = {char('0' + d.year / 1000), char('0' + d.year / 100 % 10), char('0' + d.year / 10 % 10),
                       char('0' + d.year % 10), '-', char('0' + d.month / 10), char('0' + d.month % 10), '-',
                       char('0' + d.day / 10), char('0' + d.day % 10), '\0'};
      std::memcpy(place, text, sizeof text);
      return;
    }
    case 'L': {
      int32_t flag;
      if (DBFFLDNGetLogical(t, k, &flag) != TV_OK) return SetState(a.sqlstate, "38605");
      std::memcpy(place, flag ? "Y" : "N", 2);
      return;
    }
    case 'N': {
      double v;
      // A plainly written number is read straight from the record, as the
      // getter reads it; anything else goes through the getter.
      if (record == nullptr || c.offset == 0 || !record_view::PlainNumber(record + c.offset, c.width, &v)) {
        if (DBFFLDNGetNumeric(t, k, &v) != TV_OK) return SetState(a.sqlstate, "38607");
      }
      uint32_t decimals = c.decimals;
      if (c.type == 0 && DBFFLDNDecimal(t, k, &decimals) != TV_OK) return SetState(a.sqlstate, "38602");
      if (decimals == 0) {
        // Within the 32-bit range the conversion itself truncates toward zero.
        const int32_t i = std::fabs(v) < 2147483648.0 ? int32_t(v) : TruncateToInt32(v, 0);
        std::memcpy(place, &i, sizeof i);
        return;
      }
      // "%-f": six decimals, no padding.
      char text[420];
      const size_t len = FormatSixDecimals(v, text);
      if (len + 1 > CapacityOf('N', width, decimals)) return SetState(a.sqlstate, "38624");
      std::memcpy(place, text, len + 1);
      return;
    }
    case 'M': {
      place[0] = '\0';
      if (DBFMEMNExist(t, k) != TV_OK) return;
      // The whole text, of any length, into storage that grows to the
      // longest text met; a text longer than the column holds is a value too
      // long, as for every other column, not a text cut without a word.
      uint32_t len = 0;
      uint8_t code = DBFMEMNText(t, k, s->memo, s->memo_size, &len);
      if (code == TV_ETOOLONG) {
        char* bigger = static_cast<char*>(std::realloc(s->memo, size_t(len) + 1));
        if (bigger == nullptr) return SetState(a.sqlstate, "38623");
        s->memo = bigger;
        s->memo_size = len + 1;
        code = DBFMEMNText(t, k, s->memo, s->memo_size, &len);
      }
      if (code != TV_OK) return;
      std::string_view text(s->memo, len);
      std::string converted;
      if (s->converter != nullptr && !codepage::IsAscii(text)) {
        size_t bad = 0;
        s->converter->Decode(text, &converted, &bad);
        text = converted;
      }
      if (text.size() > kMemoColumnBytes) return SetState(a.sqlstate, "38624");
      std::memcpy(place, text.data(), text.size());
      place[text.size()] = '\0';
      return;
    }
    default:
      return;
  }
}

// Serves steps [step, end) of record `recno`, the first of which its bytes
// could not give: the handle is put on the record, and each value the bytes
// do not give is read through the getters. Only the getters' path sets an
// SQL-state; the first one ends the row.
void ServeRest(const Args& a, Scan* s, uint32_t recno, const Step* step, const Step* end) {
  // The getters read the handle's record: the records given at once are
  // gone with this call.
  s->run = nullptr;
  if (DBFRECGo(s->table, recno) != TV_OK) return SetState(a.sqlstate, "38611");
  const char* record = nullptr;
  if (DBFRECView(s->table, &record) != TV_OK) record = nullptr;
  for (; step != end; ++step) {
    if (record != nullptr && ServeFromRecord(*step, record)) continue;
    Serve(a, s, step->k, record);
    if (!IsOk(a.sqlstate)) break;
  }
}

// The steps for the columns DBINFO asks for (`asked` of them), in its
// order; a column the declaration does not have is no place to write.
void MakeSteps(const Args& a, uint16_t asked, Scan* s) {
  s->plan_n = a.n;
  s->asked = asked;
  s->step_count = 0;
  for (uint16_t i = 0; i < asked; ++i) {
    const uint16_t k = a.dbinfo->tf_columns[i];
    s->wanted[i] = k;
    if (k == 0 || k > a.n) continue;
    const Column& c = s->columns[k - 1];
    Step& step = s->steps[s->step_count++];
    step = Step{static_cast<char*>(c.place), c.offset, c.width, k, c.way, uint8_t(c.decimals), {}};
    // The ways' conditions are those of a layout (decimals up to six for kFixed).
    if (c.way == Way::kWhole || c.way == Way::kFixed) record_view::LanesOf(c.width, c.decimals, &step.lanes);
  }
}

void Fetch(const Args& a, Scan* s) {
  SetState(a.sqlstate, "00000");
  if (s == nullptr || s->table == nullptr) return SetState(a.sqlstate, "38611");
  const uint32_t recno = s->served + 1;
  // The record's bytes from the records the handle gave at once; the handle
  // is put on the record only for a value the getters must read.
  if (s->run == nullptr || recno < s->run_first || recno - s->run_first >= s->run_count) {
    if (s->record_length == 0) {
      DbfTableInfo info;
      if (DBFInfo(s->table, &info) != TV_OK) return SetState(a.sqlstate, "38611");
      s->record_length = info.record_length;
    }
    uint32_t count = UINT32_MAX;
    const char* run = nullptr;
    const uint8_t code = DBFRECViewRun(s->table, recno, &count, &run);
    if (code == TV_ERECNO) return SetState(a.sqlstate, "02000");
    if (code != TV_OK) return SetState(a.sqlstate, "38611");
    s->run = run;
    s->run_first = recno;
    s->run_count = count;
  }
  const char* record = s->run + size_t(recno - s->run_first) * s->record_length;
  const uint16_t asked = a.dbinfo != nullptr && a.dbinfo->tf_columns != nullptr ? a.dbinfo->tf_column_count : 0;
  if (s->plan_n != a.n || s->asked != asked ||
      (asked != 0 && std::memcmp(s->wanted, a.dbinfo->tf_columns, 2 * size_t(asked)) != 0)) {
    MakeSteps(a, asked, s);
  }
  // The values the record's bytes give; from the first one they do not, the
  // rest of the row as ServeRest does it.
  const Step* step = s->steps;
  const Step* const end = s->steps + s->step_count;
  while (step != end && ServeFromRecord(*step, record)) ++step;
  if (step != end) ServeRest(a, s, recno, step, end);
  ++s->served;
}

void Close(const Args& a, UdfScratch* pad) {
  SetState(a.sqlstate, "00000");
  Scan* s = pad->scan;
  if (s == nullptr) return;
  pad->scan = nullptr;
  std::free(s->memo);
  std::unique_ptr<codepage::Converter>(s->converter).reset();
  if (s->table != nullptr && DBFClose(s->table) != TV_OK) SetState(a.sqlstate, "38600");
  std::free(s);
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

namespace talvoro {
namespace {

// Longest scratchpad a declaration can ask for.
constexpr int32_t kMaxScratchpadLength = 32767;

// True when the scratchpad and call type that n points at look like what the
// database passes, so that the other places n points at can be trusted.
bool LayoutFound(const UdfScratchpad* pad, const int32_t* call_type) {
  if (pad == nullptr || call_type == nullptr) return false;
  const int32_t length = pad->length;
  if (length != 0 && (length < int32_t(sizeof(UdfScratch)) || length > kMaxScratchpadLength)) return false;
  return *call_type >= kUdfFirstCall && *call_type <= kUdfFinalCall;
}

}  // namespace
}  // namespace talvoro

extern "C" void TALVOR(const int32_t* n, ...) noexcept {
  // Beyond 255 columns no declaration exists, and the arguments cannot even
  // be counted safely.
  if (n == nullptr || *n < 0 || *n > kMaxColumns) return;
  Args a{};
  a.n = *n;
  void* places[kMaxColumns];
  va_list ap;
  va_start(ap, n);
  for (int32_t k = 0; k < a.n; ++k) {
    void* place = va_arg(ap, void*);
    if (k < kMaxColumns) places[k] = place;
  }
  (void)va_arg(ap, void*);  // null indicator of the input
  for (int32_t k = 0; k < a.n; ++k) (void)va_arg(ap, void*);
  a.sqlstate = va_arg(ap, char*);
  (void)va_arg(ap, char*);  // qualified function name
  a.specific_name = va_arg(ap, const char*);
  (void)va_arg(ap, char*);  // diagnostic message
  a.scratchpad = va_arg(ap, UdfScratchpad*);
  const int32_t* call_type = va_arg(ap, const int32_t*);
  a.dbinfo = va_arg(ap, const UdfDbInfo*);
  va_end(ap);
  a.places = places;
  if (!LayoutFound(a.scratchpad, call_type) || a.sqlstate == nullptr) return;
  a.call_type = *call_type;
  if (a.call_type != kUdfOpenCall && a.call_type != kUdfFetchCall &&
      a.call_type != kUdfCloseCall) {
    return;
  }
  if (a.n >= 1 && a.dbinfo != nullptr && a.dbinfo->tf_column_count > a.n) {
    return SetState(a.sqlstate, "38625");
  }
  UdfScratch pad;
  std::memcpy(&pad, a.scratchpad->data, sizeof pad);
  switch (a.call_type) {
    case kUdfOpenCall:
      // Nothing may be thrown into the database: no memory is 38623.
      try {
        Open(a, &pad);
      } catch (...) {
        SetState(a.sqlstate, "38623");
      }
      break;
    case kUdfFetchCall:
      if (a.n < 1 || a.n > kMaxColumns) return SetState(a.sqlstate, "38620");
      // Only the scan's state changes; the scratchpad keeps pointing at it.
      return Fetch(a, pad.scan);
    default:
      Close(a, &pad);
      break;
  }
  std::memcpy(a.scratchpad->data, &pad, sizeof pad);
}
