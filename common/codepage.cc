/*
 * Maps dBASE language-driver ids to code page names and back through two fixed tables, normalizes
 * names as people write them, and converts text to and from UTF-8 with a pair of iconv
 * descriptors. Canonical comes first: its spelling is what LanguageDriverFor compares and what
 * Converter::Open expects. Open also probes single bytes, so Decode can use a table for simple
 * code pages and falls back to iconv for the rest, while Encode goes through iconv throughout. The
 * iconv loops reset the descriptor's state before they start, since it is kept between calls, and
 * write through Output.
 */
#include "common/codepage.h"

#include <cctype>
#include <cerrno>

namespace talvoro::codepage {
namespace {

// Language-driver ids as the published dBASE, FoxPro and xBase lists agree
// on them.
struct Driver {
  uint8_t id;
  const char* code_page;
};
// Several ids share a code page (0x01, 0x09 and 0x0B are all CP437), so this table answers only
// from id to name; the way back needs the one choice per name in kPreferred.
constexpr Driver kDrivers[] = {
    {0x01, "CP437"},  {0x02, "CP850"},  {0x03, "CP1252"}, {0x04, "MACINTOSH"}, {0x08, "CP865"},
    {0x09, "CP437"},  {0x0A, "CP850"},  {0x0B, "CP437"},  {0x0D, "CP437"},     {0x0E, "CP850"},
    {0x0F, "CP437"},  {0x10, "CP850"},  {0x11, "CP437"},  {0x12, "CP850"},     {0x13, "CP932"},
    {0x14, "CP850"},  {0x15, "CP437"},  {0x16, "CP850"},  {0x17, "CP865"},     {0x18, "CP437"},
    {0x19, "CP437"},  {0x1A, "CP850"},  {0x1B, "CP437"},  {0x1C, "CP863"},     {0x1D, "CP850"},
    {0x1F, "CP852"},  {0x22, "CP852"},  {0x23, "CP852"},  {0x24, "CP860"},     {0x25, "CP850"},
    {0x26, "CP866"},  {0x37, "CP850"},  {0x40, "CP852"},  {0x4D, "CP936"},     {0x4E, "CP949"},
    {0x4F, "CP950"},  {0x50, "CP874"},  {0x57, "CP1252"}, {0x58, "CP1252"},    {0x59, "CP1252"},
    {0x64, "CP852"},  {0x65, "CP866"},  {0x66, "CP865"},  {0x67, "CP861"},     {0x6A, "CP737"},
    {0x6B, "CP857"},  {0x6C, "CP863"},  {0x78, "CP950"},  {0x79, "CP949"},     {0x7A, "CP936"},
    {0x7B, "CP932"},  {0x7C, "CP874"},  {0x7D, "CP1255"}, {0x7E, "CP1256"},    {0x86, "CP737"},
    {0x87, "CP852"},  {0x88, "CP857"},  {0xC8, "CP1250"}, {0xC9, "CP1251"},    {0xCA, "CP1254"},
    {0xCB, "CP1253"}, {0xCC, "CP1257"},
};

// The id a new table gets for its code page: the DOS and Windows ids.
constexpr Driver kPreferred[] = {
    {0x01, "CP437"},  {0x02, "CP850"},  {0x03, "CP1252"}, {0x64, "CP852"},  {0x65, "CP866"},
    {0x66, "CP865"},  {0x67, "CP861"},  {0x6A, "CP737"},  {0x6B, "CP857"},  {0x6C, "CP863"},
    {0x24, "CP860"},  {0x7B, "CP932"},  {0x7A, "CP936"},  {0x79, "CP949"},  {0x78, "CP950"},
    {0x7C, "CP874"},  {0xC8, "CP1250"}, {0xC9, "CP1251"}, {0xCB, "CP1253"}, {0xCA, "CP1254"},
    {0x7D, "CP1255"}, {0x7E, "CP1256"}, {0xCC, "CP1257"}, {0x04, "MACINTOSH"},
};

// False for an empty text, so a bare prefix such as "cp" is not taken for a numbered code page.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Bytes of the UTF-8 sequence that begins at p (1 for a stray byte).
size_t SequenceLength(const char* p, size_t left) {
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so
  // three. The result is cut to `left`, so a sequence broken off at the end is not read past it.
  // `left` must be at least 1.
  const unsigned char c = static_cast<unsigned char>(*p);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return n <= left ? n : left;
}

// The output side of an iconv loop: converted bytes go to the end of a
// string that grows as needed.
class Output {
 public:
  // Text already in *out stays in front of start_. Until Finish or Undo trims it, the string is
  // longer than what was converted.
  Output(std::string* out, size_t expected) : out_(out), start_(out->size()) {
    out->resize(start_ + expected);
    dst_ = out->data() + start_;
    left_ = expected;
  }
  // Room for at least n more bytes.
  void Reserve(size_t n) {
    if (left_ >= n) return;
    // The resize may move the string's bytes, so the position is kept as an offset and dst_ is set
    // again afterwards. With 56 bytes all used, Reserve(64) makes 176 and leaves 120.
    const size_t used = size_t(dst_ - out_->data());
    out_->resize(out_->size() * 2 + n);
    dst_ = out_->data() + used;
    left_ = out_->size() - used;
  }
  void Append(const char* bytes, size_t n) {
    Reserve(n);
    std::memcpy(dst_, bytes, n);
    dst_ += n;
    left_ -= n;
  }
  // iconv advances the pointer and lowers the count through these two, which keeps them in step
  // with Append.
  char** dst() { return &dst_; }
  size_t* left() { return &left_; }
  void Finish() { out_->resize(size_t(dst_ - out_->data())); }
  void Undo() { out_->resize(start_); }

