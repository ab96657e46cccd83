#include "client/encoding.h"

#include <locale.h>
#include <wchar.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "client/schema.h"
#include "client/text.h"
#include "client/values.h"

namespace talvoro::client {
namespace {

// The .cpg file of a table: its name with the extension replaced, in either
// letter case.
// Only a regular file counts, opened without waiting (a FIFO would block),
// and only its first bytes are read: a code page name is short, and a .cpg
// that is a link to /dev/zero or a big file must not be read whole.
constexpr size_t kCpgMax = 256;

bool ReadCpg(const std::string& path, std::string* text, std::string* where) {
  const std::string lower = CpgPathFor(path);
  const std::string stem = lower.substr(0, lower.size() - 4);
  for (const char* ext : {".cpg", ".CPG", ".Cpg"}) {
    const int fd = ::open((stem + ext).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    char buf[kCpgMax + 1];
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t r = ::read(fd, buf + got, sizeof buf - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    ::close(fd);
    // Longer than any name: kept as it is, so that it fails as a name no
    // system converts (and the message shows its start).
    text->assign(buf, got);
    *where = stem + ext;
    return true;
  }
  return false;
}

// Whether text in the code page stores ASCII letters and digits as their own
// bytes and no other character in ASCII bytes. Text of ASCII bytes is never
// converted (it reads the same in every code page we take), so a code page
// that writes letters as ASCII escapes (ISO-2022-JP, UTF-7) or moves the
// ASCII letters (EBCDIC) would be read wrong without a word.
bool AsciiTransparent(codepage::Converter& c) {
  // Letters, digits and the blank must read as themselves (national
  // variants that put a currency sign where ASCII has a backslash pass).
  std::string ascii = " 0123456789";
  for (char c = 'A'; c <= 'Z'; ++c) ascii += {c, char(c + ('a' - 'A'))};
  std::string out;
  size_t bad = 0;
  c.Decode(ascii, &out, &bad);
  if (bad != 0 || out != ascii) return false;
  // Letters of several scripts: any the code page holds must leave ASCII.
  for (const char* sample : {"\xC3\xA9", "\xD0\x96", "\xE3\x81\x82", "\xE4\xB8\xAD", "\xCE\xB1", "\xD7\x90"}) {
    std::string encoded, offending;
    if (c.Encode(sample, &encoded, &offending) && !encoded.empty() && codepage::IsAscii(encoded)) return false;
  }
  return true;
}

std::string Hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The code point of one UTF-8 sequence, or -1.
long CodePoint(std::string_view s) {
  if (s.empty()) return -1;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || s.size() < n) return -1;
  long cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const unsigned char d = static_cast<unsigned char>(s[i]);
    if ((d >> 6) != 2) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  return cp;
}

// A locale for character widths, whatever the program's own locale is.
locale_t Utf8Locale() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// Width of the character at s (its bytes in *used).
int CharWidth(std::string_view s, size_t* used) {
  locale_t loc = Utf8Locale();
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80 || loc == locale_t(0)) {
    *used = 1;
    return 1;
  }
  locale_t old = ::uselocale(loc);
  wchar_t wc = 0;
  mbstate_t state{};
  size_t n = ::mbrtowc(&wc, s.data(), s.size(), &state);
  int w = 1;
  if (n == size_t(-1) || n == size_t(-2) || n == 0) {
    n = 1;
  } else {
    w = ::wcwidth(wc);
    if (w < 0) w = 1;
  }
  ::uselocale(old);
  *used = n;
  return w;
}

// A converter for the code page `name` (canonical), or null and *error
// when this system does not convert it or it writes letters as ASCII bytes;
// `where` follows the name in the message.
std::unique_ptr<codepage::Converter> OpenChecked(const std::string& name, const std::string& where,
                                                 std::string* error) {
  std::unique_ptr<codepage::Converter> c = codepage::Converter::Open(name);
  if (!c) {
    *error = "the code page " + Shown(name) + where + " is not one this system converts";
  } else if (!AsciiTransparent(*c)) {
    *error = "the code page " + Shown(name) + where + " writes characters as ASCII bytes, which dBASE text cannot be read in";
    c.reset();
  }
  return c;
}

// Whether the text of a table that names no code page reads as UTF-8: the
// character fields of its first records and its memo texts, a megabyte at
// most, hold at least one multi-byte sequence and nothing that is not
// UTF-8. The handle is left on record 1, as the open left it.
bool LooksLikeUtf8(DbfTable* table, size_t* sampled) {
  constexpr size_t kSampleMost = size_t(1) << 20;
  const std::vector<FieldInfo> fields = LoadSchema(table);
  uint32_t count = 0;
  DBFRECCount(table, &count);
  bool multibyte = false, valid = true;
  std::vector<char> scratch;
  std::string memo;
  auto look = [&](std::string_view bytes) {
    *sampled += bytes.size();
    if (codepage::IsAscii(bytes)) return;
    for (size_t i = 0; i < bytes.size() && valid;) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (n == 0 || i + n > bytes.size() || CodePoint(bytes.substr(i, n)) < 0) {
        valid = false;
        break;
      }
      multibyte = true;
      i += n;
    }
  };
  // The fields of a record whose first `inside` bytes are the file's (the
  // rest of the record buffer reads as blanks).
  auto look_record = [&](const char* record, size_t inside) {
    for (const FieldInfo& f : fields) {
      if (f.type == 'C') {
        if (size_t(f.offset) + f.width <= inside) {
          look(std::string_view(record + f.offset, f.width));
        } else {
          *sampled += f.width;  // blanks
        }
      } else if (f.type == 'M' && DBFMEMNExist(table, f.number) == TV_OK &&
                 MemoText(table, f.number, &scratch, &memo) == TV_OK) {
        look(std::string_view(memo).substr(0, kSampleMost));
        (void)DBFRECView(table, &record);
      }
      if (!valid) break;
    }
  };
  DbfTableInfo info{};
  const bool memos = std::any_of(fields.begin(), fields.end(), [](const FieldInfo& f) { return f.type == 'M'; });
  if (!memos && DBFInfo(table, &info) == TV_OK && info.record_length > 0) {
    // Without memo texts, the records as the file holds them, many at once.
    const size_t length = info.record_length;
    for (uint32_t r = 1; r <= count && valid && *sampled < kSampleMost;) {
      uint32_t n = count - r + 1;
      const char* run = nullptr;
      if (DBFRECViewRun(table, r, &n, &run) != TV_OK) break;
      for (uint32_t k = 0; k < n && valid && *sampled < kSampleMost; ++k, ++r) look_record(run + k * length, length);
    }
  } else {
    for (uint32_t r = 1; r <= count && valid && *sampled < kSampleMost; ++r) {
      const char* record = nullptr;
      if (DBFRECGo(table, r) != TV_OK || DBFRECView(table, &record) != TV_OK) break;
      look_record(record, SIZE_MAX);
    }
  }
  if (count > 0) (void)DBFRECGo(table, 1);
  return valid && multibyte;
}

}  // namespace

