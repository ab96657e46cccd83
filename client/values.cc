#include "client/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/record_view.h"
#include "common/codepage.h"
#include "common/digits.h"
#include "common/short_copy.h"
#include "client/text.h"

namespace talvoro::client {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

uint8_t MemoText(DbfTable* table, uint32_t field, std::vector<char>* scratch, std::string* text) {
  if (scratch->size() < kMaxMemoText + 2) scratch->resize(kMaxMemoText + 2);
  uint32_t length = 0;
  uint8_t code = DBFMEMNText(table, field, scratch->data(), uint32_t(scratch->size()), &length);
  if (code == TV_ETOOLONG) {
    scratch->resize(size_t(length) + 1);
    code = DBFMEMNText(table, field, scratch->data(), uint32_t(scratch->size()), &length);
  }
  if (code == TV_OK) text->assign(scratch->data(), length);
  return code;
}

bool IsBlank(DbfTable* table, const FieldInfo& f) {
  if (!f.plain()) {
    int32_t blank = 0;
    return DBFFLDNIsBlank(table, f.number, &blank) == TV_OK && blank != 0;
  }
  if (f.numeric() && f.type != 0) {
    const char* record = nullptr;
    if (DBFRECView(table, &record) == TV_OK) return record_view::NoNumber(record + f.offset, f.width);
  }
  if (f.type == 'D') {
    const char* record = nullptr;
    if (DBFRECView(table, &record) == TV_OK && record_view::ZeroDate(record + f.offset, f.width)) return true;
  }
  int32_t blank = 0;
  return DBFFLDNIsBlank(table, f.number, &blank) == TV_OK && blank != 0;
}

bool NotANumber(DbfTable* table, const FieldInfo& f) {
  const char* record = nullptr;
  if (!f.numeric() || f.type == 0 || DBFRECView(table, &record) != TV_OK) return false;
  const char* p = record + f.offset;
  return record_view::NoNumber(p, f.width) && !record_view::NoValue(p, f.width);
}

namespace {

// The digits' places in a number written plainly, `count` digits with
// `point` of them before its point: where the first and the last digit that
// is not 0 stand (-1 when every digit is 0).
void NonZeroPlaces(std::string_view digits, long* first, long* last) {
  *first = *last = -1;
  long k = 0;
  for (const char c : digits) {
    if (c == '.' || c == '-') continue;
    if (c != '0') {
      if (*first < 0) *first = k;
      *last = k;
    }
    ++k;
  }
}

// Reads a number written plainly: its digits as one integer (which wraps
// past 19 digits, when it is not used), how many there are and how many stand
// before the point. Only the digit loops run for each byte; leading and
// trailing zeros are looked at only when the caller needs them.
struct PlainDigits {
  uint64_t m = 0;
  long count = 0;
  long point = 0;
  bool negative = false;
  bool pointed = false;
};

[[gnu::always_inline]] inline bool ScanPlainNumber(std::string_view text, PlainDigits* out) {
  const char* p = text.data();
  const size_t n = text.size();
  if (n == 0 || n > 64) return false;
  const bool negative = p[0] == '-';
  size_t i = negative ? 1 : 0;
  uint64_t m = 0;
  for (; i < n; ++i) {
    const unsigned d = unsigned(static_cast<unsigned char>(p[i])) - '0';
    if (d >= 10) break;
    m = m * 10 + d;
  }
  const long before = long(i) - (negative ? 1 : 0);
  const bool pointed = i < n;
  if (pointed) {
    if (p[i] != '.') return false;
    for (++i; i < n; ++i) {
      const unsigned d = unsigned(static_cast<unsigned char>(p[i])) - '0';
      if (d >= 10) return false;
      m = m * 10 + d;
    }
  }
  const long count = long(n) - (negative ? 1 : 0) - (pointed ? 1 : 0);
  if (count == 0) return false;
  *out = PlainDigits{m, count, before, negative, pointed};
  return true;
}

// The value PlainNumber reads: at most 15 digits, one at least on each side
// of a point, correctly rounded.
bool PlainValue(const PlainDigits& d, double* value) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (d.count > 15 || d.point == 0 || (d.pointed && d.point == d.count)) return false;
  double v = double(d.m);
  if (d.count > d.point) v /= kPow10[d.count - d.point];
  *value = d.negative ? -v : v;
  return true;
}

// NumberDigits' answers for a number written plainly.
void PlainNumberFacts(std::string_view text, const PlainDigits& d, int* decimals, int* significant) {
  long first = -1, last = -1;
  NonZeroPlaces(text, &first, &last);
  *significant = last < 0 ? 0 : int(last - first + 1);
  const long fraction = last + 1 - d.point;
  *decimals = last >= 0 && fraction > 0 ? int(fraction) : 0;
}

}  // namespace

