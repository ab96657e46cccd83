// Code pages of dBASE tables, and their text to and from UTF-8.
//
// A table says which code page its text is in by the language-driver id at
// header byte 29, or (shapefile tables) by a .cpg file beside it. The
// library itself passes bytes through unchanged; the front doors convert
// with these, through the C library's iconv.
#ifndef TALVORO_COMMON_CODEPAGE_H_
#define TALVORO_COMMON_CODEPAGE_H_

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace talvoro::codepage {

// The code page a language-driver id names ("CP437", ...), or null for ids
// the published lists do not agree on, and for 0.
const char* ForLanguageDriver(uint8_t id);
// The language-driver id that names a code page (canonical name), or 0 when
// none does (UTF-8, ISO-8859-n): such tables say it with a .cpg file.
uint8_t LanguageDriverFor(std::string_view name);
// A code page as users and .cpg files write it ("cp850", "850",
// "windows-1252", "ANSI 1252", "88591", "latin1", "utf8") as iconv names it
// ("CP850", "CP1252", "ISO-8859-1", "UTF-8"); other names upper-cased.
std::string Canonical(std::string_view name);

// True when every byte is below 0x80: such text is the same in every code
// page this converts, and is not converted at all.
inline bool IsAscii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// IsAscii, and no byte is NUL.
inline bool IsAsciiWithoutNul(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  // A byte of 0x80 and up sets its high bit; a NUL byte sets the high bit
  // of (word - ones) & ~word at the first NUL at least.
  const auto bad = [](const char* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return ((word | ((word - kOnes) & ~word)) & kHighs) != 0;
  };
  const size_t n = s.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (bad(s.data() + i)) return false;
    }
    return !bad(s.data() + n - 8);  // the last eight bytes, read again in part
  }
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

class Converter {
 public:
  // A converter between `name` (canonical) and UTF-8; null when the C
  // library does not know the code page.
  static std::unique_ptr<Converter> Open(const std::string& name);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  const std::string& name() const { return name_; }
  // Text of the code page as UTF-8, appended to *out. A byte the code page
  // does not define (or, for UTF-8, a byte of no valid sequence) becomes
  // U+FFFD; *bad counts them.
  void Decode(std::string_view bytes, std::string* out, size_t* bad);
  // UTF-8 text in the code page, appended to *out. False at the first
  // character the code page cannot hold, or at bytes that are no UTF-8;
  // *offending then holds that character's bytes.
  bool Encode(std::string_view text, std::string* out, std::string* offending);

 private:
  Converter(std::string name, iconv_t to_utf8, iconv_t from_utf8)
      : name_(std::move(name)), to_utf8_(to_utf8), from_utf8_(from_utf8) {}
  // For a code page of one byte a character: what iconv makes of each byte,
  // asked once, so that decoding is a lookup.
  void LearnBytes();
  std::string name_;
  iconv_t to_utf8_;
  iconv_t from_utf8_;
  bool single_byte_ = false;
  struct Utf8Char {
    uint8_t length;  // 0: the byte is no character of the code page
    char bytes[4];
  };
  Utf8Char bytes_[256] = {};
};

}  // namespace talvoro::codepage

#endif  // TALVORO_COMMON_CODEPAGE_H_
