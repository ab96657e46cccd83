// talvoro: dBASE tables, memo texts and profiles from the shell, through the
// library's own C API.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "talvoro.h"
#include "udf/columns.h"

namespace {

constexpr const char* kVersion = "talvoro 1.0.0";

// Maps a result code to the words a user sees. Codes without a case here share the default text,
// which is why Check also prints the number beside it.
const char* Explain(uint8_t code) {
  switch (code) {
    case TV_OK: return "success";
    case TV_ECREATE: return "the file cannot be created";
    case TV_EOPEN: return "the file cannot be opened for reading and writing";
    case TV_ESEEK: return "a position in the file cannot be reached";
    case TV_EREAD: return "the file is shorter than its header says (a read yielded nothing)";
    case TV_EWRITE: return "the file cannot be written";
    case TV_EBADTABLE: return "not an open table";
    case TV_ENOINDEX: return "no such index is open";
    case TV_EVERSION: return "not a dBASE III table (version byte is neither 0x03 nor 0x83)";
    case TV_ENOTOPEN: return "the table has no open file";
    case TV_ENOMEM: return "not enough memory, or the header describes no field";
    case TV_ENULLTABLE: return "no table";
    case TV_ENULLSLOT: return "no index slot";
    case TV_ENOINDEXYET: return "no index has been opened";
    case TV_ENOMEMO: return "the memo field refers to no text";
    case TV_DELETED: return "the record is marked deleted";
    case TV_NOTDELETED: return "the record is not marked deleted";
    case TV_NOTALIKE: return "the words do not sound alike";
    case TV_ALIKE: return "the words sound alike";
    case TV_ENOFIELD: return "no field of that name";
    case TV_ETOOLONG: return "the value does not fit the field (or a bad width)";
    case TV_ERANGE: return "no such field or position";
    case TV_ETYPE: return "the field's type does not take this operation";
    case TV_ENOTFOUND: return "a reference is missing";
    case TV_ERECNO: return "no record of that number";
    case TV_EAPPEXISTS: return "the application exists already";
    case TV_ENOAPP: return "no application of that name";
    case TV_EBADPROFILE: return "not an open profile";
    case TV_ENULLPROFILE: return "no profile";
    case TV_ETOPICEXISTS: return "the topic exists already";
    case TV_ENOTOPIC: return "no topic of that name";
    default: return "unknown result code";
  }
}

// Thrown by Fail and caught in main, which prints the message and returns 1. It does not derive
// from std::exception, so a handler for that type would not see it.
struct Failure {
  std::string message;
};

// Being noreturn lets functions that return a value, such as Serve and ProfileCommand, end in a
// call to it. The throw unwinds the stack, so an open Table or Profile on the way is released by
// its destructor.
[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

// Treats every code but TV_OK as fatal. A caller that accepts another answer, such as
// TV_NOTDELETED in DeleteOrRecall or TV_ENOMEMO in Dump, has to filter it out before coming here.
void Check(uint8_t code, const std::string& where) {
  if (code != TV_OK) Fail(where + ": " + Explain(code) + " (code " + std::to_string(code) + ")");
}

// One column as Table's constructor reads it. The number counts from 1 as the C API does, so field
// number k sits at index k - 1 of Table's vector; decimals stays 0 for types other than N.
struct FieldInfo {
  uint32_t number;
  std::string name;
  char type;
  uint32_t width;
  uint32_t decimals;
};

// A name as the user sees it in a message: quoted, with bytes that would be
// invisible (a byte order mark, control characters) written as \xNN.
std::string Shown(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // compare() takes at most the bytes that are left, so a mark cut short at the end of the text
    // does not match and its bytes go through unchanged. On a match, i moves on by 2 here and by 1
    // in the loop, past the three bytes.
    if (c == 0xEF && s.compare(i, 3, "\xEF\xBB\xBF") == 0) {
      out += "\\xEF\\xBB\\xBF";
      i += 2;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      // Bytes from 0x80 up are copied as they are, so UTF-8 names stay readable in the message.
      out.push_back(char(c));
    }
  }
  return out + "\"";
}

// Why `path` cannot be used as a file of ours, in the user's terms, or empty
// when it is a regular file this process may read (and write, if asked).
std::string Unusable(const std::string& path, bool write) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted. errno is read at once,
  // before another call can change it.
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "no such file" : errno == EACCES ? "permission denied" : std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) {
    // CsvFile looks for the word "regular" in this reason to decide whether to add its note about
    // reading twice, so both texts must keep that word.
    return S_ISFIFO(st.st_mode) ? "is a FIFO, not a regular file" : "is a device or socket, not a regular file";
  }
  if (::access(path.c_str(), write ? R_OK | W_OK : R_OK) != 0) {
    return write ? "permission denied (the file must be readable and writable)" : "permission denied";
  }
  return "";
}

// An open table, closed when it goes out of scope.
class Table {
 public:
  // Opens the table and reads the layout of its fields once. The vector is not changed afterwards,
  // so pointers to its elements stay good for as long as the Table lives; assignments and column
  // lists rely on that.
  explicit Table(std::string path) : path_(std::move(path)) {
    // Write access is asked for whatever the command, so list, info and dump also refuse a table
    // that the user may read but not write.
    if (std::string why = Unusable(path_, true); !why.empty()) Fail(path_ + ": " + why);
    uint8_t code = DBFOpen(&t_, path_.c_str());
    if (code != TV_OK) {
      // When a constructor throws, the object's destructor does not run, so the handle has to be
      // released here before Fail.
      DBFClose(t_);
      t_ = nullptr;
      Fail(path_ + ": " + Explain(code) + " (code " + std::to_string(code) + ")");
    }
    uint32_t n = 0;
    DBFFLDCount(t_, &n);
    for (uint32_t k = 1; k <= n; ++k) {
      FieldInfo f{k, "", 0, 0, 0};
      // Room for a name of ten characters and its NUL, the same limit Create puts on names.
      char name[11];
      DBFFLDName(t_, k, name);
      f.name = name;
      DBFFLDNType(t_, k, &f.type);
      DBFFLDNLength(t_, k, &f.width);
      if (f.type == 'N') DBFFLDNDecimal(t_, k, &f.decimals);
      fields_.push_back(f);
    }
  }
  // The result of closing is dropped here, since a destructor may be running during a Failure.
  // Commands that change the table call Close() first to have that result checked.
  ~Table() {
    if (t_) DBFClose(t_);
  }
  // Two copies would hold the same handle and close it twice.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  // Closes now and reports a failure to bring the file up to date.
  void Close() {
    // The pointer is cleared before Check because Check may throw, and the destructor would then
    // close the handle a second time. After this call get() returns null, so Close must be the
    // last use of the table.
    uint8_t code = DBFClose(t_);
    t_ = nullptr;
    Check(code, path_);
  }
  DbfTable* get() { return t_; }
  const std::string& path() const { return path_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }
  // Asks the library again on each call rather than keeping a number, so the answer can follow
  // records appended in the meantime.
  uint32_t count() {
    uint32_t n = 0;
    DBFRECCount(t_, &n);
    return n;
  }
  // The library does the name lookup, so its rules for matching names apply to --fields, --where,
  // assignments and CSV headers alike. The reference points into fields_ and must not outlive the
  // Table.
  const FieldInfo& Field(const std::string& name) const {
    uint32_t k = 0;
    if (DBFFLDNumber(t_, name.c_str(), &k) != TV_OK) Fail(path_ + ": no field named " + Shown(name));
    return fields_[k - 1];
  }

 private:
  std::string path_;
  DbfTable* t_ = nullptr;
  std::vector<FieldInfo> fields_;
};