bool ParseNumber(std::string_view text, double* value) {
  // A plainly written number (no blanks around it, at most 15 digits) is read
  // at once; its value is the correctly rounded one, as below.
  if (PlainDigits d; ScanPlainNumber(text, &d) && PlainValue(d, value)) return true;
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, *value);
  return r.ec == std::errc() && r.ptr == e;
}

namespace {

// NumberDigits of a number written plainly. False for any other text.
bool PlainNumberDigits(std::string_view text, int* decimals, int* significant) {
  PlainDigits d;
  if (!ScanPlainNumber(text, &d)) return false;
  PlainNumberFacts(text, d, decimals, significant);
  return true;
}

}  // namespace

bool NumberDigits(std::string_view text, int* decimals, int* significant) {
  if (PlainNumberDigits(text, decimals, significant)) return true;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string digits;  // every digit, in order
  long point = -1;     // digits before the point
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '.' && point < 0) {
      point = long(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty()) return false;
  if (point < 0) point = long(digits.size());
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    const char* b = text.data() + i + 1;
    const char* e = text.data() + text.size();
    if (b != e && *b == '+') ++b;
    while (e != b && e[-1] == ' ') --e;
    auto r = std::from_chars(b, e, exponent);
    if (r.ec != std::errc() || r.ptr != e || exponent > 100000 || exponent < -100000) return false;
    i = text.size();
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (i != text.size()) return false;
  // Trailing zeros of the fraction and leading zeros hold no digit the field
  // must keep.
  size_t last = digits.find_last_not_of('0');
  if (last == std::string::npos) {
    *decimals = 0;
    *significant = 0;
    return true;
  }
  const size_t first = digits.find_first_not_of('0');
  *significant = int(last - first + 1);
  const long fraction = long(last + 1) - point - exponent;
  *decimals = fraction > 0 ? int(std::min<long>(fraction, 1000000)) : 0;
  return true;
}

std::string ShortestText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool ParseDate(std::string_view text, DbfDate* date) {
  // The ISO form, its eight digits read at once.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    const char digits[8] = {text[0], text[1], text[2], text[3], text[5], text[6], text[8], text[9]};
    uint32_t year, month, day;
    if (record_view::EightDigitDate(digits, &year, &month, &day)) {
      if (!record_view::IsCalendarDate(year, month, day)) return false;
      *date = DbfDate{year, month, day};
      return true;
    }
  }
  std::string_view y, m, d;
  if (text.size() == 8 && IsDigits(text)) {
    y = text.substr(0, 4);
    m = text.substr(4, 2);
    d = text.substr(6, 2);
  } else {
    const size_t a = text.find('-');
    const size_t b = a == std::string_view::npos ? a : text.find('-', a + 1);
    if (b == std::string_view::npos) return false;
    y = text.substr(0, a);
    m = text.substr(a + 1, b - a - 1);
    d = text.substr(b + 1);
    if (y.size() != 4 || m.size() > 2 || d.size() > 2) return false;
  }
  if (!IsDigits(y) || !IsDigits(m) || !IsDigits(d)) return false;
  // All digits, at most four: their value at once.
  auto number = [](std::string_view digits) {
    unsigned v = 0;
    for (char c : digits) v = v * 10 + unsigned(c - '0');
    return v;
  };
  const unsigned year = number(y), month = number(m), day = number(d);
  if (!record_view::IsCalendarDate(year, month, day)) return false;
  *date = DbfDate{year, month, day};
  return true;
}