std::string CpgPathFor(const std::string& table_path) {
  const size_t slash = table_path.find_last_of('/');
  const size_t dot = table_path.find_last_of('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? table_path.substr(0, dot) : table_path) + ".cpg";
}

bool DecideEncoding(const std::string& path, DbfTable* table, const std::string& explicit_name, Encoding* out,
                    std::string* error) {
  std::string cpg, cpg_path;
  DbfTableInfo info{};
  if (!explicit_name.empty()) {
    out->name = codepage::Canonical(explicit_name);
    out->source = "as given";
  } else if (ReadCpg(path, &cpg, &cpg_path)) {
    out->name = codepage::Canonical(cpg);
    out->source = "named by " + cpg_path;
  } else if (DBFInfo(table, &info) == TV_OK && info.language_driver != 0 &&
             codepage::ForLanguageDriver(info.language_driver) != nullptr) {
    out->name = codepage::ForLanguageDriver(info.language_driver);
    out->source = "language driver " + Hex(info.language_driver) + " in the header";
  } else {
    out->name = kDefaultCodePage;
    out->defaulted = true;
    const std::string none = info.language_driver != 0
                                 ? "language driver " + Hex(info.language_driver) + " names no code page TALVORO knows"
                                 : "the table names no code page (byte 29 is 0, no .cpg file)";
    size_t sampled = 0;
    if (LooksLikeUtf8(table, &sampled)) {
      out->name = "UTF-8";
      out->guessed = true;
      out->source = "guessed: " + none + ", and its text is UTF-8 (" + std::to_string(sampled) + " bytes looked at)";
    } else {
      out->source = "default: " + none;
    }
  }
  out->converter = OpenChecked(out->name, " (" + out->source + ")", error);
  return out->converter != nullptr;
}

bool CheckCodePage(const std::string& name, std::string* error) {
  return OpenChecked(codepage::Canonical(name), "", error) != nullptr;
}

bool FromUtf8(Encoding& e, std::string_view text, std::string* out, std::string* refusal) {
  if (codepage::IsAscii(text)) {
    out->assign(text);
    return true;
  }
  out->clear();
  std::string offending;
  if (e.converter->Encode(text, out, &offending)) return true;
  const long cp = CodePoint(offending);
  if (cp < 0) {
    *refusal = "the value is not UTF-8 text (byte " + Hex(static_cast<unsigned char>(offending[0])) + ")";
  } else {
    char code[32];
    std::snprintf(code, sizeof code, "U+%04lX", cp);
    *refusal = "the character \"" + offending + "\" (" + code + ") has no place in " + e.name;
  }
  return false;
}

size_t DisplayWidth(std::string_view text) {
  if (codepage::IsAscii(text)) return text.size();
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    size_t used = 1;
    width += size_t(CharWidth(text.substr(i), &used));
    i += used;
  }
  return width;
}

std::string_view FitWidth(std::string_view text, size_t columns) {
  if (codepage::IsAscii(text)) return text.substr(0, columns);
  size_t width = 0, i = 0;
  while (i < text.size()) {
    size_t used = 1;
    const size_t w = size_t(CharWidth(text.substr(i), &used));
    if (width + w > columns) break;
    width += w;
    i += used;
  }
  return text.substr(0, i);
}

}  // namespace talvoro::client
