// Text helpers shared by the table and profile code.
#ifndef TALVORO_COMMON_TEXT_H_
#define TALVORO_COMMON_TEXT_H_

#include <cstddef>
#include <cstring>
#include <string_view>

namespace talvoro {

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Equal when both have the same length and agree byte for byte, the letters
// A to Z taken without regard to case.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// The text of a fixed field that may lack its terminator.
inline std::string_view BoundedText(const char* p, size_t cap) {
  return std::string_view(p, ::strnlen(p, cap));
}

// Copies `text` and its terminator into a field of `cap` bytes; false (and
// nothing written) when it does not fit.
inline bool CopyText(char* dst, size_t cap, std::string_view text) {
  if (text.size() + 1 > cap) return false;
  if (!text.empty()) std::memcpy(dst, text.data(), text.size());  // an empty view may point nowhere
  dst[text.size()] = '\0';
  return true;
}

bool IsTrimSpace(char c);

}  // namespace talvoro

#endif  // TALVORO_COMMON_TEXT_H_