bool ParseLogical(std::string_view text, int32_t* flag) {
  char s[6] = {};
  if (text.size() >= sizeof s) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    s[i] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const std::string_view lower(s, text.size());
  if (lower == "true" || lower == "t" || lower == "y" || lower == "yes" || lower == "1") {
    *flag = 1;
  } else if (lower == "false" || lower == "f" || lower == "n" || lower == "no" || lower == "0") {
    *flag = 0;
  } else {
    return false;
  }
  return true;
}

std::string DateText(const DbfDate& d) {
  if (d.year <= 9999 && d.month <= 99 && d.day <= 99) {
    const char text[10] = {char('0' + d.year / 1000), char('0' + d.year / 100 % 10), char('0' + d.year / 10 % 10),
                           char('0' + d.year % 10),   '-',
                           char('0' + d.month / 10),  char('0' + d.month % 10),
                           '-',                       char('0' + d.day / 10),
                           char('0' + d.day % 10)};
    return std::string(text, sizeof text);
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

std::string FixedText(double v, uint32_t decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, int(decimals));
  if (r.ec != std::errc()) return std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  return std::string(buf, r.ptr);
}

std::string NumberText(double v, uint32_t decimals) {
  std::string text = decimals ? FixedText(v, decimals) : FixedText(std::trunc(v), 0);
  if (text == "-0") text = "0";
  return text;
}

std::string DateTimeText(const DbfDateTime& d) {
  std::string text = DateText(DbfDate{d.year, d.month, d.day});
  char buf[24];
  std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", d.hour % 100, d.minute % 100, d.second % 100);
  text += buf;
  if (d.millisecond != 0) {
    std::snprintf(buf, sizeof buf, ".%03u", d.millisecond % 1000);
    text += buf;
  }
  return text;
}

std::string CurrencyText(int64_t units) {
  // Exact: the whole part and four decimals, from the integer. (The library
  // formats its own the same way; the front doors see only its header.)
  const bool negative = units < 0;
  const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(units) : uint64_t(units);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%04llu", negative ? "-" : "", static_cast<unsigned long long>(magnitude / 10000),
                static_cast<unsigned long long>(magnitude % 10000));
  return buf;
}

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "\\x";
  text.reserve(2 + 2 * bytes.size());
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

bool ParseHex(std::string_view text, std::string* bytes) {
  if (text.size() < 2 || text[0] != '\\' || (text[1] != 'x' && text[1] != 'X') || text.size() % 2 != 0) return false;
  bytes->clear();
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 2; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *bytes += char(hi * 16 + lo);
  }
  return true;
}

bool ParseCurrency(std::string_view text, int64_t* units) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t whole = 0, fraction = 0;
  int digits = 0, decimals = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (whole > (UINT64_MAX - 9) / 10) return false;
    whole = whole * 10 + uint64_t(text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++decimals) {
      if (decimals >= 4) return false;  // more decimals than a currency keeps
      fraction = fraction * 10 + uint64_t(text[i] - '0');
    }
  }
  if (i != text.size() || digits + decimals == 0) return false;
  for (int k = decimals; k < 4; ++k) fraction *= 10;
  if (whole > uint64_t(INT64_MAX) / 10000) return false;
  const uint64_t magnitude = whole * 10000 + fraction;
  if (magnitude > uint64_t(INT64_MAX) + (negative ? 1 : 0)) return false;
  *units = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return true;
}

bool ParseDateTime(std::string_view text, DbfDateTime* value) {
  DbfDate date{};
  const size_t cut = text.find_first_of(" T");
  if (!ParseDate(text.substr(0, cut), &date)) return false;
  *value = DbfDateTime{date.year, date.month, date.day, 0, 0, 0, 0};
  if (cut == std::string_view::npos) return true;
  const std::string_view time = text.substr(cut + 1);
  // HH:MM, HH:MM:SS or HH:MM:SS.mmm (one to three digits of a second).
  auto two = [&](size_t at, uint32_t* v) {
    if (at + 2 > time.size() || time[at] < '0' || time[at] > '9' || time[at + 1] < '0' || time[at + 1] > '9') {
      return false;
    }
    *v = uint32_t((time[at] - '0') * 10 + (time[at + 1] - '0'));
    return true;
  };
  if (!two(0, &value->hour) || time.size() < 5 || time[2] != ':' || !two(3, &value->minute)) return false;
  size_t at = 5;
  if (at < time.size()) {
    if (time[at] != ':' || !two(at + 1, &value->second)) return false;
    at += 3;
    if (at < time.size()) {
      if (time[at] != '.' || at + 1 == time.size() || time.size() - at - 1 > 3) return false;
      uint32_t ms = 0;
      size_t n = 0;
      for (size_t i = at + 1; i < time.size(); ++i, ++n) {
        if (time[i] < '0' || time[i] > '9') return false;
        ms = ms * 10 + uint32_t(time[i] - '0');
      }
      for (; n < 3; ++n) ms *= 10;
      value->millisecond = ms;
    }
  }
  return value->hour < 24 && value->minute < 60 && value->second < 60;
}

