// Blank-filled fields, trimming and sound codes.
#include "common/text.h"

#include <cstdint>
#include <string>

#include "common/codes.h"

namespace talvoro {

// Compares against six fixed characters, so the result does not depend on the locale and bytes
// from 0x80 up never count as space.
bool IsTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

// Digits of A to Z. Characters below 0x80 that are not letters get '0', so
// they are skipped like vowels and never match a coded digit.
constexpr const char kSoundDigits[] = "01230120022455012623010202";

char SoundDigit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return kSoundDigits[c - 'A'];
  return '0';
}

// The first letter, then the digits, neither padded nor cut to a fixed length. "Pepper" and
// "Piper" both give P6.
std::string SoundCode(const char* word) {
  std::string code;
  code.push_back(UpperAscii(word[0]));
  char last = SoundDigit(static_cast<unsigned char>(UpperAscii(word[0])));
  for (const char* p = word + 1; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(UpperAscii(*p));
    // Skipped without touching `last`, so equal digits on either side still merge.
    if (c >= 0x80) continue;
    char d = SoundDigit(c);
    // A vowel does not reset `last` either: the second P of "Piper" repeats the first letter's 1
    // and is dropped.
    if (d == '0' || d == last) continue;
    code.push_back(d);
    last = d;
  }
  return code;
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

uint8_t DBFUTLPad(char* buffer, uint32_t width) noexcept {
  if (width == 0 || buffer == nullptr) return TV_OK;
  uint32_t i = width;
  if (buffer[i - 1] != ' ' && buffer[i - 1] != '\0') return TV_OK;
  // Works back from the end and stops at the first other byte: "AB\0 \0" of width 5 becomes "AB"
  // and three blanks.
  while (i > 0 && (buffer[i - 1] == ' ' || buffer[i - 1] == '\0')) {
    buffer[i - 1] = ' ';
    --i;
  }
  return TV_OK;
}

uint8_t DBFUTLCut(char* buffer, uint32_t width) noexcept {
  if (width == 0 || buffer == nullptr) return TV_OK;
  // Writes one byte past the field, so the buffer must hold width + 1 bytes.
  buffer[width] = '\0';
  uint32_t i = width;
  while (i > 0 && buffer[i - 1] == ' ') {
    buffer[i - 1] = '\0';
    --i;
  }
  return TV_OK;
}

uint8_t CutString(char* text) noexcept {
  if (text == nullptr) return TV_OK;
  size_t len = std::strlen(text);
  while (len > 0 && IsTrimSpace(text[len - 1])) --len;
  size_t start = 0;
  while (start < len && IsTrimSpace(text[start])) ++start;
  // The ranges may overlap, which memcpy does not allow.
  std::memmove(text, text + start, len - start);
  text[len - start] = '\0';
  return TV_OK;
}

uint8_t DBFUTLSoundex(const char* first, const char* second) noexcept {
  if (first == nullptr || second == nullptr || first[0] == '\0' || second[0] == '\0') {
    return TV_NOTALIKE;
  }
  // Even identical words are not alike when they start with such a byte.
  if (static_cast<unsigned char>(first[0]) >= 0x80 ||
      static_cast<unsigned char>(second[0]) >= 0x80) {
    return TV_NOTALIKE;
  }
  return Guard([&]() -> Code {
    return SoundCode(first) == SoundCode(second) ? TV_ALIKE : TV_NOTALIKE;
  });
}

}  // extern "C"
