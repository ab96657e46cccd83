#include "client/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace talvoro::client {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// Whether any byte of w is zero, or below n (n at most 128).
inline bool HasZero(uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }
inline bool HasLess(uint64_t w, uint8_t n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }

// How many bytes from s[i] on a JSON string holds as they are.
size_t PlainJson(std::string_view s, size_t i) {
  const uint64_t q = kOnes * uint8_t('"'), bs = kOnes * uint8_t('\\');
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (HasLess(w, 0x20) || HasZero(w ^ q) || HasZero(w ^ bs)) break;
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  for (;;) {
    const size_t end = PlainJson(s, i);
    out->append(s.data() + i, end - i);
    if (end == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[end]);
    i = end + 1;
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(escape, sizeof escape);
      }
    }
  }
  out->push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

namespace {

// Whether s holds the delimiter, a quote, CR or LF: eight bytes at a time.
bool NeedsQuotes(std::string_view s, char delimiter) {
  const uint64_t d = kOnes * uint8_t(delimiter), q = kOnes * uint8_t('"'), cr = kOnes * uint8_t('\r'),
                 lf = kOnes * uint8_t('\n');
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (HasZero(w ^ d) || HasZero(w ^ q) || HasZero(w ^ cr) || HasZero(w ^ lf)) return true;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

void AppendCsvCell(std::string* out, std::string_view s, char delimiter) {
  const bool quote = NeedsQuotes(s, delimiter);
  if (!quote) {
    out->append(s);
    return;
  }
  out->push_back('"');
  for (;;) {
    const void* q = std::memchr(s.data(), '"', s.size());
    if (q == nullptr) break;
    const size_t n = size_t(static_cast<const char*>(q) - s.data()) + 1;
    out->append(s.data(), n);
    out->push_back('"');
    s.remove_prefix(n);
  }
  out->append(s);
  out->push_back('"');
}

std::string CsvCell(std::string_view s, char delimiter) {
  std::string out;
  AppendCsvCell(&out, s, delimiter);
  return out;
}

bool NextCsvRecord(std::istream& in, std::vector<std::string>* cells, char delimiter) {
  cells->clear();
  std::string cell;
  bool quoted = false, any = false, in_quotes = false;
  char c;
  while (in.get(c)) {
    any = true;
    if (in_quotes) {
      if (c == '"') {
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
    } else if (c == delimiter) {
      cells->push_back(cell);
      cell.clear();
      quoted = false;
    } else if (c == '\r' && in.peek() == '\n') {
      continue;
    } else if (c == '\n' || c == '\r') {
      cells->push_back(cell);
      return true;
    } else {
      cell += c;
    }
  }
  if (!any) return false;
  cells->push_back(cell);
  return true;
}

std::string Shown(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xEF && s.substr(i, 3) == "\xEF\xBB\xBF") {
      out += "\\xEF\\xBB\\xBF";
      i += 2;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out + "\"";
}

}  // namespace talvoro::client