namespace {

// The other families' types, and fields whose null flag may be set: through
// the getters that hold each type exactly.
Value ReadFamilyValue(DbfTable* table, const FieldInfo& f, std::vector<char>* scratch, uint8_t* code) {
  Value v;
  // Texts and bytes are null only by their flag (blanks are an empty text);
  // the other types also when they hold nothing.
  const bool bytes_type = f.type == 'C' || f.type == 'V' || f.type == 'Q';
  int32_t null = 0;
  if (bytes_type ? DBFFLDNIsNull(table, f.number, &null) == TV_OK && null : IsBlank(table, f)) return v;
  v.binary = f.binary();
  switch (f.type) {
    case 'I':
    case '+': {
      int64_t i = 0;
      if ((*code = DBFFLDNGetInteger(table, f.number, &i)) == TV_OK) v.text = std::to_string(i);
      v.quoted = false;
      return v;
    }
    case 'Y': {
      int64_t units = 0;
      if ((*code = DBFFLDNGetCurrency(table, f.number, &units)) == TV_OK) v.text = CurrencyText(units);
      v.quoted = false;
      return v;
    }
    case 'B':
    case 'O': {
      double d = 0;
      if ((*code = DBFFLDNGetNumeric(table, f.number, &d)) == TV_OK) v.text = ShortestText(d);
      v.quoted = !std::isfinite(d);
      return v;
    }
    case 'T':
    case '@': {
      DbfDateTime d{};
      if ((*code = DBFFLDNGetDateTime(table, f.number, &d)) == TV_OK) v.text = DateTimeText(d);
      return v;
    }
    case 'M':
    case 'G':
    case 'P': {
      std::string bytes;
      if (DBFMEMNExist(table, f.number) != TV_OK) return v;
      if ((*code = MemoText(table, f.number, scratch, &bytes)) == TV_OK) v.text = std::move(bytes);
      break;
    }
    case 'N':
    case 'F':
    case 'D':
    case 'L': {
      FieldInfo plain = f;
      plain.flags = 0;
      return ReadValue(table, plain, scratch, code);
    }
    default: {
      // C, V, Q and any type not known: the bytes the field holds.
      scratch->resize(size_t(f.width) + 1);
      uint32_t length = 0;
      if ((*code = DBFFLDNGetBytes(table, f.number, scratch->data(), uint32_t(scratch->size()), &length)) != TV_OK) {
        return v;
      }
      std::string_view bytes(scratch->data(), length);
      // Text fields lose their trailing blanks, as dBASE III ones do; a
      // varchar keeps what it holds.
      if (f.type == 'C' && !v.binary) {
        while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\0')) bytes.remove_suffix(1);
      }
      v.text = std::string(bytes);
      break;
    }
  }
  return v;
}

}  // namespace

