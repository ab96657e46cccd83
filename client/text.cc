#include "client/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

namespace {

// One RFC 4180 record from a source of bytes (Get, Peek: -1 at the end).
// A cell longer than `max_cell` bytes stops the record there: false, with
// *too_long set.
template <typename Source>
bool ParseCsvRecord(Source& in, std::vector<std::string>* cells, char delimiter, size_t max_cell = SIZE_MAX,
                    bool* too_long = nullptr) {
  cells->clear();
  std::string cell;
  bool quoted = false, any = false, in_quotes = false;
  char c;
  while (in.Get(&c)) {
    any = true;
    if (cell.size() > max_cell) {
      if (too_long) *too_long = true;
      return false;
    }
    if (in_quotes) {
      if (c == '"') {
        if (in.Peek() == '"') {
          in.Get(&c);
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
    } else if (c == '\r' && in.Peek() == '\n') {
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

struct StreamSource {
  std::istream& in;
  bool Get(char* c) { return bool(in.get(*c)); }
  int Peek() { return in.peek(); }
};

}  // namespace

bool NextCsvRecord(std::istream& in, std::vector<std::string>* cells, char delimiter) {
  StreamSource source{in};
  return ParseCsvRecord(source, cells, delimiter);
}

CsvReader::CsvReader(std::FILE* file, char delimiter) : file_(file), delimiter_(delimiter), buf_(kPiece) {}

bool CsvReader::Fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // a record longer than the buffer
  const size_t got = std::fread(buf_.data() + end_, 1, buf_.size() - end_, file_);
  if (got == 0) {
    eof_ = true;
    failed_ = std::ferror(file_) != 0;
    return false;
  }
  end_ += got;
  return true;
}

bool CsvReader::Get(char* c) {
  if (begin_ == end_ && !Fill()) return false;
  *c = buf_[begin_++];
  return true;
}

int CsvReader::Peek() {
  if (begin_ == end_ && !Fill()) return -1;
  return static_cast<unsigned char>(buf_[begin_]);
}

namespace {

// The first delimiter, quote, CR or LF in [p, e), or e: eight bytes at a time.
const char* FindSpecial(const char* p, const char* e, char delimiter) {
  const uint64_t d = kOnes * uint8_t(delimiter), q = kOnes * uint8_t('"'), cr = kOnes * uint8_t('\r'),
                 lf = kOnes * uint8_t('\n');
  // The lowest byte marked is exact (a borrow only marks bytes above it).
  auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  for (; e - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t marks = zero_bytes(w ^ d) | zero_bytes(w ^ q) | zero_bytes(w ^ cr) | zero_bytes(w ^ lf);
    if (marks != 0) return p + (__builtin_ctzll(marks) >> 3);
  }
  while (p < e && *p != delimiter && *p != '"' && *p != '\r' && *p != '\n') ++p;
  return p;
}

#ifdef __SSE2__
// Which of the sixteen bytes at p are a delimiter, a quote, a CR or an LF:
// one bit each, the first byte the lowest.
unsigned SpecialMask(const char* p, char delimiter) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i marks =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(delimiter)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
  return unsigned(_mm_movemask_epi8(marks));
}
#endif

}  // namespace

bool CsvReader::Next(std::vector<std::string_view>* cells) {
  for (;;) {
    cells->clear();
    const char* const first = buf_.data() + begin_;
    const char* const end = buf_.data() + end_;
    const char* cell = first;
    const char* at = first;
#ifdef __SSE2__
    // Sixteen bytes at a time, their delimiters taken in turn, up to the
    // first quote or line end (which the loop below then finds at once).
    for (bool other = false; !other && end - at >= 16;) {
      for (unsigned mask = SpecialMask(at, delimiter_); mask != 0; mask &= mask - 1) {
        const char* p = at + __builtin_ctz(mask);
        if (*p != delimiter_) {
          at = p;
          other = true;
          break;
        }
        cells->emplace_back(cell, size_t(p - cell));
        cell = p + 1;
      }
      if (!other) at += 16;
    }
#endif
    for (;;) {
      at = FindSpecial(at, end, delimiter_);
      if (at == end || *at == '"') break;
      if (*at == delimiter_) {
        cells->emplace_back(cell, size_t(at - cell));
        cell = ++at;
        continue;
      }
      // A line end; a CR at the buffer's end may be followed by an LF still unread.
      if (*at == '\r' && at + 1 == end && !eof_) break;
      cells->emplace_back(cell, size_t(at - cell));
      const char* next = at + 1;
      if (*at == '\r' && next < end && *next == '\n') ++next;
      begin_ += size_t(next - first);
      return true;
    }
    if (at != end && *at == '"') break;  // quoted cells: byte by byte
    if (size_t(end - cell) > max_cell_) {
      too_long_ = true;
      return false;
    }
    if (!eof_) {
      Fill();  // the record goes on past the bytes read
      continue;
    }
    // The end of the file ends the record.
    if (first == end) return false;
    cells->emplace_back(cell, size_t(end - cell));
    begin_ = end_;
    return true;
  }
  cells->clear();
  if (!ParseCsvRecord(*this, &slow_, delimiter_, max_cell_, &too_long_)) return false;
  for (const std::string& c : slow_) cells->emplace_back(c);
  return true;
}

std::string Shown(std::string_view s) {
  // A long value is shown by its start, so that a message stays a line.
  constexpr size_t kShownMax = 64;
  const size_t whole = s.size();
  if (whole > kShownMax) {
    size_t cut = kShownMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    s = s.substr(0, cut);
  }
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
  if (whole > s.size()) return out + "...\" (" + std::to_string(whole) + " bytes)";
  return out + "\"";
}

}  // namespace talvoro::client
