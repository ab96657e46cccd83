/*
 * Checks how numeric, date, logical and character values become field bytes and come back, and how
 * fields are found, described and renamed. Most tests build a small table with Open or OpenOne and
 * then get and put at once, relying on the open to have loaded record 1. Puts change the record
 * buffer held behind t_; Bytes writes that buffer to the file, closes the table and returns the
 * field as stored. Bytes therefore comes last for a table, and another open must follow before t_
 * is used again.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "common/numbers.h"
#include "common/record_view.h"
#include "tests/testutil.h"

using namespace testutil;

namespace {

// One table whose single record holds a field of the given shape, so each
// case can put and get through the public API and look at the raw bytes.
class FieldTest : public ::testing::Test {
 protected:
  // May be called repeatedly in one test: a table still open is closed first and F.DBF is then
  // overwritten. A failing ASSERT_EQ leaves just this helper, which has to return void for that
  // macro to compile; the calling test goes on.
  void Open(const std::vector<Field>& fields, const std::string& record) {
    if (t_) DBFClose(t_);
    TableSpec s;
    s.fields = fields;
    s.records = {record};
    path_ = dir_.Path("F.DBF");
    WriteFile(path_, TableBytes(s));
    ASSERT_EQ(DBFOpen(&t_, path_.c_str()), TV_OK);
  }
  // Puts the field under test at record offset 1, behind a blank delete flag, with its bytes
  // padded or cut to the width. GUARD follows directly and holds |||, so a put that runs past its
  // field shows up in Bytes.
  void OpenOne(char type, uint8_t width, uint8_t decimals, const std::string& bytes) {
    std::string rec = " " + bytes;
    rec.resize(1 + size_t(width), ' ');
    Open({{"F", type, width, decimals}, {"GUARD", 'C', 3}}, rec + "|||");
  }
  // The field's bytes after a write of the record buffer.
  std::string Bytes(size_t width) {
    EXPECT_EQ(DBFRECWrite(t_, 1), TV_OK);
    EXPECT_EQ(DBFClose(t_), TV_OK);
    // Cleared so that neither Open nor TearDown closes the same table a second time.
    t_ = nullptr;
    std::string all = ReadFile(path_);
    // The file header (32), two descriptors (64), the terminator (1) and the delete flag (1) put
    // the field at offset 98. This holds for the two-field tables of OpenOne, not for other
    // layouts passed to Open.
    size_t start = 32 + 64 + 1 + 1;
    EXPECT_EQ(all.substr(start + width, 3), "|||") << "the next field changed";
    return all.substr(start, width);
  }
  void TearDown() override {
    if (t_) {
      EXPECT_EQ(DBFClose(t_), TV_OK);
    }
  }
  TempDir dir_;
  std::string path_;
  DbfTable* t_ = nullptr;
};

// With decimals, a number without a minus sign needs a blank in its place, and that blank must
// fit: 99.99 takes six characters, just as -99.99 does. Without decimals no such blank is needed,
// so 12345 fills a width of 5.
TEST_F(FieldTest, NumericPutEncodings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint8_t width, decimals;
    double value;
    const char* bytes;  // nullptr: TV_ETOOLONG and the field unchanged
  } cases[] = {
      {10, 2, 12.5, "     12.50"},
      {6, 2, -99.99, "-99.99"},
      {6, 2, 99.99, " 99.99"},
      {6, 2, 123.45, nullptr},  // seven characters with its blank
      {4, 1, 0.25, " 0.3"},     // exactly halfway: away from zero
      {5, 1, -0.25, " -0.3"},
      {5, 2, 0.125, " 0.13"},
      {5, 2, -0.125, "-0.13"},
      {5, 1, 1.25, "  1.3"},
      {6, 2, 2.675, "  2.67"},  // 2.67499999...: below the half
      {5, 1, 0.15, "  0.1"},    // 0.1499999...
      {5, 2, 0.045, " 0.04"},
      {6, 2, 9.995, "  9.99"},
      {5, 2, 1e-20, " 0.00"},
      {5, 2, -0.001, "-0.00"},
      {4, 2, 0.0, nullptr},  // a blank and 0.00: five characters
      {20, 2, 1e308, nullptr},
      {20, 2, nan, nullptr},
      {20, 2, inf, nullptr},
      {5, 0, 2.9, "    2"},  // truncated, not rounded
      {5, 0, 12345, "12345"},
      {5, 0, 123456, nullptr},
      {5, 0, -42.9, "  -42"},
      {3, 0, -100, nullptr},
      {10, 0, 4294967296.0, "4294967296"},
      {4, 0, -0.5, "   0"},
      {20, 0, -inf, nullptr},
      {1, 0, 7, "7"},
  };
  for (const Case& c : cases) {
    // No expected text contains #, so a refused put that still touched the field would be noticed.
    OpenOne('N', c.width, c.decimals, std::string(c.width, '#'));
    uint8_t code = DBFFLDNPutNumeric(t_, 1, &c.value);
    if (c.bytes == nullptr) {
      EXPECT_EQ(code, TV_ETOOLONG) << c.value;
      EXPECT_EQ(Bytes(c.width), std::string(c.width, '#')) << c.value;
    } else {
      EXPECT_EQ(code, TV_OK) << c.value;
      EXPECT_EQ(Bytes(c.width), c.bytes) << c.value;
    }
  }
}

// The blank, the 0 and the point take three characters, so 253 decimals need 256 and are refused,
// while 252 decimals fill the 255 exactly.
TEST_F(FieldTest, NumericPutWithManyDecimalsFormsTheWholeText) {
  OpenOne('N', 255, 253, "");
  double third = 1.0 / 3.0;
  EXPECT_EQ(DBFFLDNPutNumeric(t_, 1, &third), TV_ETOOLONG);  // 256 characters with the blank
  OpenOne('N', 255, 252, "");
  double tiny = 0.5;
  EXPECT_EQ(DBFFLDNPutNumeric(t_, 1, &tiny), TV_OK);
  EXPECT_EQ(Bytes(255), " 0.5" + std::string(251, '0'));
}

// Reading stops at the first character that can't continue the number and keeps what came before:
// 1.5.3 gives 1.5 and 12,50 gives 12. Text that starts with no number gives 0 with TV_OK, so the
// code doesn't tell a blank field from a stored zero.
TEST_F(FieldTest, NumericReadsAsAScanWould) {
  struct Case {
    const char* bytes;
    double value;
  } cases[] = {
      {"     12.50", 12.5}, {"          ", 0.0},  {"**********", 0.0}, {" -3.5e2   ", -350.0},
      {"+7        ", 7.0},  {"1.5.3     ", 1.5},  {"  .5      ", 0.5},  {"5.        ", 5.0},
      {"1e        ", 1.0},  {"1e+       ", 1.0},  {"abc       ", 0.0},  {"12,50     ", 12.0},
      {" \t 3     ", 3.0},  {"-         ", 0.0},  {"1e-999    ", 0.0},
  };
  for (const Case& c : cases) {
    OpenOne('N', 10, 2, c.bytes);
    // No row expects -1, so a getter that stored nothing would fail even the rows that expect 0.
    double v = -1;
    EXPECT_EQ(DBFFLDNGetNumeric(t_, 1, &v), TV_OK) << c.bytes;
    EXPECT_EQ(v, c.value) << c.bytes;
  }
  // Too large a number reads as infinity and still gives TV_OK, although NumericPutEncodings
  // expects infinity to be refused on the way in.
  OpenOne('N', 10, 0, "1e999");
  double v = 0;
  EXPECT_EQ(DBFFLDNGetNumeric(t_, 1, &v), TV_OK);
  EXPECT_TRUE(std::isinf(v) && v > 0);
}

// The getters read numbers and dates a word at a time where they can; what
// they give is what the general readers give, to the last bit, for random
// texts in fields of many shapes and places (some too near the record's
// start for a word to be read before them).
TEST_F(FieldTest, QuickReadsAreTheGeneralReadersOnRandomTexts) {
  const std::vector<Field> fields = {{"A", 'N', 3, 0},  {"B", 'N', 10, 2}, {"C", 'N', 8, 0}, {"D", 'N', 5, 3},
                                     {"E", 'N', 12, 0}, {"G", 'N', 9, 7},  {"H", 'D', 8, 0}, {"I", 'N', 2, 1}};
  // The fixed seed yields the same 3000 records on every run, so a failure can be repeated.
  std::mt19937_64 rng(21);
  const char alphabet[] = "0123456789 .-+e";
  TableSpec s;
  s.fields = fields;
  for (int r = 0; r < 3000; ++r) {
    std::string rec = " ";
    for (const Field& f : fields) {
      std::string text;
      // Runs from 0 to the full length, so wholly blank fields occur as well as fields with no
      // leading blank.
      const size_t blanks = rng() % (f.length + 1u);
      for (size_t k = 0; k < f.length; ++k) {
        // After the blanks, about four characters in five are digits and the rest are drawn from
        // alphabet; the - 1 leaves out its closing NUL.
        text += k < blanks ? ' ' : rng() % 5 ? char('0' + rng() % 10) : alphabet[rng() % (sizeof alphabet - 1)];
      }
      // Some hold the decimal point where the field's decimals put it.
      if (f.decimals > 0 && f.length > f.decimals && rng() % 2) text[f.length - f.decimals - 1u] = '.';
      rec += text;
    }
    s.records.push_back(rec);
  }
  path_ = dir_.Path("Q.DBF");
  WriteFile(path_, TableBytes(s));
  ASSERT_EQ(DBFOpen(&t_, path_.c_str()), TV_OK);
  for (uint32_t r = 1; r <= 3000; ++r) {
    ASSERT_EQ(DBFRECGo(t_, r), TV_OK);
    const std::string& rec = s.records[r - 1];
    // Offset 0 is the delete flag. Adding the field lengths in descriptor order keeps text on the
    // bytes that the getter is reading.
    size_t at = 1;
    for (uint32_t f = 1; f <= fields.size(); ++f) {
      const Field& field = fields[f - 1];
      const char* text = rec.data() + at;
      at += field.length;
      if (field.type == 'D') {
        DbfDate got{}, want{1900, 1, 1};
        ASSERT_EQ(DBFFLDNGetDate(t_, f, &got), TV_OK);
        bool digits = true;
        for (int k = 0; k < 8; ++k) digits = digits && text[k] >= '0' && text[k] <= '9';
        // Eight digits are split 4-2-2 without a calendar check, so 20249931 has to come back as
        // month 99, day 31.
        if (digits) {
          const std::string d(text, 8);
          want = DbfDate{uint32_t(std::stoul(d.substr(0, 4))), uint32_t(std::stoul(d.substr(4, 2))),
                         uint32_t(std::stoul(d.substr(6, 2)))};
        } else {
          talvoro::ParseDate(text, 8, &want);
        }
        ASSERT_EQ(std::tie(got.year, got.month, got.day), std::tie(want.year, want.month, want.day))
            << std::string(text, 8);
        continue;
      }
      double got = 0;
      ASSERT_EQ(DBFFLDNGetNumeric(t_, f, &got), TV_OK);
      // The general reader: a plainly written number at once, any other
      // text as " %lf" reads it (0 when it reads nothing).
      double want = 0;
      if (!talvoro::record_view::PlainNumber(text, field.length, &want)) {
        // Cleared again, so that nothing PlainNumber may have stored before refusing the text
        // reaches the comparison.
        want = 0;
        (void)talvoro::ParseNumber(text, field.length, &want);
      }
      // Comparing the bytes is stricter than ==, which takes -0.0 and 0.0 as equal.
      ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
          << '"' << std::string(text, field.length) << "\" " << got << " " << want;
    }
  }
}

TEST_F(FieldTest, NumbersIgnoreTheHostLocale) {
  // The German locale uses a comma as its decimal point, so a plain strtod would read 1.25 as 1
  // and a plain printf would write 12,50.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale here";
  OpenOne('N', 10, 2, "      1.25");
  double v = 0, w = 12.5;
  EXPECT_EQ(DBFFLDNGetNumeric(t_, 1, &v), TV_OK);
  EXPECT_EQ(v, 1.25);
  EXPECT_EQ(DBFFLDNPutNumeric(t_, 1, &w), TV_OK);
  // The locale belongs to the whole process and has to be put back before other tests run. The
  // checks above are EXPECTs, which don't leave the test early and so can't skip this line.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(Bytes(10), "     12.50");
}

// A put forms year, month and day with leading zeros, then cuts the text or pads it with blanks to
// the width. Year 12345 gives 123450101, of which 12345010 is stored, and the cut is not reported.
TEST_F(FieldTest, DateEncodings) {
  struct Put {
    uint8_t width;
    DbfDate date;
    const char* bytes;
  } puts[] = {
      {8, {2024, 2, 29}, "20240229"},
      {8, {1, 2, 3}, "00010203"},
      {8, {12345, 1, 1}, "12345010"},  // only the first eight characters
      {6, {2024, 2, 29}, "202402"},
      {10, {2024, 2, 29}, "20240229  "},
      {0, {2024, 2, 29}, ""},
  };
  for (const Put& p : puts) {
    OpenOne('D', p.width, 0, std::string(p.width, '#'));
    EXPECT_EQ(DBFFLDNPutDate(t_, 1, &p.date), TV_OK);
    EXPECT_EQ(Bytes(p.width), p.bytes);
  }
  // Parts that are missing read as 1900, 1 and 1. Blanks are skipped, not counted as columns: "
  // 2024 1 " gives year 2024, where fixed columns would give 202. Month 13 passes unchecked, and
  // digits after the eighth are ignored.
  struct Get {
    uint8_t width;
    const char* bytes;
    DbfDate date;
  } gets[] = {
      {8, "20240229", {2024, 2, 29}}, {8, "        ", {1900, 1, 1}}, {8, "1999    ", {1999, 1, 1}},
      {8, "19991301", {1999, 13, 1}}, {8, " 2024 1 ", {2024, 1, 1}}, {8, "abcdefgh", {1900, 1, 1}},
      {6, "202402", {2024, 2, 1}},    {10, "2024022999", {2024, 2, 29}}, {0, "", {1900, 1, 1}},
  };
  for (const Get& g : gets) {
    OpenOne('D', g.width, 0, g.bytes);
    DbfDate d{};
    EXPECT_EQ(DBFFLDNGetDate(t_, 1, &d), TV_OK) << g.bytes;
    EXPECT_EQ(d.year, g.date.year) << g.bytes;
    EXPECT_EQ(d.month, g.date.month) << g.bytes;
    EXPECT_EQ(d.day, g.date.day) << g.bytes;
  }
}

TEST_F(FieldTest, LogicalEncodings) {
  for (char c : std::string(" FfNn")) {
    OpenOne('L', 1, 0, std::string(1, c));
    int32_t flag = 9;
    EXPECT_EQ(DBFFLDNGetLogical(t_, 1, &flag), TV_OK);
    EXPECT_EQ(flag, 0) << c;
  }
  // Characters outside the first loop's set read as true, even ? and x, which are no usual yes
  // marks.
  for (char c : std::string("TtYy?x")) {
    OpenOne('L', 1, 0, std::string(1, c));
    int32_t flag = 9;
    EXPECT_EQ(DBFFLDNGetLogical(t_, 1, &flag), TV_OK);
    EXPECT_EQ(flag, 1) << c;
  }
  struct Put {
    int32_t flag;
    const char* bytes;
  } puts[] = {{5, "Y"}, {0, "N"}, {-1, "Y"}};
  for (const Put& p : puts) {
    OpenOne('L', 1, 0, "?");
    EXPECT_EQ(DBFFLDNPutLogical(t_, 1, &p.flag), TV_OK);
    EXPECT_EQ(Bytes(1), p.bytes);
  }
  // In a wider logical field just the first byte is replaced; the ab behind it stays.
  OpenOne('L', 3, 0, "?ab");
  int32_t yes = 1;
  EXPECT_EQ(DBFFLDNPutLogical(t_, 1, &yes), TV_OK);
  EXPECT_EQ(Bytes(3), "Yab");
}

TEST_F(FieldTest, CharacterEncodings) {
  OpenOne('C', 5, 0, "HELLO");
  const char ab[] = "AB";
  EXPECT_EQ(DBFFLDNPutCharacter(t_, 1, ab), TV_OK);
  EXPECT_STREQ(ab, "AB");
  char out[6];
  EXPECT_EQ(DBFFLDNGetCharacter(t_, 1, out), TV_OK);
  EXPECT_STREQ(out, "AB");
  // Six characters don't fit a width of 5. The put is refused as a whole, so the AB stored before
  // is still there.
  EXPECT_EQ(DBFFLDNPutCharacter(t_, 1, "ABCDEF"), TV_ETOOLONG);
  EXPECT_EQ(Bytes(5), "AB   ");

  OpenOne('C', 5, 0, "HELLO");
  EXPECT_EQ(DBFFLDNPutCharacter(t_, 1, "WORLD"), TV_OK);
  EXPECT_EQ(Bytes(5), "WORLD");
  OpenOne('C', 5, 0, "HELLO");
  EXPECT_EQ(DBFFLDNPutCharacter(t_, 1, ""), TV_OK);
  EXPECT_EQ(Bytes(5), "     ");

  // Trailing blanks are dropped and leading ones kept. A NUL ends the text, and the blank before
  // it then survives: "A " comes back from the third row. Its explicit length of 5 keeps the bytes
  // after the NUL in the test string.
  struct Get {
    std::string bytes;
    std::string text;
  } gets[] = {{" AB  ", " AB"}, {"     ", ""}, {std::string("A \0 B", 5), "A "}, {"A B C", "A B C"}};
  for (const Get& g : gets) {
    OpenOne('C', 5, 0, g.bytes);
    char text[6];
    EXPECT_EQ(DBFFLDNGetCharacter(t_, 1, text), TV_OK);
    EXPECT_EQ(std::string(text), g.text);
  }
}

TEST_F(FieldTest, LayoutQueries) {
  WriteFile(dir_.Path("F.DBT"), MemoHeader(1));
  Open({{"NAME", 'C', 20}, {"PRICE", 'N', 10, 2}, {"BORN", 'D', 8}, {"PAID", 'L', 1}, {"NOTES", 'M', 10}},
       std::string(50, ' '));
  struct Case {
    uint32_t field;
    char type;
    uint32_t length;
    uint8_t decimal_code;
    uint32_t decimals;
    const char* name;
  } cases[] = {{1, 'C', 20, TV_ETYPE, 0, "NAME"},
               {2, 'N', 10, TV_OK, 2, "PRICE"},
               {3, 'D', 8, TV_ETYPE, 0, "BORN"},
               {4, 'L', 1, TV_ETYPE, 0, "PAID"},
               {5, 'M', 10, TV_ETYPE, 0, "NOTES"}};
  for (const Case& c : cases) {
    char type = 0, name[11];
    uint32_t length = 0, decimals = 99;
    EXPECT_EQ(DBFFLDNType(t_, c.field, &type), TV_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(DBFFLDNLength(t_, c.field, &length), TV_OK);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(DBFFLDNDecimal(t_, c.field, &decimals), c.decimal_code);
    if (c.decimal_code == TV_OK) {
      EXPECT_EQ(decimals, c.decimals);
    }
    EXPECT_EQ(DBFFLDName(t_, c.field, name), TV_OK);
    EXPECT_STREQ(name, c.name);
  }
  double block = 7;
  EXPECT_EQ(DBFFLDNPutNumeric(t_, 5, &block), TV_OK);  // memo fields take block numbers
  // The other direction is closed: a memo field accepts a number but doesn't give one back.
  double out;
  EXPECT_EQ(DBFFLDNGetNumeric(t_, 5, &out), TV_ETYPE);
}

// Every operation, in the order its checks run: handle, number, type, value.
TEST_F(FieldTest, CodesComeInTheirOrder) {
  Open({{"NAME", 'C', 3}, {"AMOUNT", 'N', 5, 1}}, "    12.5");
  char text[16];
  double v = 1;
  DbfDate d{2000, 1, 1};
  int32_t flag = 1;
  char type;
  uint32_t u;
  DbfTable* dead = nullptr;
  // The failed open is expected to leave a handle that later calls answer with TV_EBADTABLE, not
  // with the TV_ENULLTABLE of a null pointer.
  ASSERT_EQ(DBFOpen(&dead, dir_.Path("nothing").c_str()), TV_EOPEN);
  struct Case {
    const char* what;
    std::function<uint8_t(DbfTable*, uint32_t)> op;
    // The field that suits the operation, or 0 where neither does, as for dates and logicals.
    uint32_t good_field;
    uint8_t wrong_type;  // code on the other field
  };
  std::vector<Case> cases = {
      {"GetCharacter", [&](DbfTable* t, uint32_t f) { return DBFFLDNGetCharacter(t, f, text); }, 1, TV_ETYPE},
      {"PutCharacter", [&](DbfTable* t, uint32_t f) { return DBFFLDNPutCharacter(t, f, "ABCD"); }, 1, TV_ETYPE},
      {"GetNumeric", [&](DbfTable* t, uint32_t f) { return DBFFLDNGetNumeric(t, f, &v); }, 2, TV_ETYPE},
      {"PutNumeric", [&](DbfTable* t, uint32_t f) { return DBFFLDNPutNumeric(t, f, &v); }, 2, TV_ETYPE},
      {"GetDate", [&](DbfTable* t, uint32_t f) { return DBFFLDNGetDate(t, f, &d); }, 0, TV_ETYPE},
      {"PutDate", [&](DbfTable* t, uint32_t f) { return DBFFLDNPutDate(t, f, &d); }, 0, TV_ETYPE},
      {"GetLogical", [&](DbfTable* t, uint32_t f) { return DBFFLDNGetLogical(t, f, &flag); }, 0, TV_ETYPE},
      {"PutLogical", [&](DbfTable* t, uint32_t f) { return DBFFLDNPutLogical(t, f, &flag); }, 0, TV_ETYPE},
      {"Type", [&](DbfTable* t, uint32_t f) { return DBFFLDNType(t, f, &type); }, 1, TV_OK},
      {"Length", [&](DbfTable* t, uint32_t f) { return DBFFLDNLength(t, f, &u); }, 1, TV_OK},
      {"Decimal", [&](DbfTable* t, uint32_t f) { return DBFFLDNDecimal(t, f, &u); }, 2, TV_ETYPE},
      {"Name", [&](DbfTable* t, uint32_t f) { return DBFFLDName(t, f, text); }, 1, TV_OK},
  };
  for (const Case& c : cases) {
    // Field 99 doesn't exist either, so this shows that the handle is checked before the number.
    EXPECT_EQ(c.op(nullptr, 99), TV_ENULLTABLE) << c.what;
    EXPECT_EQ(c.op(dead, 1), TV_EBADTABLE) << c.what;
    EXPECT_EQ(c.op(t_, 0), TV_ERANGE) << c.what;
    EXPECT_EQ(c.op(t_, 3), TV_ERANGE) << c.what;
    EXPECT_EQ(c.op(t_, UINT32_MAX), TV_ERANGE) << c.what;
    // A good_field of 0 or 2 selects field 1, and 1 selects field 2.
    uint32_t other = c.good_field == 1 ? 2 : 1;
    EXPECT_EQ(c.op(t_, other), c.wrong_type) << c.what;
  }
  // Too long for a field of the wrong type: the type decides.
  EXPECT_EQ(DBFFLDNPutCharacter(t_, 2, "far too long a text"), TV_ETYPE);
  EXPECT_EQ(DBFFLDNRename(t_, 0, "X"), TV_ERANGE);
}

TEST_F(FieldTest, LookupByNameIgnoresTheCaseOfAToZOnly) {
  // C4 and E4 are the upper and lower case of one letter in Latin-1, yet they must not match. The
  // escape \xC4 ends at R because R is no hex digit; a name going on with A to F would need a
  // split literal.
  Open({{"NAME", 'C', 3}, {"AMOUNT", 'N', 5, 1}, {"\xC4RGER", 'C', 2}}, "     12.5xy");
  struct Case {
    const char* name;
    uint8_t code;
    uint32_t field;
  } cases[] = {{"AMOUNT", TV_OK, 2}, {"amount", TV_OK, 2}, {"Amount", TV_OK, 2}, {"NAME", TV_OK, 1},
               {"AMOUNT ", TV_ENOFIELD, 0}, {"AMOUN", TV_ENOFIELD, 0}, {"", TV_ENOFIELD, 0},
               {"\xC4RGER", TV_OK, 3}, {"\xE4rger", TV_ENOFIELD, 0}};
  for (const Case& c : cases) {
    // A failed lookup must leave the caller's number alone, so 77 has to survive it.
    uint32_t n = 77;
    EXPECT_EQ(DBFFLDNumber(t_, c.name, &n), c.code) << c.name;
    EXPECT_EQ(n, c.code == TV_OK ? c.field : 77u) << c.name;
    EXPECT_EQ(FindField(t_, c.name, &n), c.code) << c.name;
  }
  uint32_t n;
  EXPECT_EQ(DBFFLDNumber(t_, nullptr, &n), TV_ENOFIELD);
  EXPECT_EQ(DBFFLDNumber(nullptr, "NAME", &n), TV_ENULLTABLE);
  double v;
  char text[8];
  EXPECT_EQ(DBFFLDGetNumeric(t_, "name", &v), TV_ETYPE);
  EXPECT_EQ(DBFFLDGetNumeric(t_, "amount", &v), TV_OK);
  EXPECT_EQ(v, 12.5);
  EXPECT_EQ(DBFFLDGetCharacter(t_, "missing", text), TV_ENOFIELD);
  EXPECT_EQ(DBFFLDGetCharacter(nullptr, "missing", text), TV_ENULLTABLE);
  EXPECT_EQ(DBFFLDPutCharacter(t_, "name", "toolong"), TV_ETOOLONG);
  EXPECT_EQ(DBFFLDPutCharacter(t_, nullptr, "x"), TV_ENOFIELD);
}

TEST_F(FieldTest, RenameLivesInTheHandleOnly) {
  Open({{"NAME", 'C', 3}, {"AMOUNT", 'N', 5, 1}, {"CITY", 'C', 2}}, "     12.5xy");
  // Field 3 now has the name of field 1 in another case. Duplicates are accepted, and a lookup
  // then finds the lower number.
  EXPECT_EQ(DBFFLDNRename(t_, 3, "Name"), TV_OK);
  uint32_t n = 0;
  EXPECT_EQ(DBFFLDNumber(t_, "NAME", &n), TV_OK);
  EXPECT_EQ(n, 1u);  // the first of two equal names
  // No field is called CITY any more. Renaming by name reports that as TV_ERANGE, unlike
  // DBFFLDGetCharacter, which gives TV_ENOFIELD for an unknown name.
  EXPECT_EQ(DBFFLDRename(t_, "city", "TOWN"), TV_ERANGE);
  EXPECT_EQ(DBFFLDRename(t_, nullptr, "TOWN"), TV_ERANGE);
  EXPECT_EQ(DBFFLDRename(t_, "amount", "PRICE"), TV_OK);
  EXPECT_EQ(DBFFLDNumber(t_, "price", &n), TV_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(DBFFLDNRename(t_, 2, "ELEVENCHARS"), TV_ETOOLONG);
  EXPECT_EQ(DBFFLDNRename(t_, 2, nullptr), TV_ETOOLONG);
  EXPECT_EQ(DBFFLDNRename(t_, 2, "TENCHARSXY"), TV_OK);
  char name[11];
  EXPECT_EQ(DBFFLDName(t_, 2, name), TV_OK);
  EXPECT_STREQ(name, "TENCHARSXY");
  // Neither writing a record nor closing the table carries the new names into the file, so the
  // reopened table has AMOUNT and CITY again.
  EXPECT_EQ(DBFRECWrite(t_, 1), TV_OK);
  EXPECT_EQ(DBFClose(t_), TV_OK);
  ASSERT_EQ(DBFOpen(&t_, path_.c_str()), TV_OK);
  EXPECT_EQ(DBFFLDNumber(t_, "AMOUNT", &n), TV_OK);
  EXPECT_EQ(DBFFLDNumber(t_, "CITY", &n), TV_OK);
  EXPECT_EQ(n, 3u);
}

TEST_F(FieldTest, ElevenByteNamesWithoutTerminator) {
  // Eleven letters leave no room for a NUL in the descriptor. A lookup compares all eleven, while
  // DBFFLDName returns the first ten and a NUL to fit name[11], so the name it returns doesn't
  // find this field.
  Open({{"ABCDEFGHIJK", 'C', 3}}, "    ");
  uint32_t n = 0;
  EXPECT_EQ(DBFFLDNumber(t_, "abcdefghijk", &n), TV_OK);
  EXPECT_EQ(DBFFLDNumber(t_, "ABCDEFGHIJ", &n), TV_ENOFIELD);
  char name[11];
  EXPECT_EQ(DBFFLDName(t_, 1, name), TV_OK);
  EXPECT_STREQ(name, "ABCDEFGHIJ");
}

}  // namespace