Value ReadValue(DbfTable* table, const FieldInfo& f, std::vector<char>* scratch, uint8_t* code) {
  Value v;
  *code = TV_OK;
  if (!f.plain()) return ReadFamilyValue(table, f, scratch, code);
  switch (f.type) {
    case 'C': {
      scratch->resize(size_t(f.width) + 1);
      *code = DBFFLDNGetCharacter(table, f.number, scratch->data());
      if (*code == TV_OK) v.text = std::string(scratch->data());
      break;
    }
    case 'N':
    case 'F': {
      // A field of blanks has no value.
      if (IsBlank(table, f)) break;
      double d = 0;
      *code = DBFFLDNGetNumeric(table, f.number, &d);
      if (*code != TV_OK) break;
      v.text = NumberText(d, f.decimals);
      v.quoted = !std::isfinite(d);
      break;
    }
    case 'D': {
      if (IsBlank(table, f)) break;
      DbfDate d;
      *code = DBFFLDNGetDate(table, f.number, &d);
      if (*code == TV_OK) v.text = DateText(d);
      break;
    }
    case 'L': {
      if (IsBlank(table, f)) break;
      int32_t flag = 0;
      *code = DBFFLDNGetLogical(table, f.number, &flag);
      if (*code != TV_OK) break;
      v.text = flag ? "true" : "false";
      v.quoted = false;
      break;
    }
    case 'M': {
      if (DBFMEMNExist(table, f.number) != TV_OK) break;
      std::string text;
      if (MemoText(table, f.number, scratch, &text) == TV_OK) v.text = std::move(text);
      break;
    }
    default:
      break;
  }
  return v;
}

uint8_t PutText(DbfTable* table, const FieldInfo& f, std::string_view text) {
  if (text.empty() && (f.numeric() || f.type == 'D' || f.type == 'L')) return DBFFLDNPutBlank(table, f.number);
  if (!f.plain()) {
    // An autoincrement field keeps the value its record was given.
    if (text.empty() && (f.flags & TV_FIELD_AUTOINCREMENT)) return TV_OK;
    // The other families: an empty value is a null one (or the type's blank).
    if (text.empty() && !f.memo() && (f.type != 'C' || (f.flags & TV_FIELD_NULLABLE))) {
      return DBFFLDNPutBlank(table, f.number);
    }
    switch (f.type) {
      case 'I':
      case '+': {
        double d = 0;
        if (!ParseNumber(text, &d) || d != std::trunc(d)) return TV_ETYPE;
        return DBFFLDNPutInteger(table, f.number, int64_t(d));
      }
      case 'Y': {
        int64_t units = 0;
        if (!ParseCurrency(text, &units)) return TV_ETYPE;
        return DBFFLDNPutCurrency(table, f.number, units);
      }
      case 'B': {
        double d = 0;
        if (!ParseNumber(text, &d)) return TV_ETYPE;
        return DBFFLDNPutNumeric(table, f.number, &d);
      }
      case 'T': {
        DbfDateTime d{};
        if (!ParseDateTime(text, &d)) return TV_ETYPE;
        return DBFFLDNPutDateTime(table, f.number, &d);
      }
      case 'C':
      case 'V':
      case 'Q':
        // Bytes as given: texts already in the code page, binary values decoded.
        return DBFFLDNPutBytes(table, f.number, text.data(), uint32_t(text.size()));
      case 'M':
      case 'G':
      case 'P':
        return TV_OK;  // memo texts and bytes go to the memo file on their own
      default:
        break;
    }
  }
  switch (f.type) {
    case 'C': {
      // A text that fits the field goes through a buffer on the stack.
      char buf[256];
      if (text.size() >= sizeof buf) return DBFFLDNPutCharacter(table, f.number, std::string(text).c_str());
      if (!text.empty()) std::memcpy(buf, text.data(), text.size());
      buf[text.size()] = '\0';
      return DBFFLDNPutCharacter(table, f.number, buf);
    }
    case 'N':
    case 'F': {
      double d = 0;
      if (!ParseNumber(text, &d)) return TV_ETYPE;
      return DBFFLDNPutNumeric(table, f.number, &d);
    }
    case 'D': {
      DbfDate d{};
      if (!ParseDate(text, &d)) return TV_ETYPE;
      return DBFFLDNPutDate(table, f.number, &d);
    }
    case 'L': {
      int32_t flag = 0;
      if (!ParseLogical(text, &flag)) return TV_ETYPE;
      return DBFFLDNPutLogical(table, f.number, &flag);
    }
    case 'M':
      return TV_OK;
    default:
      return TV_ETYPE;
  }
}

