// Field values and the text users read and write for them: numbers with a
// point, dates as YYYY-MM-DD, logicals as words. Every front door reads and
// checks values through here, so all of them take and show the same text.
#ifndef TALVORO_CLIENT_VALUES_H_
#define TALVORO_CLIENT_VALUES_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/encoding.h"
#include "client/schema.h"
#include "talvoro.h"

namespace talvoro::client {

// The longest memo text every reader returns whole.
constexpr size_t kMaxMemoText = TV_MEMO_READ_MAX;

// A number as users write it: the whole text, an optional '+', a point for
// decimals; no locale.
bool ParseNumber(std::string_view text, double* value);
// The digits a number text holds: *decimals, the decimals it needs (trailing
// zeros of the fraction need none; an exponent moves the point), and
// *significant, its digits from the first to the last that is not 0. False
// for a text that is not a decimal number (nan, inf).
bool NumberDigits(std::string_view text, int* decimals, int* significant);
// A number is stored through a double: at most this many significant digits
// come back as they were given.
constexpr int kExactDigits = 15;
// The shortest text that reads back as exactly v (1.5, 7.9, 1e+21).
std::string ShortestText(double v);
// A calendar date of the years 1 to 9999, as YYYY-MM-DD (month and day of
// one or two digits) or YYYYMMDD.
bool ParseDate(std::string_view text, DbfDate* date);
// true/false, yes/no, t/f, y/n, 1/0, in any letter case.
bool ParseLogical(std::string_view text, int32_t* flag);

// The library reads a blank date as 1900-01-01.
inline bool IsBlankDate(const DbfDate& d) { return d.year == 1900 && d.month == 1 && d.day == 1; }
// YYYY-MM-DD (wider parts as their digits make them).
std::string DateText(const DbfDate& d);
// The value with exactly `decimals` decimals; nan, inf and -inf as words.
std::string FixedText(double v, uint32_t decimals);
// A numeric field's value as users read it: its decimals, or the whole
// number truncated toward zero; never "-0".
std::string NumberText(double v, uint32_t decimals);

// The whole memo text of field `field` of the current record, of any length
// (one read when it fits `scratch`, else a second into room of its size).
// TV_ENOMEMO when the field refers to no text; other codes as DBFMEMNText.
uint8_t MemoText(DbfTable* table, uint32_t field, std::vector<char>* scratch, std::string* text);

// Whether field f of the current record holds no value: only blanks, or,
// for a number field, text without a digit ("*****", dBASE's mark of a value
// too wide for the field, which R also writes for NA). The getters read such
// a number as 0; every front door shows no value (an empty cell, JSON null,
// SQL NULL), as other readers do.
bool IsBlank(DbfTable* table, const FieldInfo& f);
// Whether a number field of the current record holds text that is not
// blanks but holds no number ("*****"): --strict stops at it.
bool NotANumber(DbfTable* table, const FieldInfo& f);

// A value of the current record as users read it; no text for "nothing" (a
// memo field without text; a number, date or logical of blanks). `quoted` tells a JSON string from
// a number or true/false.
struct Value {
  std::optional<std::string> text;
  bool quoted = true;
  bool binary = false;  // bytes taken as they are (FieldInfo::binary), not text of the code page
};
// A date and time as YYYY-MM-DD HH:MM:SS, with .mmm when the milliseconds
// are not 0.
std::string DateTimeText(const DbfDateTime& d);
// A currency count of ten-thousandths as exact decimal text: 12.3456, -1.0000.
std::string CurrencyText(int64_t units);
// Bytes as users read them where only text goes: \x and two hex digits each.
std::string HexText(std::string_view bytes);
// The reverse: "\x" and an even number of hex digits.
bool ParseHex(std::string_view text, std::string* bytes);
// A currency as users write it: an optional sign, digits, at most four
// decimals; *units receives ten-thousandths.
bool ParseCurrency(std::string_view text, int64_t* units);
// YYYY-MM-DD (or YYYYMMDD), then optionally a blank or T and HH:MM, HH:MM:SS
// or HH:MM:SS.mmm.
bool ParseDateTime(std::string_view text, DbfDateTime* value);
// Reads field f of the current record; `scratch` is reused between calls.
// A field that cannot be read has no text; *code receives the failing code.
Value ReadValue(DbfTable* table, const FieldInfo& f, std::vector<char>* scratch, uint8_t* code);

// Puts a text that passed CheckValue into field f of the record buffer. An
// empty text blanks a number, date or logical ("no value"); memo texts are
// not written here (0).
uint8_t PutText(DbfTable* table, const FieldInfo& f, std::string_view text);

// Why a text cannot be taken for a field: it would be stored as something
// else or read back differently.
enum class Refusal { kNone, kKind, kNul, kMemoTooLong, kMemoEndMark, kDecimals, kDigits };
// Whether field f can hold `text` as given. An empty text is the field's
// blank value. A number with more decimals than the field keeps (7.9 in a
// field without decimals, 0.001 in one with two) or more significant digits
// than come back through a double is refused: it would be stored changed.
Refusal CheckValue(const FieldInfo& f, std::string_view text);
// CheckValue, then PutText when it takes the text, for a nonempty text of a
// dBASE number field written plainly ('-', digits, a point), read once: true
// with the refusal in *why and the put's code in *code. False, having done
// nothing, for any other field or text.
bool CheckAndPutNumber(DbfTable* table, const FieldInfo& f, std::string_view text, Refusal* why, uint8_t* code);
// The cells a field of a dBASE III table takes as they are, which imports
// meet most: texts of ASCII characters (the same bytes in every code page)
// that fit the field, plainly written numbers, dates and logicals. Decided
// once a column; kNone for every other field.
enum class QuickPut : uint8_t { kNone, kText, kNumber, kDate, kLogical };
QuickPut QuickPutOf(const FieldInfo& f);
// Puts such a cell as CheckValue then PutText would, read once. False for a
// cell it does not take, with the field's bytes in the record buffer perhaps
// changed: the caller puts the cell again the checked way, which says what is
// wrong with it.
bool PutQuick(DbfTable* table, const FieldInfo& f, QuickPut how, std::string_view cell);
// Builds the records of a dBASE table (dBASE III, dBASE IV, FoxBASE or
// FoxPro 2) from cells without the C API's puts, each field's bytes those the
// put writes: the library's blank record (and a field's blank bytes for an
// empty cell), ASCII texts padded with blanks, plainly written numbers as
// the library's formatter writes them (whenever their digits alone say it),
// dates as eight digits, logicals as the bytes the table's handle writes
// (learned from it). An import's common rows are built straight in its own
// buffer.
class RecordComposer {
 public:
  // Leaves the table's record buffer blank (ClearRecord).
  RecordComposer(DbfTable* table, const std::vector<FieldInfo>& fields);
  // False for a table of another family, or whose blank record could not be
  // had: every record is put through the C API.
  bool usable() const { return !blank_.empty(); }
  uint32_t record_length() const { return uint32_t(blank_.size()); }
  // The fields a row's cells are given to, in order; false when one of them
  // is not of a kind the composer writes (every row is then put through the
  // C API).
  bool SetColumns(const std::vector<const FieldInfo*>& columns);
  // The record of a row of cells, one a column, into `record`
  // (record_length bytes); false for a row with a cell the composer does not
  // take, which the caller then puts through the C API.
  bool Compose(const std::vector<std::string_view>& cells, char* record) const;

 private:
  struct Column {
    const FieldInfo* field;
    QuickPut how;
  };
  bool Put(const FieldInfo& f, QuickPut how, std::string_view cell, char* record) const;
  std::string blank_;
  std::vector<Column> columns_;
  char logical_true_ = 'T';
  char logical_false_ = 'F';
};

// "field NAME: ..." for a refusal.
std::string Describe(Refusal why, const FieldInfo& f, std::string_view value);

// A UTF-8 text given for field f, as the bytes the field stores: C and M
// texts in the table's code page, checked by CheckValue. False, with
// *refusal ("field NAME: ..."), for a text the field would store as
// something else or read back differently.
bool TakeText(const FieldInfo& f, std::string_view utf8, Encoding& encoding, std::string* stored,
              std::string* refusal);

}  // namespace talvoro::client

#endif  // TALVORO_CLIENT_VALUES_H_