 private:
  std::string* out_;
  size_t start_;
  char* dst_;
  size_t left_;
};

}  // namespace

const char* ForLanguageDriver(uint8_t id) {
  for (const Driver& d : kDrivers) {
    if (d.id == id) return d.code_page;
  }
  return nullptr;
}

// An exact, case-sensitive comparison: "CP850" gives 0x02, "cp850" gives 0. Each id returned here
// reads back as the same name in ForLanguageDriver.
uint8_t LanguageDriverFor(std::string_view name) {
  for (const Driver& d : kPreferred) {
    if (name == d.code_page) return d.id;
  }
  return 0;
}

std::string Canonical(std::string_view name) {
  std::string s;
  for (char c : name) {
    // Separators are dropped, so "windows-1252" and "Windows 1252" both become "windows1252" and
    // then "CP1252".
    if (c == ' ' || c == '-' || c == '_' || c == '\t' || c == '\r' || c == '\n') continue;
    s += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (s == "utf8" || s == "65001") return "UTF-8";
  if (s == "latin1") return "ISO-8859-1";
  if (s == "latin2") return "ISO-8859-2";
  if (s == "koi8r") return "KOI8-R";
  if (s == "mac" || s == "macroman" || s == "macintosh") return "MACINTOSH";
  // Must come before the all-digits case: "88591" is "8859" and "1", so ISO-8859-1, where the
  // later rule would make it CP88591.
  for (std::string_view prefix : {"iso8859", "8859"}) {
    if (StartsWith(s, prefix) && AllDigits(s.substr(prefix.size()))) {
      return "ISO-8859-" + s.substr(prefix.size());
    }
  }
  for (std::string_view prefix : {"cp", "ibm", "windows", "win", "ansi", "oem", "dos", "ms"}) {
    if (StartsWith(s, prefix) && AllDigits(s.substr(prefix.size()))) return "CP" + s.substr(prefix.size());
  }
  if (AllDigits(s)) return "CP" + s;
  // Built from the name as given, not from `s`, so an unlisted name keeps its separators: "koi8-u"
  // becomes "KOI8-U".
  std::string upper;
  for (char c : name) upper += char(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::unique_ptr<Converter> Converter::Open(const std::string& name) {
  iconv_t to = ::iconv_open("UTF-8", name.c_str());
  if (to == iconv_t(-1)) return nullptr;
  iconv_t from = ::iconv_open(name.c_str(), "UTF-8");
  if (from == iconv_t(-1)) {
    ::iconv_close(to);
    return nullptr;
  }
  // The descriptors are the converter's once it exists; a failed allocation
  // before that closes them here.
  std::unique_ptr<Converter> c;
  try {
    c.reset(new Converter(name, to, from));
  } catch (...) {
    ::iconv_close(to);
    ::iconv_close(from);
    throw;
  }
  c->LearnBytes();
  return c;
}

// Fills bytes_ by converting each of the 256 values alone. single_byte_ is set only after the
// whole round succeeds; an early return leaves Decode on the iconv path and the partly filled
// table unread.
void Converter::LearnBytes() {
  if (name_ == "UTF-8") return;
  for (unsigned b = 0; b < 256; ++b) {
    char in_byte = char(b);
    char* in = &in_byte;
    size_t in_left = 1;
    char out[8];
    char* dst = out;
    size_t dst_left = sizeof out;
    ::iconv(to_utf8_, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(to_utf8_, &in, &in_left, &dst, &dst_left) == size_t(-1)) {
      if (errno != EILSEQ) return;  // the start of a longer character: not one byte a character
      bytes_[b].length = 0;
      continue;
    }
    const size_t n = sizeof out - dst_left;
    // An entry holds one to four bytes; a byte that yields nothing by itself or more than that
    // rules the table out.
    if (n == 0 || n > 4) return;
    bytes_[b].length = uint8_t(n);
    std::memcpy(bytes_[b].bytes, out, n);
  }
  ::iconv(to_utf8_, nullptr, nullptr, nullptr, nullptr);
  single_byte_ = true;
}

Converter::~Converter() {
  ::iconv_close(to_utf8_);
  ::iconv_close(from_utf8_);
}

// Appends to *out and adds to *bad without clearing either, so the caller sets the count to zero
// first and can total it over several calls.
void Converter::Decode(std::string_view bytes, std::string* out, size_t* bad) {
  if (single_byte_) {
    for (char ch : bytes) {
      const Utf8Char& c = bytes_[static_cast<unsigned char>(ch)];
      if (c.length == 0) {
        out->append(kReplacement, 3);
        ++*bad;
      } else {
        out->append(c.bytes, c.length);
      }
    }
    return;
  }
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  Output out_bytes(out, bytes.size() * 4 + 16);
  ::iconv(to_utf8_, nullptr, nullptr, nullptr, nullptr);
  while (in_left > 0) {
    // Any result but -1 means the whole input was consumed. On an error iconv has already moved
    // `in` and the output past what it converted, so the loop resumes there. For the UTF-8 bytes
    // 41 FF 42 it writes A, stops at FF, gets a replacement, then writes B, with *bad up by one.
    if (::iconv(to_utf8_, &in, &in_left, out_bytes.dst(), out_bytes.left()) != size_t(-1)) break;
    if (errno == E2BIG) {  // cannot happen with four bytes a byte, but grows if it does
      out_bytes.Reserve(64);
      continue;
    }
    // A byte of no character (EILSEQ), or a sequence cut off at the end
    // (EINVAL): one replacement character, and on after that byte.
    out_bytes.Append(kReplacement, 3);
    ++in;
    --in_left;
    ++*bad;
    ::iconv(to_utf8_, nullptr, nullptr, nullptr, nullptr);
  }
  out_bytes.Finish();
}

// All or nothing for *out: on failure Undo cuts it back to its length before the call, so earlier
// text survives and no partial conversion remains. *offending is written only on failure.
bool Converter::Encode(std::string_view text, std::string* out, std::string* offending) {
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  Output out_bytes(out, text.size() * 4 + 16);
  ::iconv(from_utf8_, nullptr, nullptr, nullptr, nullptr);
  while (in_left > 0) {
    if (::iconv(from_utf8_, &in, &in_left, out_bytes.dst(), out_bytes.left()) != size_t(-1)) break;
    if (errno == E2BIG) {
      out_bytes.Reserve(64);
      continue;
    }
    // iconv leaves `in` at the start of the sequence it could not convert, so the whole character
    // can be copied from there for a message.
    offending->assign(in, SequenceLength(in, in_left));
    out_bytes.Undo();
    return false;
  }
  // Shift states (none in the code pages of tables) end here.
  ::iconv(from_utf8_, nullptr, nullptr, out_bytes.dst(), out_bytes.left());
  out_bytes.Finish();
  return true;
}

}  // namespace talvoro::codepage