Refusal CheckValue(const FieldInfo& f, std::string_view text) {
  if (text.find('\0') != std::string_view::npos && f.textual()) return Refusal::kNul;
  if (text.empty()) return Refusal::kNone;
  double d;
  DbfDate date;
  int32_t flag;
  switch (f.type) {
    case 'I':
    case '+':
      if (!ParseNumber(text, &d)) return Refusal::kKind;
      if (d != std::trunc(d)) return Refusal::kDecimals;
      if (!(d >= -2147483648.0 && d <= 2147483647.0)) return Refusal::kDigits;
      return Refusal::kNone;
    case 'Y': {
      int64_t units;
      if (ParseCurrency(text, &units)) return Refusal::kNone;
      return ParseNumber(text, &d) ? Refusal::kDecimals : Refusal::kKind;
    }
    case 'B': return ParseNumber(text, &d) ? Refusal::kNone : Refusal::kKind;
    case 'T': {
      DbfDateTime when;
      return ParseDateTime(text, &when) ? Refusal::kNone : Refusal::kKind;
    }
    case 'G':
    case 'P':
      return text.size() > kMaxMemoText ? Refusal::kMemoTooLong : Refusal::kNone;
    case 'N':
    case 'F': {
      int decimals = 0, significant = 0;
      // A number written plainly is a number: its digits are counted at once.
      if (!PlainNumberDigits(text, &decimals, &significant)) {
        if (!ParseNumber(text, &d)) return Refusal::kKind;
        if (!NumberDigits(text, &decimals, &significant)) return Refusal::kNone;  // nan, inf: the field refuses them
      }
      if (uint32_t(decimals) > f.decimals) return Refusal::kDecimals;
      if (significant > kExactDigits) return Refusal::kDigits;
      return Refusal::kNone;
    }
    case 'D': return ParseDate(text, &date) ? Refusal::kNone : Refusal::kKind;
    case 'L': return ParseLogical(text, &flag) ? Refusal::kNone : Refusal::kKind;
    case 'M':
      if (text.size() > kMaxMemoText) return Refusal::kMemoTooLong;
      if (text.find("\x1A\x1A") != std::string_view::npos) return Refusal::kMemoEndMark;
      return Refusal::kNone;
    default: return Refusal::kNone;
  }
}

bool CheckAndPutNumber(DbfTable* table, const FieldInfo& f, std::string_view text, Refusal* why, uint8_t* code) {
  PlainDigits digits;
  if (!f.plain() || !f.numeric() || !ScanPlainNumber(text, &digits)) return false;
  *code = TV_OK;
  *why = Refusal::kNone;
  // At most 15 digits, and no more decimals than the field keeps, need no
  // closer look; otherwise zeros before the first digit and after the last
  // one may make up the difference.
  if (digits.count > kExactDigits || digits.count - digits.point > long(f.decimals)) {
    int decimals = 0, significant = 0;
    PlainNumberFacts(text, digits, &decimals, &significant);
    *why = uint32_t(decimals) > f.decimals ? Refusal::kDecimals
           : significant > kExactDigits    ? Refusal::kDigits
                                           : Refusal::kNone;
    if (*why != Refusal::kNone) return true;
  }
  double d = 0;
  // A number written plainly is a number, whichever way it is read.
  if (!PlainValue(digits, &d) && !ParseNumber(text, &d)) *code = TV_ETYPE;
  if (*code == TV_OK) *code = DBFFLDNPutNumeric(table, f.number, &d);
  return true;
}

QuickPut QuickPutOf(const FieldInfo& f) {
  if (!f.plain() || f.number == 0) return QuickPut::kNone;
  switch (f.type) {
    case 'C': return f.width < 256 ? QuickPut::kText : QuickPut::kNone;
    case 'N':
    case 'F': return QuickPut::kNumber;
    case 'D': return QuickPut::kDate;
    case 'L': return QuickPut::kLogical;
    default: return QuickPut::kNone;
  }
}

bool PutQuick(DbfTable* table, const FieldInfo& f, QuickPut how, std::string_view cell) {
  switch (how) {
    case QuickPut::kText:
      // ASCII is the same in every code page, and no NUL byte is there to refuse.
      return cell.size() <= f.width && codepage::IsAsciiWithoutNul(cell) && PutText(table, f, cell) == TV_OK;
    case QuickPut::kNumber: {
      Refusal why = Refusal::kNone;
      uint8_t code = TV_OK;
      return CheckAndPutNumber(table, f, cell, &why, &code) && why == Refusal::kNone && code == TV_OK;
    }
    case QuickPut::kDate:
    case QuickPut::kLogical:
      return PutText(table, f, cell) == TV_OK;  // its own reading checks the cell
    case QuickPut::kNone: break;
  }
  return false;
}