// A progress bar on standard error, only when it is a terminal.
class Progress {
 public:
  Progress(const char* what, uint64_t total) : what_(what), total_(total) {
    // Below 10000 steps no bar is drawn, and neither is one when standard error goes to a file or
    // pipe, which would otherwise collect the redraws.
    on_ = ::isatty(2) && total >= 10000;
  }
  void Update(uint64_t done) {
    // Redraws once in 4096 steps and at the last one, so that a long loop does not spend its time
    // writing to the terminal.
    if (!on_ || (done % 4096 != 0 && done != total_)) return;
    // The bar has 25 cells of 4 percent. With a total of 20000 and 8192 done, pct is 40 (819200 /
    // 20000, rounded down) and bar is 10, followed by 15 blanks.
    int pct = int(done * 100 / (total_ ? total_ : 1));
    int bar = pct / 4;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", what_, bar, "#########################", 25 - bar, "",
                 pct);
  }
  ~Progress() {
    // Blanks the line and returns to its start. The longest label used, "importing", makes a line
    // of 42 columns, so 50 blanks cover it. This also runs when a Failure unwinds, so main's
    // message starts on a cleared line.
    if (on_) std::fprintf(stderr, "\r%*s\r", 50, "");
  }

 private:
  const char* what_;
  uint64_t total_;
  bool on_;
};

// Formats with exactly the given number of decimals, so 2.5 with 2 decimals gives "2.50".
// std::to_chars does not look at the locale, so the separator is a point, as ParseNumber expects
// when the text is read back.
std::string FixedText(double v, uint32_t decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, int(decimals));
  if (r.ec != std::errc()) return std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  return std::string(buf, r.ptr);
}

// Pads to fixed widths, so the 5th of March 1999 gives 1999-03-05. Matches compares dates through
// this text, so the padding is part of how --where finds them.
std::string DateText(const DbfDate& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

// A value of the current record as users read it; nullopt for "nothing"
// (a memo field without text, a blank date, which reads as 1900-01-01).
struct Value {
  // Nothing and an empty text are different here: JSON prints null for the first and "" for the
  // second, while CSV and the aligned form show both as an empty cell.
  std::optional<std::string> text;
  bool quoted = true;  // a JSON string rather than a number or true/false
};

// Reads from the record the handle stands on, so DBFRECGo must have succeeded before. A failing
// read ends the command, except for a memo, which then counts as nothing. A type without a case
// also gives nothing.
Value ReadValue(Table& t, const FieldInfo& f) {
  Value v;
  switch (f.type) {
    case 'C': {
      // One byte more than the field's width, for the terminating NUL.
      std::vector<char> buf(f.width + 1);
      Check(DBFFLDNGetCharacter(t.get(), f.number, buf.data()), t.path() + ": field " + f.name);
      v.text = std::string(buf.data());
      break;
    }
    case 'N': {
      double d = 0;
      Check(DBFFLDNGetNumeric(t.get(), f.number, &d), t.path() + ": field " + f.name);
      // Without decimals the fraction is cut off, not rounded: 3.7 shows as 3. Cutting -0.4 leaves
      // a negative zero, which prints as "-0" and is turned into "0" on the next line.
      v.text = f.decimals ? FixedText(d, f.decimals) : FixedText(std::trunc(d), 0);
      if (*v.text == "-0") v.text = "0";
      // JSON has no number for infinity or NaN, so those are printed as strings.
      v.quoted = !std::isfinite(d);
      break;
    }
    case 'D': {
      DbfDate d;
      Check(DBFFLDNGetDate(t.get(), f.number, &d), t.path() + ": field " + f.name);
      // PutValue stores an empty text as this same date, so the two must keep agreeing for a blank
      // date to come back as nothing.
      if (!(d.year == 1900 && d.month == 1 && d.day == 1)) v.text = DateText(d);
      break;
    }
    case 'L': {
      int32_t flag = 0;
      Check(DBFFLDNGetLogical(t.get(), f.number, &flag), t.path() + ": field " + f.name);
      v.text = flag ? "true" : "false";
      v.quoted = false;
      break;
    }
    case 'M': {
      if (DBFMEMNExist(t.get(), f.number) != TV_OK) break;
      // Larger than kMaxMemoText plus a terminating NUL, so a text that CheckValue lets through
      // fits.
      std::vector<char> buf(65536);
      uint8_t code = DBFMEMNRead(t.get(), f.number, buf.data());
      if (code == TV_OK) v.text = std::string(buf.data());
      break;
    }
    default:
      break;
  }
  return v;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and fall under
  // the control character test below. They are passed on unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out + "\"";
}

// Quotes a cell when it holds a comma, a quote or a line end, and doubles the quotes inside: a"b
// becomes "a""b". NextCsvRecord undoes exactly this, so a listing in CSV can be imported again.
std::string CsvCell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The longest memo text every reader returns whole.
constexpr size_t kMaxMemoText = 65534;

// Why a value cannot be taken for a field of its kind: these values would be
// stored as something else or read back differently.
enum class Refusal { kNone, kKind, kNul, kMemoTooLong, kMemoEndMark };

// A number as users write it: the whole text, a point for decimals.
bool ParseNumber(const std::string& text, double* value) {
  const char* b = text.data();
  const char* e = b + text.size();
  // std::from_chars does not take a leading plus sign, so it is stepped over here.
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, *value);
  // The parse must end at the end of the text: "12kg" and "1,5" stop early and are refused, and so
  // are an empty text and a lone "+". An exponent, as in 1e3, is accepted.
  return r.ec == std::errc() && r.ptr == e && b != e;
}

