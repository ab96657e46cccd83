#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "talvoro.h"

namespace {

TEST(PadTest, TrailingZerosAndBlanksBecomeBlanks) {
  struct Case {
    std::string in;
    uint32_t width;
    std::string out;
  } cases[] = {
      {std::string("AB\0\0\0", 5), 5, "AB   "},
      {std::string("\0\0\0", 3), 3, "   "},
      {"ABCDE", 5, "ABCDE"},                          // last byte a letter: unchanged
      {std::string("A\0B \0", 5), 5, std::string("A\0B  ", 5)},  // stops at B
      {"XY", 0, "XY"},                                // width 0: nothing
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(DBFUTLPad(buf.data(), c.width), TV_OK);
    EXPECT_EQ(buf, c.out);
  }
}

TEST(CutTest, RemovesOnlyTrailingBlanks) {
  struct Case {
    std::string in;
    uint32_t width;
    std::string out;  // the whole buffer afterwards
  } cases[] = {
      {"AB   X", 5, std::string("AB\0\0\0\0", 6)},
      {"     X", 5, std::string("\0\0\0\0\0\0", 6)},
      {std::string("A  \0 X", 6), 5, std::string("A  \0\0\0", 6)},  // zero byte stops it
      {"AB", 0, "AB"},                                             // width 0: nothing written
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(DBFUTLCut(buf.data(), c.width), TV_OK);
    EXPECT_EQ(buf, c.out) << c.in;
  }
}

TEST(CutStringTest, TrimsTheSixWhiteSpaceCharactersAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  word\t\r\n", "word"}, {" ", ""}, {" \t\r\n\v\f ", ""}, {"", ""},
      {"a b", "a b"},           {"\x85x\x85", "\x85x\x85"},  // bytes from 0x80 are no space
  };
  for (const auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(CutString(buf), TV_OK);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(SoundexTest, KeepsEveryDigitAndSkipsZeroDigitLetters) {
  struct Case {
    const char* a;
    const char* b;
    uint8_t code;
  } cases[] = {
      {"Robert", "rupert", TV_ALIKE},        // R163
      {"Robert", "Robertson", TV_NOTALIKE},  // R163 vs R16325
      {"Tymczak", "Tynsk", TV_ALIKE},        // T52 both
      {"Ashcraft", "Ashcroft", TV_ALIKE},    // A2613
      {"Pfister", "Pister", TV_ALIKE},       // P236: F shares the P's digit
      {"Lee", "Li", TV_ALIKE},               // L alone
      {"lee", "Lee", TV_ALIKE},              // the first letter is upper-cased too
      {"Smith", "Xmith", TV_NOTALIKE},
      {"\xC4pfel", "\xC4pfel", TV_NOTALIKE},  // first byte from 0x80
      {"", "", TV_NOTALIKE},
      {"A-1", "A", TV_ALIKE},  // non-letters below 0x80 count as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DBFUTLSoundex(c.a, c.b), c.code) << c.a << " / " << c.b;
  }
  const char word[] = "Robert";
  EXPECT_EQ(DBFUTLSoundex(word, "ROBERT"), TV_ALIKE);
  EXPECT_STREQ(word, "Robert");
}

}  // namespace