namespace {

// The field's text of a number written plainly with at most as many
// decimals as the field has, made from its digits: the formatter's text,
// since a number of at most 15 significant digits comes back from its double
// as it was. False, having written nothing, where the digits alone cannot say
// what the formatter writes: more than 15 digits with the decimals the field
// adds, a negative zero, a text too wide for the field.
bool PutFieldDigits(std::string_view cell, const PlainDigits& d, const FieldInfo& f, char* p) {
  const char* s = cell.data() + (d.negative ? 1 : 0);
  long lead = 0;  // zeros before the first digit, one left before the point
  while (lead + 1 < d.point && s[lead] == '0') ++lead;
  const long whole = d.point - lead;
  const long given = d.count - d.point;  // decimals written
  if (whole + long(f.decimals) > kExactDigits || (d.negative && d.m == 0)) return false;
  // A number with decimals keeps a place for its sign, a blank when it has none.
  const bool sign = d.negative || f.decimals != 0;
  const size_t length = (sign ? 1 : 0) + size_t(whole) + (f.decimals ? 1 + f.decimals : 0);
  if (length > f.width) return false;
  char* out = p + (f.width - length);
  BlanksFew(p, f.width - length);
  if (sign) *out++ = d.negative ? '-' : ' ';
  CopyFew(out, s + lead, size_t(whole));
  out += whole;
  if (f.decimals != 0) {
    *out++ = '.';
    CopyFew(out, s + d.point + 1, size_t(given));
    static constexpr char kZeroDigits[] = "000000000000000";  // the most decimals added: 15 - 1
    CopyFew(out + given, kZeroDigits, f.decimals - size_t(given));
  }
  return true;
}

}  // namespace

RecordComposer::RecordComposer(DbfTable* table, const std::vector<FieldInfo>& fields) {
  DbfTableInfo info{};
  if (DBFInfo(table, &info) != TV_OK || info.record_length == 0 ||
      !(info.family == TV_FAMILY_DBASE3 || info.family == TV_FAMILY_DBASE4 || info.family == TV_FAMILY_FOXBASE ||
        info.family == TV_FAMILY_FOXPRO)) {
    return;
  }
  const char* record = nullptr;
  // The bytes a logical field takes, as the handle writes them.
  for (const FieldInfo& f : fields) {
    if (f.type != 'L' || !f.plain() || f.width == 0) continue;
    const int32_t yes = 1, no = 0;
    if (DBFFLDNPutLogical(table, f.number, &yes) != TV_OK || DBFRECView(table, &record) != TV_OK) return;
    logical_true_ = record[f.offset];
    if (DBFFLDNPutLogical(table, f.number, &no) != TV_OK || DBFRECView(table, &record) != TV_OK) return;
    logical_false_ = record[f.offset];
    break;
  }
  if (ClearRecord(table) != TV_OK || DBFRECView(table, &record) != TV_OK) return;
  for (const FieldInfo& f : fields) {
    if (f.type == 0 || size_t(f.offset) + f.width > info.record_length) return;
  }
  blank_.assign(record, info.record_length);
}

bool RecordComposer::SetColumns(const std::vector<const FieldInfo*>& columns) {
  columns_.clear();
  for (const FieldInfo* f : columns) {
    const QuickPut how = f == nullptr ? QuickPut::kNone : QuickPutOf(*f);
    if (how == QuickPut::kNone) {
      columns_.clear();
      return false;
    }
    columns_.push_back(Column{f, how});
  }
  return usable();
}