bool IsDigits(std::string_view s) {
  // An empty part is not a number, which is what makes ParseDate refuse a text such as "2024--05",
  // where the month is missing.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A calendar date, years 1 to 9999, as YYYY-MM-DD (month and day of one or
// two digits) or YYYYMMDD.
bool ParseDate(const std::string& text, DbfDate* date) {
  std::string_view y, m, d;
  if (text.size() == 8 && IsDigits(text)) {
    y = std::string_view(text).substr(0, 4);
    m = std::string_view(text).substr(4, 2);
    d = std::string_view(text).substr(6, 2);
  } else {
    size_t a = text.find('-');
    // When there is no first dash the second search is skipped, because npos + 1 wraps to 0 and
    // would start again from the front.
    size_t b = a == std::string::npos ? a : text.find('-', a + 1);
    if (b == std::string::npos) return false;
    y = std::string_view(text).substr(0, a);
    // For 2024-2-29 the dashes are at 4 and 6, so the month is the one character at 5 and the day
    // is what follows position 6. Anything after a third dash stays in the day part, where the
    // length or digit test refuses it.
    m = std::string_view(text).substr(a + 1, b - a - 1);
    d = std::string_view(text).substr(b + 1);
    if (y.size() != 4 || m.size() > 2 || d.size() > 2) return false;
  }
  if (!IsDigits(y) || !IsDigits(m) || !IsDigits(d)) return false;
  // Each part is now one to four digits, so the conversions below can neither fail nor overflow
  // and their results need no test.
  unsigned year = 0, month = 0, day = 0;
  std::from_chars(y.data(), y.data() + y.size(), year);
  std::from_chars(m.data(), m.data() + m.size(), month);
  std::from_chars(d.data(), d.data() + d.size(), day);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets its extra day from the leap rule: 2000 and 2024 have a 29th, 1900 does not. The
  // date is written after this last test, so a refused text leaves the caller's value as it was.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  *date = DbfDate{year, month, day};
  return true;
}

// A logical as users write it: true/false, yes/no, t/f, y/n, 1/0, any case.
bool ParseLogical(const std::string& text, int32_t* flag) {
  std::string s;
  // std::tolower is defined for unsigned char values and EOF, so a byte from 0x80 up must be cast
  // before it is passed.
  for (char c : text) s += char(std::tolower(static_cast<unsigned char>(c)));
  if (s == "true" || s == "t" || s == "y" || s == "yes" || s == "1") {
    *flag = 1;
  } else if (s == "false" || s == "f" || s == "n" || s == "no" || s == "0") {
    *flag = 0;
  } else {
    return false;
  }
  return true;
}

// Whether `text` is a value field f can hold as given. An empty text is the
// field's blank value.
Refusal CheckValue(const FieldInfo& f, const std::string& text) {
  // C and M texts are handed to the library as C strings, which end at the first NUL. The other
  // types need no such test: their parsers refuse a NUL as a stray character.
  if (text.find('\0') != std::string::npos && (f.type == 'C' || f.type == 'M')) return Refusal::kNul;
  if (text.empty()) return Refusal::kNone;
  double d;
  DbfDate date;
  int32_t flag;
  switch (f.type) {
    case 'N': return ParseNumber(text, &d) ? Refusal::kNone : Refusal::kKind;
    case 'D': return ParseDate(text, &date) ? Refusal::kNone : Refusal::kKind;
    case 'L': return ParseLogical(text, &flag) ? Refusal::kNone : Refusal::kKind;
    case 'M':
      if (text.size() > kMaxMemoText) return Refusal::kMemoTooLong;
      if (text.find("\x1A\x1A") != std::string::npos) return Refusal::kMemoEndMark;
      return Refusal::kNone;
    // A C value is accepted here whatever its length. If it does not fit, the refusal comes as a
    // result code from PutValue, which PutAll reports.
    default: return Refusal::kNone;
  }
}

std::string Describe(Refusal why, const FieldInfo& f, const std::string& value) {
  // Values over 60 bytes are cut to 57 and three dots, so that a long cell does not flood the
  // message. The cut text is used where the value itself is quoted; the memo message gives the
  // real size.
  std::string shown = value.size() > 60 ? value.substr(0, 57) + "..." : value;
  switch (why) {
    case Refusal::kNul:
      return "field " + f.name + ": the value holds a NUL byte, which the field cannot keep";
    case Refusal::kMemoTooLong:
      return "field " + f.name + ": the text is " + std::to_string(value.size()) + " bytes; a memo text can be at most " +
             std::to_string(kMaxMemoText) + " bytes to be read back whole";
    case Refusal::kMemoEndMark:
      return "field " + f.name + ": the text holds the memo end mark (two 0x1A bytes) and would be read back cut there";
    default: {
      const char* want = f.type == 'N'   ? "a number"
                         : f.type == 'D' ? "a calendar date as YYYY-MM-DD or YYYYMMDD (years 1 to 9999)"
                         : f.type == 'L' ? "true or false"
                                         : "a value of another kind";
      return "field " + f.name + ": " + Shown(shown) + " is not " + want;
    }
  }
}

// Overload for a code from the library. TV_ETYPE is sent to the other Describe, so a value of the
// wrong kind is worded the same whichever step refused it.
std::string Describe(uint8_t code, const FieldInfo& f, const std::string& value) {
  if (code == TV_ETYPE) return Describe(Refusal::kKind, f, value);
  return "field " + f.name + ": " + Shown(value) + ": " + Explain(code);
}

// Puts a text value into field f of the buffer, converting by the field's
// type; the value must have passed Check. Memo texts are not written here.
uint8_t PutValue(Table& t, const FieldInfo& f, const std::string& text) {
  // An empty text becomes the type's blank value: 0 for N, the blank date for D, false for L. The
  // parse tests repeat CheckValue's, so a value that skipped it is still refused rather than
  // stored as something else.
  switch (f.type) {
    case 'C':
      return DBFFLDNPutCharacter(t.get(), f.number, text.c_str());
    case 'N': {
      double d = 0;
      if (!text.empty() && !ParseNumber(text, &d)) return TV_ETYPE;
      return DBFFLDNPutNumeric(t.get(), f.number, &d);
    }
    case 'D': {
      DbfDate d{1900, 1, 1};  // an empty value: the blank date
      if (!text.empty() && !ParseDate(text, &d)) return TV_ETYPE;
      return DBFFLDNPutDate(t.get(), f.number, &d);
    }
    case 'L': {
      int32_t flag = 0;
      if (!text.empty() && !ParseLogical(text, &flag)) return TV_ETYPE;
      return DBFFLDNPutLogical(t.get(), f.number, &flag);
    }
    case 'M':
      // Answers success so that PutAll can pass over memo fields; WriteMemos stores their text
      // later. Their one test before that is CheckValue.
      return TV_OK;
    default:
      return TV_ETYPE;
  }
}

std::string MemoText(const std::string& value) {
  // A leading @ names a file whose bytes become the text. ParseAssignments applies this for append
  // and set; import does not come through here, so a CSV cell starting with @ is stored as
  // written.
  if (!value.empty() && value[0] == '@') {
    std::ifstream in(value.substr(1), std::ios::binary);
    if (!in) Fail("cannot read " + value.substr(1));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  return value;
}

using Assignment = std::pair<const FieldInfo*, std::string>;

std::vector<Assignment> ParseAssignments(Table& t, const std::vector<std::string>& items) {
  std::vector<Assignment> out;
  for (const std::string& item : items) {
    // Splits at the first equals sign, so the value may hold more of them: NOTE=a=b gives the
    // field NOTE the text a=b.
    size_t eq = item.find('=');
    if (eq == std::string::npos) Fail("expected FIELD=VALUE, got \"" + item + "\"");
    // The pair keeps a pointer to this field, so the table must outlive the assignments. Items
    // stay in the order given, and a field named twice is kept twice.
    const FieldInfo& f = t.Field(item.substr(0, eq));
    std::string value = item.substr(eq + 1);
    if (f.type == 'M') value = MemoText(value);
    out.emplace_back(&f, value);
  }
  return out;
}

// Puts every value into the record buffer; on the first refusal the buffer is
// restored and the reason reported. Memo texts are checked, not yet written.
void PutAll(Table& t, const std::vector<Assignment>& values, const std::string& where) {
  for (const auto& [f, value] : values) {
    // Runs before PutValue because some refusals show up nowhere else: PutValue answers success
    // for a memo whatever its text, and a C string would silently end at a NUL.
    if (Refusal why = CheckValue(*f, value); why != Refusal::kNone) {
      DBFRECRefresh(t.get());
      Fail(t.path() + ": " + where + ": " + Describe(why, *f, value));
    }
    uint8_t code = PutValue(t, *f, value);
    if (code != TV_OK) {
      DBFRECRefresh(t.get());
      Fail(t.path() + ": " + where + ": " + Describe(code, *f, value));
    }
  }
}

// Stores the memo texts of the current record. The callers run PutAll first, so each text has
// passed CheckValue and its c_str() carries the whole of it, and they call DBFRECWrite afterwards
// to write the record itself.
void WriteMemos(Table& t, const std::vector<Assignment>& values, const std::string& where) {
  for (const auto& [f, value] : values) {
    if (f->type != 'M') continue;
    uint8_t code = value.empty() ? DBFMEMNDelete(t.get(), f->number) : DBFMEMNWrite(t.get(), f->number, value.c_str());
    // Blanking a memo that has no text answers TV_ENOMEMO. The field is then already as asked, so
    // that is not a failure; the same code for a text being written still is.
    if (code != TV_OK && !(value.empty() && code == TV_ENOMEMO)) {
      DBFRECRefresh(t.get());
      Fail(t.path() + ": " + where + ": field " + f->name + ": " + Explain(code));
    }
  }
}

uint32_t ParseRecno(const std::string& s) {
  uint32_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number from 1 to 4294967295. A sign, trailing characters as in "12x",
  // an overflow and 0 are all refused, since records count from 1.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n == 0) Fail("not a record number: " + s);
  return n;
}

// ---- info -----------------------------------------------------------------

int Info(const std::string& path) {
  Table t(path);
  DbfTableInfo info;
  Check(DBFInfo(t.get(), &info), path);
  uint32_t count = t.count(), deleted = 0;
  // The number of deleted records is found by visiting the records one by one, so the time info
  // takes grows with the table.
  for (uint32_t r = 1; r <= count; ++r) {
    if (DBFRECGo(t.get(), r) != TV_OK) break;
    if (DBFRECDeleted(t.get()) == TV_DELETED) ++deleted;
  }
  std::printf("table:          %s\n", path.c_str());
  std::printf("version:        0x%02X (%s)\n", info.version, info.version == 0x83 ? "dBASE III with memo" : "dBASE III");
  std::printf("last update:    %04u-%02u-%02u\n", info.update_year, info.update_month, info.update_day);
  std::printf("records:        %u (%u live, %u deleted)\n", count, count - deleted, deleted);
  std::printf("header length:  %u\n", unsigned(info.header_length));
  std::printf("record length:  %u\n", unsigned(info.record_length));
  std::printf("fields:         %zu\n", t.fields().size());
  std::printf("  %-3s %-10s %-4s %5s %3s\n", "#", "name", "type", "width", "dec");
  for (const FieldInfo& f : t.fields()) {
    std::printf("  %-3u %-10s %-4c %5u %3u\n", f.number, f.name.c_str(), f.type, f.width, f.decimals);
  }
  // A kind of 0 stands for no memo file, and the memo lines are then left out.
  if (info.memo_kind != 0) {
    std::printf("memo file:      %s\n", info.memo_path);
    std::printf("memo kind:      %s, %u-byte blocks, next free block %u\n", info.memo_kind == 4 ? "dBASE IV" : "dBASE III",
                info.memo_block_size, info.memo_next_free);
  }
  return 0;
}

// ---- list -----------------------------------------------------------------

struct ListOptions {
  // At most one of csv and json may be set; main's option group sees to that. List tests csv first
  // for the heading but json first for the rows, so with both set the two would not belong
  // together.
  bool csv = false, json = false, deleted = false;
  std::string fields, where;
};

// True when the current record's field holds the value, compared by type.
// The value has passed CheckValue for the field.
bool Matches(Table& t, const FieldInfo& f, const std::string& want) {
  Value v = ReadValue(t, f);
  // Compares the stored number and not its printed form, so 1.5, 1.50 and +1.5 find the same
  // records. An empty value stands for 0, as it does in PutValue.
  if (f.type == 'N') {
    double a = 0, b = 0;
    if (!want.empty()) ParseNumber(want, &b);
    DBFFLDNGetNumeric(t.get(), f.number, &a);
    return a == b;
  }
  if (f.type == 'L') {
    int32_t truth = 0;
    if (!want.empty()) ParseLogical(want, &truth);
    // The text can be dereferenced without a test: for an L field ReadValue either sets it or
    // fails.
    return (*v.text == "true") == (truth != 0);
  }
  if (f.type == 'D' && !want.empty()) {
    DbfDate d{};
    // The wanted date is parsed and printed again so that its spelling does not matter: 1999-3-5
    // and 19990305 both become 1999-03-05.
    ParseDate(want, &d);
    return v.text.value_or("") == DateText(d);
  }
  // C and M fields are compared byte for byte, case included. An empty value also arrives here for
  // a date, and it matches a blank one because that has no text.
  return v.text.value_or("") == want;
}

// Settles the columns and the condition first, so a wrong field name or value stops the command
// before a line is printed. Then it prints the heading and walks the records once, writing each
// match as it is found.
int List(const std::string& path, const ListOptions& o) {
  Table t(path);
  std::vector<const FieldInfo*> shown;
  if (o.fields.empty()) {
    for (const FieldInfo& f : t.fields()) shown.push_back(&f);
  } else {
    std::stringstream s(o.fields);
    // The order and any repetition in --fields are kept, so a field named twice is shown twice.
    for (std::string name; std::getline(s, name, ',');) shown.push_back(&t.Field(name));
  }
  const FieldInfo* where_field = nullptr;
  std::string where_value;
  if (!o.where.empty()) {
    size_t eq = o.where.find('=');
    if (eq == std::string::npos) Fail("--where takes FIELD=VALUE");
    where_field = &t.Field(o.where.substr(0, eq));
    where_value = o.where.substr(eq + 1);
    // A value that is not of the field's kind would match by accident.
    if (where_field->type != 'C' && where_field->type != 'M') {
      if (Refusal why = CheckValue(*where_field, where_value); why != Refusal::kNone) {
        Fail("--where: " + Describe(why, *where_field, where_value));
      }
    }
  }
  const uint32_t count = t.count();
  uint32_t first = 1;
  // The library's search finds the first live match; the scan goes on from it.
  if (where_field && !o.deleted && where_field->type == 'C') {
    uint8_t code = DBFRECNLocateCharacter(t.get(), where_field->number, where_value.c_str());
    // No match: starting past the last record makes the loop do nothing, while the heading is
    // still printed.
    if (code != TV_OK) first = count + 1;
    else DBFRECNumber(t.get(), &first);
  }
  std::vector<size_t> widths;
  for (const FieldInfo* f : shown) {
    // Dates print as ten characters and truth values as at most five ("false"). Memo texts have no
    // fixed length and get 40 columns. The next line widens a column whose name is longer.
    size_t w = f->type == 'D' ? 10 : f->type == 'L' ? 5 : f->type == 'M' ? 40 : f->width;
    widths.push_back(std::max(w, f->name.size()));
  }
  std::string line;
  if (o.csv) {
    for (size_t i = 0; i < shown.size(); ++i) line += (i ? "," : "") + CsvCell(shown[i]->name);
    std::printf("%s\r\n", line.c_str());
  } else if (!o.json) {
    if (o.deleted) line = "  ";
    for (size_t i = 0; i < shown.size(); ++i) {
      std::string name = shown[i]->name;
      std::string pad(widths[i] - std::min(widths[i], name.size()), ' ');
      line += (i ? " " : "") + (shown[i]->type == 'N' ? pad + name : name + pad);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  Progress progress("listing", count);
  for (uint32_t r = first; r <= count; ++r) {
    progress.Update(r);
    Check(DBFRECGo(t.get(), r), path + ": record " + std::to_string(r));
    bool is_deleted = DBFRECDeleted(t.get()) == TV_DELETED;
    // Deleted records are passed over before Matches reads their fields.
    if (is_deleted && !o.deleted) continue;
    if (where_field && !Matches(t, *where_field, where_value)) continue;
    line.clear();
    if (o.json) {
      line = "{";
      // The text after "_deleted" ends in a comma because the fields follow directly; their own
      // loop puts a comma before each field but the first.
      if (o.deleted) line += "\"_recno\":" + std::to_string(r) + ",\"_deleted\":" + (is_deleted ? "true," : "false,");
      for (size_t i = 0; i < shown.size(); ++i) {
        Value v = ReadValue(t, *shown[i]);
        line += (i ? "," : "") + JsonString(shown[i]->name) + ":";
        line += !v.text ? "null" : v.quoted ? JsonString(*v.text) : *v.text;
      }
      line += "}";
      std::printf("%s\n", line.c_str());
    } else if (o.csv) {
      for (size_t i = 0; i < shown.size(); ++i) line += (i ? "," : "") + CsvCell(ReadValue(t, *shown[i]).text.value_or(""));
      std::printf("%s\r\n", line.c_str());
    } else {
      if (o.deleted) line = is_deleted ? "* " : "  ";
      for (size_t i = 0; i < shown.size(); ++i) {
        std::string cell = ReadValue(t, *shown[i]).text.value_or("");
        // Line ends and tabs inside a value become blanks, so that a record stays on one line and
        // the columns stay in place.
        for (char& c : cell) {
          if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        }
        // The three dots count towards the width: a memo text of 50 bytes in a 40-column cell
        // keeps its first 37.
        if (cell.size() > widths[i]) cell = cell.substr(0, widths[i] - 3) + "...";
        bool right = shown[i]->type == 'N';
        // The min keeps the unsigned subtraction from wrapping when a cell is as wide as its
        // column or wider. Numbers get the padding in front, the rest behind.
        std::string pad(widths[i] - std::min(widths[i], cell.size()), ' ');
        line += (i ? " " : "") + (right ? pad + cell : cell + pad);
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::printf("%s\n", line.c_str());
    }
  }
  return 0;
}

// ---- create, append, set, delete, recall, pack, dump -------------------------

int Create(const std::string& path, const std::vector<std::string>& specs) {
  // Parses all the specifications first, then tests them against the limits, and calls DBFCreate
  // last, so a bad field at the end of the list is found while nothing has been touched.
  std::vector<FieldSpec> fields;
  for (const std::string& s : specs) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    // PRICE:N:10:2 splits into PRICE, N, 10 and 2, so the width is part 2 and the decimals part 3.
    for (std::string p; std::getline(in, p, ':');) parts.push_back(p);
    if (parts.size() < 2 || parts[1].size() != 1 || parts[0].empty() || parts[0].size() > 10) {
      Fail("bad field \"" + s + "\": expected NAME:TYPE[:WIDTH[:DECIMALS]] with a name of 1 to 10 characters");
    }
    // The zero fill matters: memcpy copies the name without a NUL, and the bytes after it have to
    // be zero already.
    FieldSpec f{};
    std::memcpy(f.name, parts[0].data(), parts[0].size());
    f.type = char(std::toupper(static_cast<unsigned char>(parts[1][0])));
    auto number = [&](size_t i) -> uint8_t {
      if (parts.size() <= i) return 0;
      unsigned v = 0;
      auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
      // The width is kept in one byte, so larger numbers must be stopped here: 300 would turn into
      // 44 in the cast.
      if (r.ec != std::errc() || v > 255) Fail("bad field \"" + s + "\": " + parts[i] + " is not a width");
      return uint8_t(v);
    };
    f.length = number(2);
    f.decimals = number(3);
    if ((f.type == 'C' || f.type == 'N') && parts.size() < 3) Fail("bad field \"" + s + "\": C and N fields need a width");
    fields.push_back(f);
  }
  if (fields.empty()) Fail("a table needs at least one field");
  // Every rule the library applies, checked first: a refused creation must
  // leave whatever files are there as they were.
  constexpr size_t kMaxFields = 2046;
  // The record length in a dBASE header is a 16-bit number and includes one byte for the deletion
  // mark, which leaves 65534 for the fields.
  constexpr uint32_t kMaxRecord = 65534;
  if (fields.size() > kMaxFields) {
    Fail("a table holds at most " + std::to_string(kMaxFields) + " fields, not " + std::to_string(fields.size()));
  }
  uint32_t total = 0;
  bool memo = false;
  for (const FieldSpec& f : fields) {
    const std::string name(f.name, ::strnlen(f.name, sizeof f.name));
    switch (f.type) {
      case 'C':
        if (f.length < 1 || f.length > 250) {
          Fail("field " + name + ": a C field is 1 to 250 characters wide, not " + std::to_string(f.length) +
               " (wider ones, up to 254, are read but not created)");
        }
        break;
      case 'N':
        if (f.length < 1 || f.length > 20) {
          Fail("field " + name + ": an N field is 1 to 20 characters wide, not " + std::to_string(f.length));
        }
        // One column goes to the decimal point: 2 decimals need a width of 3 or more, so N:3:2
        // passes and N:2:2 is refused.
        if (f.decimals + 1 > f.length) {
          Fail("field " + name + ": " + std::to_string(f.decimals) + " decimals need a width of at least " +
               std::to_string(f.decimals + 1));
        }
        break;
      case 'D': case 'L': case 'M':
        break;
      default:
        Fail("field " + name + ": type " + Shown(std::string(1, f.type)) + " is not one of C, N, D, L, M");
    }
    // D, L and M have fixed sizes whatever width was given. NAME:C:20 PRICE:N:10:2 BORN:D PAID:L
    // NOTES:M adds up to 20 + 10 + 8 + 1 + 10 = 49.
    total += f.type == 'D' ? 8 : f.type == 'L' ? 1 : f.type == 'M' ? 10 : f.length;
    memo = memo || f.type == 'M';
  }
  if (total > kMaxRecord) {
    Fail("the fields add up to " + std::to_string(total) + " bytes; a record holds at most " +
         std::to_string(kMaxRecord));
  }
  if (memo) {
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is the base
    // name. For people.dbt the dot is at 6 and 10 - 6 = 4, a dot and three letters, which are then
    // compared in any case.
    std::string base = path.substr(path.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && base.size() - dot == 4 && std::tolower(static_cast<unsigned char>(base[dot + 1])) == 'd' &&
        std::tolower(static_cast<unsigned char>(base[dot + 2])) == 'b' &&
        std::tolower(static_cast<unsigned char>(base[dot + 3])) == 't') {
      Fail(path + ": a table with memo fields cannot be named like its own memo file (.DBT)");
    }
  }
  DbfTable* t = nullptr;
  uint8_t code = DBFCreate(&t, path.c_str(), uint32_t(fields.size()), fields.data());
  if (code != TV_OK) {
    // The handle is closed before Check because Check throws and no Table owns it here.
    DBFClose(t);
    Check(code, path);
  }
  // Closing can fail too, and the creation counts as done only when it succeeds.
  Check(DBFClose(t), path);
  return 0;
}

// Tries the values on the buffer, appends the record, puts the values again under its number, then
// writes the memo texts and last the record. Import repeats the same steps for each row, so a
// change in the order belongs in both.
int Append(const std::string& path, const std::vector<std::string>& items) {
  Table t(path);
  auto values = ParseAssignments(t, items);
  // A dry run on the record buffer: a value the table refuses stops here,
  // before anything is appended.
  ClearRecord(t.get());
  PutAll(t, values, "new record");
  uint32_t recno = 0;
  Check(DBFRECAppend(t.get(), &recno), path + ": append");
  PutAll(t, values, "record " + std::to_string(recno));
  WriteMemos(t, values, "record " + std::to_string(recno));
  Check(DBFRECWrite(t.get(), recno), path + ": record " + std::to_string(recno));
  // Closed before the number is printed, so a script that reads a number from standard output
  // knows the table was closed without an error.
  t.Close();
  std::printf("%u\n", recno);
  return 0;
}

int Set(const std::string& path, const std::string& recno_text, const std::vector<std::string>& items) {
  Table t(path);
  uint32_t recno = ParseRecno(recno_text);
  auto values = ParseAssignments(t, items);
  // Moves to the record before anything is put into the buffer, so fields that are not named keep
  // their values when it is written back.
  Check(DBFRECGo(t.get(), recno), path + ": record " + recno_text);
  PutAll(t, values, "record " + recno_text);
  WriteMemos(t, values, "record " + recno_text);
  Check(DBFRECWrite(t.get(), recno), path + ": record " + recno_text);
  t.Close();
  return 0;
}

int DeleteOrRecall(const std::string& path, const std::vector<std::string>& recnos, bool recall) {
  Table t(path);
  std::vector<uint32_t> numbers;
  for (const std::string& s : recnos) {
    numbers.push_back(ParseRecno(s));
    // All the numbers are tested before the first mark is changed, so a wrong one at the end of
    // the list does not leave the earlier records half done.
    if (numbers.back() > t.count()) Fail(path + ": record " + s + ": " + Explain(TV_ERECNO));
  }
  for (uint32_t n : numbers) {
    uint8_t code = recall ? DBFRECRecall(t.get(), n) : DBFRECDelete(t.get(), n);
    if (recall && code == TV_NOTDELETED) continue;  // nothing to recall
    Check(code, path + ": record " + std::to_string(n));
  }
  t.Close();
  return 0;
}

// What a first byte usually means, for a file that is no table we read.
std::string VersionMeaning(unsigned char v) {
  // ProveTable asks this after ruling out 0x03 and 0x83, which is why those two have no case.
  switch (v) {
    case 0x02: return "a FoxBASE table";
    case 0x04: case 0x8B: case 0x7B: return "a dBASE IV table";
    case 0x05: return "a dBASE 5 table";
    case 0x30: case 0x31: case 0x32: return "a Visual FoxPro table";
    case 0x43: case 0x63: case 0xCB: return "a dBASE IV table with an SQL table";
    case 0xB3: return "a table with Flagship memo fields";
    case 0xF5: return "a FoxPro table with memo fields";
    case 0xFB: return "a FoxBASE table with memo fields";
    default: return "not a table at all, perhaps a memo file";
  }
}

// Fails unless `path` holds a dBASE III table: version byte 0x03 or 0x83 and
// a header of at least one field that ends within the file.
void ProveTable(const std::string& path) {
  if (std::string why = Unusable(path, true); !why.empty()) Fail(path + ": " + why);
  std::ifstream in(path, std::ios::binary);
  // The zero fill gives an empty file a version byte of 0x00 to report instead of an undefined
  // one.
  unsigned char head[32] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  in.seekg(0, std::ios::end);
  // A file of fewer than 32 bytes leaves the stream in a failed state after the read, and tellg
  // then gives -1. That falls under the size < 32 test below, so such a file is refused.
  const auto size = static_cast<long long>(in.tellg());
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", head[0]);
  if (head[0] != 0x03 && head[0] != 0x83) {
    Fail(path + ": not a dBASE III table (version byte " + byte + ": " + VersionMeaning(head[0]) +
         "); nothing was changed");
  }
  // The header length is stored low byte first in bytes 8 and 9. The smallest useful one is 65: 32
  // bytes of table header, 32 for one field and one end mark. Bytes 0x61 0x00 give 97, a header of
  // two fields.
  const unsigned header_length = unsigned(head[8] | head[9] << 8);
  if (size < 32 || header_length < 65 || header_length > size) {
    Fail(path + ": not a dBASE III table (its header length " + std::to_string(header_length) +
         " describes no field within the file); nothing was changed");
  }
}

// Temporary files of ours beside the table that an interrupted pack or
// create left behind (".NAME.XXXXXX").
std::vector<std::string> Leftovers(const std::string& path) {
  // For data/people.dbf the directory is "data/" and the prefix ".people.dbf.", so a name like
  // .people.dbf.a1B2c3 is reported. The directory keeps its slash so that the two can simply be
  // joined.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  std::vector<std::string> found;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  // A directory that cannot be listed gives an empty result: these names feed a note and do not
  // decide whether the pack succeeded.
  if (!d) return found;
  while (struct dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      found.push_back((slash == std::string::npos ? "" : dir) + name);
    }
  }
  return found;
}

// Works on the path and not on a Table, since DBFPack takes a file name. ProveTable therefore does
// the checks that opening a Table would otherwise make, before the library touches the file.
int Pack(const std::string& path) {
  ProveTable(path);
  bool tty = ::isatty(2);
  if (tty) std::fprintf(stderr, "packing %s ...", path.c_str());
  uint8_t code = DBFPack(path.c_str());
  // "packing " and " ..." add 12 columns to the path, so path size plus 16 blanks cover the line.
  // This comes before Check so that an error message starts on a cleared line.
  if (tty) std::fprintf(stderr, "\r%*s\r", int(path.size()) + 16, "");
  Check(code, path);
  // Not removed here: another program may be packing this table right now.
  for (const std::string& left : Leftovers(path)) {
    std::fprintf(stderr, "talvoro: note: %s was left by an interrupted pack or create of this table; "
                 "remove it when no other program is packing it\n", left.c_str());
  }
  return 0;
}

int Dump(const std::string& path, const std::string& out) {
  Table t(path);
  // DBFDump takes a file name and not a stream, so standard output is given by its device path.
  std::string target = out.empty() ? "/dev/stdout" : out;
  uint8_t code = DBFDump(t.get(), target.c_str());
  // 16: the last record's last field is a memo without text; the listing is whole.
  if (code != TV_OK && code != TV_ENOMEMO) Check(code, path);
  return 0;
}

// ---- import ---------------------------------------------------------------

// Reads RFC 4180 records: quoted cells may hold commas, quotes and line ends.
bool NextCsvRecord(std::istream& in, std::vector<std::string>* cells) {
  cells->clear();
  std::string cell;
  // in_quotes is true between the quotes; quoted stays true until the cell ends, so a cell already
  // opened by a quote is not opened again. For a,"b ""c""",d the cells are a, then b "c", then d.
  bool quoted = false, any = false, in_quotes = false;
  char c;
  while (in.get(c)) {
    any = true;
    if (in_quotes) {
      if (c == '"') {
        // Two quotes in a row inside a quoted cell stand for one; a single quote ends the quoted
        // part.
        if (in.peek() == '"') {
          in.get(c);
          cell += '"';
        } else {
          in_quotes = false;
        }
      } else {
        cell += c;
      }
    } else if (c == '"' && cell.empty() && !quoted) {
      in_quotes = quoted = true;
    } else if (c == ',') {
      cells->push_back(cell);
      cell.clear();
      quoted = false;
    } else if (c == '\r' && in.peek() == '\n') {
      // The CR of a CR LF pair is dropped and the LF ends the record on the next turn. Inside
      // quotes this branch is not reached, so line ends there are kept as they are.
      continue;
    } else if (c == '\n' || c == '\r') {  // LF, CR LF or a lone CR ends a record
      cells->push_back(cell);
      return true;
    } else {
      cell += c;
    }
  }
  // Tells the end of the file from a last record without a line end: the first returns false, the
  // second still yields its cells.
  if (!any) return false;
  cells->push_back(cell);
  return true;
}

// A CSV file read as records, from the start as often as needed; a UTF-8
// byte order mark before the header row is skipped.
class CsvFile {
 public:
  // Checks the path but does not open it; Rewind does that, so Rewind must run before the first
  // Next.
  explicit CsvFile(std::string path) : path_(std::move(path)) {
    if (std::string why = Unusable(path_, false); !why.empty()) {
      Fail(path_ + ": " + why + (why.find("regular") != std::string::npos ? " (a CSV file is read twice)" : ""));
    }
  }
  // Back to the header row.
  void Rewind() {
    in_.close();
    // The first pass ends with the stream's end and failure flags set, and they are cleared for
    // the second.
    in_.clear();
    in_.open(path_, std::ios::binary);
    if (!in_) Fail("cannot read " + path_);
    char bom[3] = {};
    in_.read(bom, 3);
    // If the first three bytes are the mark, reading goes on after them. Otherwise it returns to
    // the start, clearing the flags first because a file shorter than three bytes has made the
    // read fail.
    if (!(in_.gcount() == 3 && std::memcmp(bom, "\xEF\xBB\xBF", 3) == 0)) {
      in_.clear();
      in_.seekg(0);
    }
  }
  bool Next(std::vector<std::string>* cells) { return NextCsvRecord(in_, cells); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::ifstream in_;
};

// Appends every row of the CSV file, or none: a first pass checks each row
// on the record buffer, a second appends them. Only one row is held at a
// time, so memory stays flat whatever the file's size.
int Import(const std::string& path, const std::string& csv_path) {
  CsvFile csv(csv_path);
  Table t(path);
  std::vector<std::string> header;
  std::vector<const FieldInfo*> columns;
  std::vector<std::string> cells;
  std::vector<Assignment> row;
  // Reads the header, then calls `each(row, line)` for every data row.
  auto pass = [&](auto&& each) {
    csv.Rewind();
    if (!csv.Next(&header)) Fail(csv_path + ": no header row");
    columns.clear();
    // Looked up in each pass, so an unknown column stops the import in the first one, when nothing
    // has been appended.
    for (const std::string& name : header) columns.push_back(&t.Field(name));
    // Counts records from 2, the header being 1. A quoted cell may span several lines, so this can
    // be lower than the line number an editor shows.
    for (size_t line = 2; csv.Next(&cells); ++line) {
      // A blank line arrives as one empty cell. It is skipped but still counted, and this also
      // holds for a file with a single column.
      if (cells.size() == 1 && cells[0].empty()) continue;
      if (cells.size() != columns.size()) {
        Fail(csv_path + ": row " + std::to_string(line) + " has " + std::to_string(cells.size()) +
             " cells, the header " + std::to_string(columns.size()));
      }
      row.clear();
      // The cells can be moved out because Next clears the vector before filling it again.
      for (size_t i = 0; i < cells.size(); ++i) row.emplace_back(columns[i], std::move(cells[i]));
      each(row, line);
    }
  };
  size_t rows = 0;
  pass([&](const std::vector<Assignment>& r, size_t line) {
    // Blanks the buffer so that a row is tested on its own and not on top of the previous row's
    // values. This pass does not append or call WriteMemos.
    ClearRecord(t.get());
    PutAll(t, r, csv_path + " row " + std::to_string(line));
    ++rows;
  });
  Progress progress("importing", rows);
  size_t done = 0;
  pass([&](const std::vector<Assignment>& r, size_t) {
    // Rows beyond those counted in the first pass have not been checked, so the import stops
    // before appending one.
    if (done == rows) Fail(csv_path + ": the file grew while it was imported; the first " + std::to_string(rows) +
                           " rows were appended");
    progress.Update(++done);
    uint32_t recno = 0;
    Check(DBFRECAppend(t.get(), &recno), path + ": append");
    PutAll(t, r, "record " + std::to_string(recno));
    WriteMemos(t, r, "record " + std::to_string(recno));
    Check(DBFRECWrite(t.get(), recno), path + ": record " + std::to_string(recno));
  });
  t.Close();
  // Goes to standard error, as the progress bar does, and after Close, so the count is not
  // reported for a table that failed to close.
  std::fprintf(stderr, "%zu records imported\n", done);
  return 0;
}

// ---- profile --------------------------------------------------------------

// The whole content of a profile as the library holds it, for telling
// whether an edit reached the file.
std::string ModelText(PrfFile* p) {
  // The text is compared with another from this same function and not shown to a user, so its form
  // is free as long as names, values, comments and active marks all go in. Applications are
  // counted from 1, topics from 0.
  std::string out;
  uint32_t apps = 0;
  PRFAPPCount(p, &apps);
  for (uint32_t i = 1; i <= apps; ++i) {
    PrfApp a;
    if (PRFAPPNLocate(p, i, &a) != TV_OK) continue;
    out += std::string(a.active ? "[" : ";[") + a.name + "]" + a.comment + "\n";
    for (uint32_t k = 0; k < a.topic_count; ++k) {
      const PrfTopic& tp = a.topics[k];
      out += std::string(tp.active ? " " : " ;") + tp.name + "=" + tp.value + "//" + tp.comment + "\n";
    }
  }
  return out;
}

class Profile {
 public:
  // A profile opened only to be read is released without being written back.
  Profile(std::string path, bool read_only) : path_(std::move(path)) {
    struct stat st;
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) Fail(path_ + ": " + Unusable(path_, false));
    // A missing file is an error for list and get. The editing actions go on to PRFOpen with it.
    if (read_only && !exists) Fail(path_ + ": " + Unusable(path_, false));
    uint8_t code = PRFOpen(&p_, path_.c_str());
    if (code != TV_OK) {
      // The destructor does not run when the constructor throws, so the handle is given back here.
      PRFDiscard(p_);
      p_ = nullptr;
      Fail(path_ + ": cannot be read whole (" + Explain(code) + "); it was left unchanged");
    }
  }
  ~Profile() {
    if (p_) PRFDiscard(p_);
  }
  PrfFile* get() { return p_; }
  // Writes the profile back and proves the file now holds it: the library
  // leaves a file it may not write as it was and still answers 0.
  void Save() {
    // Taken before PRFClose because the handle cannot be used after it. Save is therefore the last
    // step of an edit: get() returns null from then on.
    const std::string want = ModelText(p_);
    uint8_t code = PRFClose(p_);
    p_ = nullptr;
    Check(code, path_);
    PrfFile* again = nullptr;
    std::string have;
    if (PRFOpen(&again, path_.c_str()) == TV_OK) have = ModelText(again);
    PRFDiscard(again);
    // A file that cannot be opened again leaves have empty, so it too counts as not holding a
    // change that left any content. The access test below then only chooses which reason to print.
    if (have != want) {
      Fail(path_ + ": the change did not reach the file (" +
           (::access(path_.c_str(), W_OK) != 0 ? std::string("permission denied") : "it was changed meanwhile") +
           ")");
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  PrfFile* p_ = nullptr;
};

int ProfileCommand(const std::string& path, const std::string& action, const std::vector<std::string>& args) {
  auto need = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) Fail("profile " + action + ": wrong number of arguments (see --help)");
  };
  if (action == "list") {
    need(0, 0);
    Profile p(path, true);
    uint32_t apps = 0;
    PRFAPPCount(p.get(), &apps);
    for (uint32_t i = 1; i <= apps; ++i) {
      PrfApp a;
      PRFAPPNLocate(p.get(), i, &a);
      std::printf("%s[%s]%s%s\n", a.active ? "" : ";", a.name, a.comment[0] ? " // " : "", a.comment);
      for (uint32_t k = 0; k < a.topic_count; ++k) {
        const PrfTopic& tp = a.topics[k];
        std::printf("  %s%s=%s%s%s\n", tp.active ? "" : ";", tp.name, tp.value, tp.comment[0] ? " // " : "", tp.comment);
      }
    }
    return 0;
  }
  // Everything but list and get is opened for editing. An edit that fails before Save ends in the
  // destructor, which discards it.
  Profile p(path, action == "get");
  if (action == "get") {
    need(2, 2);
    char value[TV_VALUE_SIZE];
    Check(PRFTOPGetValue(p.get(), args[0].c_str(), args[1].c_str(), value), path + ": [" + args[0] + "] " + args[1]);
    std::printf("%s\n", value);
    return 0;
  }
  if (action == "set") {
    need(3, 3);
    PrfTopic tp{};
    // strcpy below does not look at the size of its target, so this test has to come before both
    // copies.
    if (args[1].size() > 260 || args[2].size() > 261) Fail(path + ": name or value too long");
    uint32_t a = 0, k = 0;
    if (FindTopic(p.get(), args[0].c_str(), args[1].c_str(), &a, &k) == TV_OK) {
      // Starts from the topic as it stands, so its comment and active mark survive and only the
      // value is replaced.
      Check(PRFTOPNLocate(p.get(), args[0].c_str(), k, &tp), path);
    } else {
      tp.active = 1;
      std::strcpy(tp.name, args[1].c_str());
    }
    std::strcpy(tp.value, args[2].c_str());
    uint32_t pos;
    // Asked before PRFTOPReplace, because afterwards there would be no telling whether the
    // application had been there. An existing one keeps its active mark; a new one is made active.
    bool new_app = FindApplication(p.get(), args[0].c_str(), &pos) != TV_OK;
    Check(PRFTOPReplace(p.get(), args[0].c_str(), &tp, 1), path + ": [" + args[0] + "] " + args[1]);
    if (new_app) PRFAPPPutActive(p.get(), args[0].c_str(), 1);
    p.Save();
    return 0;
  }
  if (action == "delete") {
    need(1, 2);
    // One argument means the whole application, two mean a single topic in it. The activate and
    // deactivate actions below choose in the same way.
    Check(args.size() == 1 ? PRFAPPDelete(p.get(), args[0].c_str())
                           : PRFTOPDelete(p.get(), args[0].c_str(), args[1].c_str()),
          path + ": [" + args[0] + "]" + (args.size() > 1 ? " " + args[1] : ""));
    p.Save();
    return 0;
  }
  if (action == "activate" || action == "deactivate") {
    need(1, 2);
    int32_t flag = action == "activate" ? 1 : 0;
    Check(args.size() == 1 ? PRFAPPPutActive(p.get(), args[0].c_str(), flag)
                           : PRFTOPPutActive(p.get(), args[0].c_str(), args[1].c_str(), flag),
          path + ": [" + args[0] + "]" + (args.size() > 1 ? " " + args[1] : ""));
    p.Save();
    return 0;
  }
  Fail("profile: unknown action \"" + action + "\" (list, get, set, delete, activate, deactivate)");
}

// ---- serve and ddl ----------------------------------------------------------

std::string SelfDir() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink does not add a NUL, so the length it returns is used. On failure the path is empty,
  // and the function then returns an empty directory.
  std::string path(self, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.find_last_of('/') + 1);
}

int Serve(const std::string& specific, const std::string& columns) {
  std::string host = SelfDir() + "talvoro-db2host";
  std::vector<std::string> args = {host, "--specific-name", specific};
  if (!columns.empty()) {
    args.push_back("--columns");
    args.push_back(columns);
  }
  // The pointers refer to the strings in args, so args must not change after this loop. execv
  // needs the null pointer that ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(host.c_str(), argv.data());
  // Reached only when execv failed: on success the host program has replaced this process and
  // nothing here runs any more.
  Fail("cannot run " + host);
}

// Opens the table to learn its columns and prints text; no statement is sent to a database. The
// column list is built once and used for both functions, so the wrapper's result matches that of
// the function it calls.
int Ddl(const std::string& path, const std::string& function, const std::string& specific, const std::string& library) {
  Table t(path);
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
  // The section is named after the part of the specific name behind the first dot, so APP.PEOPLE
  // gives [PEOPLE]. For /data/people.dbf the lines read DIRECTORY=/data and DATA=people.dbf.
  size_t dot = spec.find('.');
  std::printf("\n-- in $DB2PATH/FUNCTION/TALVOR.INI:\n-- [%s]\n-- DIRECTORY=%s\n-- DATA=%s\n",
              dot == std::string::npos ? spec.c_str() : spec.substr(dot + 1).c_str(), dir.c_str(), data.c_str());
  return 0;
}

}  // namespace

// Describes the subcommands and lets app.parse run the chosen one: the callbacks are called from
// inside it, so a Failure thrown by a command comes out of parse and is caught below.
int main(int argc, char** argv) {
  CLI::App app{"talvoro: look at and change dBASE tables, memo texts and profiles", "talvoro"};
  app.set_version_flag("--version", kVersion);
  app.require_subcommand(1);
  app.footer("Run 'talvoro COMMAND --help' for the options of a command.");
  int result = 0;
  // Shared by the subcommands, which is possible because exactly one is run per call. The
  // callbacks hold references to these variables, so they must be declared out here and live until
  // parse returns.
  std::string path, out, recno, csv, function, specific, library = "libtalvoro.so", columns, action;
  std::vector<std::string> rest;
  ListOptions lo;

  auto* info = app.add_subcommand("info", "Show a table's header, fields and memo file");
  info->add_option("TABLE", path, "table file")->required();
  info->callback([&] { result = Info(path); });

  auto* list = app.add_subcommand("list", "Print the records (aligned, --csv or --json)");
  list->add_option("TABLE", path, "table file")->required();
  auto* fmt = list->add_option_group("format");
  fmt->add_flag("--csv", lo.csv, "RFC 4180 CSV with a header row of field names");
  fmt->add_flag("--json", lo.json, "JSON lines, one object per record keyed by field name");
  // None or one of the two: with neither flag the listing is aligned.
  fmt->require_option(0, 1);
  list->add_option("--fields", lo.fields, "comma-separated field names to show, in that order");
  list->add_option("--where", lo.where, "only records whose FIELD equals VALUE (FIELD=VALUE)");
  list->add_flag("--deleted", lo.deleted, "include deleted records and show their mark");
  list->callback([&] { result = List(path, lo); });

  auto* dump = app.add_subcommand("dump", "Write the library's own listing of a table");
  dump->add_option("TABLE", path, "table file")->required();
  dump->add_option("-o,--output", out, "listing file (default: standard output)");
  dump->callback([&] { result = Dump(path, out); });

  auto* create = app.add_subcommand("create", "Create a table: NAME:C:20 PRICE:N:10:2 BORN:D PAID:L NOTES:M");
  create->add_option("TABLE", path, "table file to create (replaced if it exists)")->required();
  create->add_option("FIELDS", rest, "NAME:TYPE[:WIDTH[:DECIMALS]] ...")->required();
  create->callback([&] { result = Create(path, rest); });

  auto* append = app.add_subcommand("append", "Append a record, optionally with FIELD=VALUE ...; prints its number");
  append->add_option("TABLE", path, "table file")->required();
  append->add_option("VALUES", rest, "FIELD=VALUE (memo fields: text or @file)");
  append->callback([&] { result = Append(path, rest); });

  auto* set = app.add_subcommand("set", "Change fields of a record: set TABLE RECNO FIELD=VALUE ...");
  set->add_option("TABLE", path, "table file")->required();
  set->add_option("RECNO", recno, "record number, from 1")->required();
  set->add_option("VALUES", rest, "FIELD=VALUE (memo fields: text or @file; empty blanks it)")->required();
  set->callback([&] { result = Set(path, recno, rest); });

  auto* del = app.add_subcommand("delete", "Mark records deleted");
  del->add_option("TABLE", path, "table file")->required();
  del->add_option("RECNO", rest, "record numbers")->required();
  del->callback([&] { result = DeleteOrRecall(path, rest, false); });

  auto* recall = app.add_subcommand("recall", "Clear the deletion mark of records");
  recall->add_option("TABLE", path, "table file")->required();
  recall->add_option("RECNO", rest, "record numbers")->required();
  recall->callback([&] { result = DeleteOrRecall(path, rest, true); });

  auto* pack = app.add_subcommand("pack", "Remove deleted records for good");
  pack->add_option("TABLE", path, "table file")->required();
  pack->callback([&] { result = Pack(path); });

  auto* import = app.add_subcommand("import", "Append the rows of a CSV file whose header names the fields");
  import->add_option("TABLE", path, "table file")->required();
  import->add_option("CSV", csv, "CSV file (RFC 4180)")->required();
  import->callback([&] { result = Import(path, csv); });

  auto* profile = app.add_subcommand(
      "profile",
      "Profiles: list | get APP TOPIC | set APP TOPIC VALUE | delete APP [TOPIC] | activate APP [TOPIC] | "
      "deactivate APP [TOPIC]");
  profile->add_option("FILE", path, "profile file")->required();
  // With the default, naming just the file lists the profile.
  profile->add_option("ACTION", action, "list, get, set, delete, activate or deactivate")->default_val("list");
  profile->add_option("ARGS", rest, "application, topic, value");
  profile->callback([&] { result = ProfileCommand(path, action, rest); });

  auto* serve = app.add_subcommand("serve", "Serve a configured table through the TALVOR table function");
  serve->add_option("--specific-name", specific, "the function's specific name")->required();
  serve->add_option("--columns", columns, "result columns to fetch, e.g. 1,3");
  serve->callback([&] { result = Serve(specific, columns); });

  auto* ddl = app.add_subcommand("ddl", "Print the CREATE FUNCTION statement and configuration for a table");
  ddl->add_option("TABLE", path, "table file")->required();
  ddl->add_option("--name", function, "SQL name of the function")->default_val("TALVOR_TABLE");
  ddl->add_option("--specific", specific, "specific name (default: the function name)");
  ddl->add_option("--library", library, "path of libtalvoro.so as the database sees it");
  ddl->callback([&] { result = Ddl(path, function, specific, library); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Asking for help or the version also arrives as a ParseError; exit prints the matching text
    // and gives the right status for each case.
    return app.exit(e);
  } catch (const Failure& f) {
    // Records already printed may still sit in the buffer of standard output. Flushing first puts
    // them ahead of the message when both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "talvoro: %s\n", f.message.c_str());
    return 1;
  }
  return result;
}