bool RecordComposer::Compose(const std::vector<std::string_view>& cells, char* record) const {
  if (cells.size() != columns_.size() || columns_.empty()) return false;
  std::memcpy(record, blank_.data(), blank_.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!Put(*columns_[i].field, columns_[i].how, cells[i], record)) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool RecordComposer::Put(const FieldInfo& f, QuickPut how, std::string_view cell,
                                                       char* record) const {
  char* p = record + f.offset;
  if (cell.empty() && how != QuickPut::kText) {
    // No value: the field's blank bytes.
    CopyFew(p, blank_.data() + f.offset, f.width);
    return true;
  }
  switch (how) {
    case QuickPut::kText:
      if (cell.size() > f.width || !codepage::IsAsciiWithoutNul(cell)) return false;
      CopyFew(p, cell.data(), cell.size());
      BlanksFew(p + cell.size(), f.width - cell.size());
      return true;
    case QuickPut::kNumber: {
      PlainDigits digits;
      double value = 0;
      // Numbers the field keeps as they are written: at most 15 digits, no
      // more decimals than it has, and a text the digits alone make; the
      // others are checked and put the checked way.
      return f.type == 'N' && ScanPlainNumber(cell, &digits) && digits.count <= kExactDigits &&
             digits.count - digits.point <= long(f.decimals) && PlainValue(digits, &value) &&
             PutFieldDigits(cell, digits, f, p);
    }
    case QuickPut::kDate: {
      DbfDate date{};
      if (f.width != 8 || !ParseDate(cell, &date)) return false;
      digits::DateDigits(p, date.year, date.month, date.day);
      return true;
    }
    case QuickPut::kLogical: {
      int32_t flag = 0;
      if (cell.empty() || !ParseLogical(cell, &flag)) return false;
      *p = flag ? logical_true_ : logical_false_;
      return true;
    }
    case QuickPut::kNone: break;
  }
  return false;
}

std::string Describe(Refusal why, const FieldInfo& f, std::string_view value) {
  const std::string shown = value.size() > 60 ? std::string(value.substr(0, 57)) + "..." : std::string(value);
  switch (why) {
    case Refusal::kNul:
      return "field " + f.name + ": the value holds a NUL byte, which the field cannot keep";
    case Refusal::kMemoTooLong:
      return "field " + f.name + ": the text is " + std::to_string(value.size()) +
             " bytes; a memo text can be at most " + std::to_string(kMaxMemoText) + " bytes to be read back whole";
    case Refusal::kDecimals:
      return "field " + f.name + ": " + Shown(shown) + " has more decimals than the field keeps (" +
             std::to_string(f.type == 'Y' ? 4 : f.type == 'I' || f.type == '+' ? 0 : f.decimals) +
             ") and would be stored changed";
    case Refusal::kDigits:
      if (f.type == 'I' || f.type == '+') return "field " + f.name + ": " + Shown(shown) + " does not fit 32 bits";
      return "field " + f.name + ": " + Shown(shown) + " has more digits than a number field keeps exactly (" +
             std::to_string(kExactDigits) + ")";
    case Refusal::kMemoEndMark:
      return "field " + f.name +
             ": the text holds the memo end mark (two 0x1A bytes) and would be read back cut there";
    default: {
      const char* want = f.numeric() || f.type == 'B' ? "a number"
                         : f.type == 'I' || f.type == '+' ? "a whole number"
                         : f.type == 'Y' ? "a number of at most four decimals"
                         : f.type == 'T' ? "a date and time as YYYY-MM-DD HH:MM:SS (.mmm optional)"
                         : f.binary()    ? "bytes written as \\x and hex digits"
                         : f.type == 'D' ? "a calendar date as YYYY-MM-DD or YYYYMMDD (years 1 to 9999)"
                         : f.type == 'L' ? "true or false"
                                         : "a value of another kind";
      return "field " + f.name + ": " + Shown(shown) + " is not " + want;
    }
  }
}

bool TakeText(const FieldInfo& f, std::string_view utf8, Encoding& encoding, std::string* stored,
              std::string* refusal) {
  if (f.binary() && !utf8.empty()) {
    if (!ParseHex(utf8, stored)) {
      *refusal = Describe(Refusal::kKind, f, utf8);
      return false;
    }
    return true;
  }
  if (f.textual()) {
    std::string why;
    if (!FromUtf8(encoding, utf8, stored, &why)) {
      *refusal = "field " + f.name + ": " + why;
      return false;
    }
  } else {
    stored->assign(utf8);
  }
  const Refusal why = CheckValue(f, *stored);
  if (why != Refusal::kNone) {
    *refusal = Describe(why, f, *stored);
    return false;
  }
  return true;
}

}  // namespace talvoro::client
