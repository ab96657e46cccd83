// FoxPro, Visual FoxPro and dBASE 7 tables: which opens take them, their
// descriptors, null flags, binary field types and .FPT memo files, and the
// writes refused on them and on tables whose production index lies beside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "talvoro.h"
#include "tests/testutil.h"

using testutil::TempDir;

namespace {

using testutil::Be32;
using testutil::Desc;
using testutil::FoxTable;
using testutil::FptFile;
using testutil::Le32;
using testutil::Le64;

// Copies the bits of the double unchanged and stores them low byte first, as the binary fields
// hold them. 1.5 has the bits 0x3FF8000000000000, so its last two bytes are F8 3F.
std::string Double(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return Le64(u);
}

uint8_t Open(const std::string& path, uint32_t options, DbfTable** t) { return DBFOpenWith(t, path.c_str(), options); }

// Visual FoxPro's fields of every type, nullable ones among them, and the
// hidden null flags: bits NAME 0, BORN 1, V (length 2, null 3), Q (length 4),
// NOTE 5.
const std::vector<Desc> kVfpFields = {
    {"NAME", 'C', 10, 0, 2},  {"PRICE", 'Y', 8},      {"STAMP", 'T', 8},        {"RATIO", 'B', 8, 2},
    {"QTY", 'I', 4},          {"NUM", 'N', 8, 2},     {"OK", 'L', 1},           {"BORN", 'D', 8, 0, 2},
    {"V", 'V', 10, 0, 2},     {"Q", 'Q', 6, 0, 4},    {"NOTE", 'M', 4, 0, 2},   {"PIC", 'G', 4, 0, 4},
    {"_NullFlags", '0', 1, 0, 5}};

// Joins the values in the order of kVfpFields, with no separators, behind a blank deletion flag; a
// record is 81 bytes. Only the name is padded, and it must not exceed 10 characters or the
// subtraction wraps. The other strings must come at full width: num and born 8, v 10, q 6. A wrong
// width would shift all the fields after it.
std::string VfpRecord(const std::string& name, int64_t price, uint32_t day, uint32_t ms, double ratio, int32_t qty,
                      const std::string& num, char ok, const std::string& born, const std::string& v,
                      const std::string& q, uint32_t note, uint32_t pic, uint8_t nulls) {
  return " " + name + std::string(10 - name.size(), ' ') + Le64(uint64_t(price)) + Le32(day) + Le32(ms) +
         Double(ratio) + Le32(uint32_t(qty)) + num + std::string(1, ok) + born + v + q + Le32(note) + Le32(pic) +
         std::string(1, char(nulls));
}

class FamilyTest : public ::testing::Test {
 protected:
  // Writes the table and its memo file under one base name, which is how the table finds its
  // memos.
  void WriteVfp() {
    // Record 1: every value; record 2: nulls, a short varchar, a short
    // varbinary, zero binary numbers, an empty date and time.
    const std::string v_short = std::string("ab ") + std::string(6, '\0') + char(3);
    // A short varying field keeps its length in its last byte: 2 bytes held, 3 of filling, then a
    // 2, in a width of 6. The string is built with an explicit length because the zero in it would
    // otherwise end it.
    const std::string q_short = std::string("\x01\x00", 2) + std::string(3, '\0') + char(2);
    // Day 2460370 is the Julian day of 2024-02-29, and 49530250 ms is 13:45:30.250. A null byte of
    // 0 marks V and Q as full, so their last byte is data. 0x3F sets bits 0 to 5: NAME, BORN, V
    // and NOTE are null, and V and Q carry a length.
    testutil::WriteFile(dir.Path("vfp.dbf"),
                        FoxTable(0x30, kVfpFields,
                                 {VfpRecord("Ada", 123456, 2460370, 49530250, 1.5, -7, "    3.25", 'T', "18151210",
                                            "0123456789", "bytes!", 8, 9, 0),
                                  VfpRecord("", -10000, 0, 0, 0.0, 0, "        ", 'F', "        ", v_short, q_short,
                                            0, 0, 0x3F)},
                                 0x02));
    // Blocks of 64 bytes behind a header of 512 start at number 512 / 64 = 8. The note takes one
    // block, so the picture follows in block 9. These are the two numbers in record 1.
    testutil::WriteFile(dir.Path("vfp.fpt"),
                        FptFile(64, {{1, "a note"}, {0, std::string("G\0IF", 4) + std::string(100, 'x')}}));
  }
  TempDir dir;
};

// An option admits its own family and no other: TV_OPEN_DBASE7 does not open a FoxPro table, nor
// TV_OPEN_FOXPRO a dBASE 7 one. Versions 0x43 and 0xCB stay refused even with all families
// allowed.
TEST_F(FamilyTest, EachFamilyOpensOnlyWithItsOption) {
  const std::vector<Desc> plain = {{"A", 'C', 3}};
  struct Case {
    uint8_t version;
    uint32_t options;
    uint8_t code;
    uint8_t family;
  } cases[] = {
      {0x30, 0, TV_EVERSION, 0},
      {0x30, TV_OPEN_DBASE7, TV_EVERSION, 0},
      {0x30, TV_OPEN_FOXPRO, TV_OK, TV_FAMILY_VISUAL_FOXPRO},
      {0x31, TV_OPEN_ALL_FAMILIES, TV_OK, TV_FAMILY_VISUAL_FOXPRO},
      {0x32, TV_OPEN_FOXPRO, TV_OK, TV_FAMILY_VISUAL_FOXPRO},
      {0xF5, TV_OPEN_FOXPRO, TV_OK, TV_FAMILY_FOXPRO},
      {0xF5, TV_OPEN_DBASE4, TV_EVERSION, 0},
      {0xFB, TV_OPEN_FOXPRO, TV_OK, TV_FAMILY_FOXBASE},
      {0x02, TV_OPEN_ALL_FAMILIES, TV_OK, TV_FAMILY_FOXBASE},
      {0x8B, TV_OPEN_ALL_FAMILIES, TV_OK, TV_FAMILY_DBASE4},
      {0x03, TV_OPEN_ALL_FAMILIES, TV_OK, TV_FAMILY_DBASE3},
      {0x43, TV_OPEN_ALL_FAMILIES, TV_EVERSION, 0},
      {0xCB, TV_OPEN_ALL_FAMILIES, TV_EVERSION, 0},
  };
  for (const Case& c : cases) {
    // std::hex stays in force for the rest of the message, so the options are printed in
    // hexadecimal too.
    SCOPED_TRACE(testing::Message() << "version 0x" << std::hex << int(c.version) << " options " << c.options);
    std::vector<Desc> fields = plain;
    const std::string path = dir.Path("t.dbf");
    testutil::WriteFile(path, FoxTable(c.version, fields, {" abc"}));
    DbfTable* t = nullptr;
    ASSERT_EQ(Open(path, c.options, &t), c.code);
    // A refused open gives no table to ask or to close.
    if (c.code != TV_OK) continue;
    DbfTableInfo info;
    ASSERT_EQ(DBFInfo(t, &info), TV_OK);
    EXPECT_EQ(info.family, c.family);
    // The version is the byte from the file, so 0x30, 0x31 and 0x32 can still be told apart within
    // one family.
    EXPECT_EQ(info.version, c.version);
    char text[4];
    ASSERT_EQ(DBFFLDNGetCharacter(t, 1, text), TV_OK);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(DBFClose(t), TV_OK);
  }
  // dBASE 7 tables take TV_OPEN_DBASE7.
  const std::string d7 = std::string(TALVORO_FIXTURES) + "/SalesCustomer.dbf";
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFOpen(&t, d7.c_str()), TV_EVERSION);
  EXPECT_EQ(Open(d7, TV_OPEN_FOXPRO | TV_OPEN_READ_ONLY, &t), TV_EVERSION);
  // The fixture is shared by several tests and opened where it lies, hence read only.
  ASSERT_EQ(Open(d7, TV_OPEN_DBASE7 | TV_OPEN_READ_ONLY, &t), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(FamilyTest, VisualFoxProValuesNullsAndMemos) {
  WriteVfp();
  DbfTable* t = nullptr;
  ASSERT_EQ(Open(dir.Path("vfp.dbf"), TV_OPEN_FOXPRO, &t), TV_OK);
  uint32_t count = 0;
  ASSERT_EQ(DBFFLDCount(t, &count), TV_OK);
  // The table has 13 descriptors, and the last one is the hidden field, which cannot be found by
  // name either.
  EXPECT_EQ(count, 12u) << "the null flags are no field of the table";
  uint32_t n = 0;
  EXPECT_EQ(DBFFLDNumber(t, "_NullFlags", &n), TV_ENOFIELD);

  DbfFieldInfo info;
  // The lower-case "v" finds the field, so names are matched without regard to case.
  ASSERT_EQ(DBFFLDInfo(t, "v", &info), TV_OK);
  EXPECT_STREQ(info.name, "V");
  EXPECT_EQ(info.type, 'V');
  EXPECT_EQ(info.flags, TV_FIELD_NULLABLE);
  // The offset counts the deletion flag and the eight fields before V, which gives 56.
  EXPECT_EQ(info.offset, 1u + 10 + 8 + 8 + 8 + 4 + 8 + 1 + 8);
  DbfTableInfo tinfo;
  ASSERT_EQ(DBFInfo(t, &tinfo), TV_OK);
  EXPECT_EQ(tinfo.update_year, 2024) << "FoxPro's year byte 24";
  EXPECT_EQ(tinfo.memo_kind, 5);
  EXPECT_EQ(tinfo.memo_block_size, 64u);

  // Record 1: every value.
  char text[16];
  ASSERT_EQ(DBFFLDGetCharacter(t, "NAME", text), TV_OK);
  EXPECT_STREQ(text, "Ada");
  int64_t units = 0;
  // Currency is a whole number of ten-thousandths: 123456 units are 12.3456 when read as a double.
  ASSERT_EQ(DBFFLDGetCurrency(t, "PRICE", &units), TV_OK);
  EXPECT_EQ(units, 123456);
  double d = 0;
  ASSERT_EQ(DBFFLDGetNumeric(t, "PRICE", &d), TV_OK);
  EXPECT_DOUBLE_EQ(d, 12.3456);
  DbfDateTime when{};
  ASSERT_EQ(DBFFLDGetDateTime(t, "STAMP", &when), TV_OK);
  EXPECT_EQ(when.year, 2024u);
  EXPECT_EQ(when.month, 2u);
  EXPECT_EQ(when.day, 29u);
  EXPECT_EQ(when.hour, 13u);
  EXPECT_EQ(when.minute, 45u);
  EXPECT_EQ(when.second, 30u);
  EXPECT_EQ(when.millisecond, 250u);
  DbfDate date{};
  ASSERT_EQ(DBFFLDGetDate(t, "STAMP", &date), TV_OK);
  EXPECT_EQ(date.day, 29u);
  ASSERT_EQ(DBFFLDGetNumeric(t, "RATIO", &d), TV_OK);
  EXPECT_EQ(d, 1.5);
  int64_t i = 0;
  ASSERT_EQ(DBFFLDGetInteger(t, "QTY", &i), TV_OK);
  EXPECT_EQ(i, -7);
  ASSERT_EQ(DBFFLDGetNumeric(t, "QTY", &d), TV_OK);
  EXPECT_EQ(d, -7.0);
  ASSERT_EQ(DBFFLDGetNumeric(t, "NUM", &d), TV_OK);
  EXPECT_EQ(d, 3.25);
  int32_t flag = 0;
  ASSERT_EQ(DBFFLDGetLogical(t, "OK", &flag), TV_OK);
  EXPECT_EQ(flag, 1);
  // A plain date field can be read as a date with time and then gives midnight.
  ASSERT_EQ(DBFFLDGetDateTime(t, "BORN", &when), TV_OK);
  EXPECT_EQ(when.year, 1815u);
  EXPECT_EQ(when.hour, 0u);
  ASSERT_EQ(DBFFLDGetCharacter(t, "V", text), TV_OK);
  EXPECT_STREQ(text, "0123456789");
  char bytes[16];
  uint32_t length = 0;
  ASSERT_EQ(DBFFLDGetBytes(t, "Q", bytes, sizeof bytes, &length), TV_OK);
  EXPECT_EQ(std::string(bytes, length), "bytes!");
  // A buffer that is too small is refused, but the length still says what is needed: 6 bytes
  // against the 5 offered.
  EXPECT_EQ(DBFFLDGetBytes(t, "Q", bytes, 5, &length), TV_ETOOLONG);
  EXPECT_EQ(length, 6u);
  char memo[256];
  ASSERT_EQ(DBFMEMRead(t, "NOTE", memo), TV_OK);
  EXPECT_STREQ(memo, "a note");
  // The stored length decides where the memo ends. The 104 bytes are "G\0IF" and 100 more, and the
  // second byte is already zero.
  ASSERT_EQ(DBFMEMText(t, "PIC", memo, sizeof memo, &length), TV_OK);
  EXPECT_EQ(length, 104u);
  EXPECT_EQ(std::string(memo, 4), std::string("G\0IF", 4)) << "binary memos keep their zero bytes";
  // None of these may count as blank in a record where each has a value.
  for (const char* f : {"NAME", "PRICE", "STAMP", "RATIO", "QTY", "NUM", "BORN", "V", "Q", "NOTE", "PIC"}) {
    int32_t blank = -1;
    ASSERT_EQ(DBFFLDIsBlank(t, f, &blank), TV_OK);
    EXPECT_EQ(blank, 0) << f;
  }
  // Types the getters cannot hold stay refused.
  EXPECT_EQ(DBFFLDGetInteger(t, "PRICE", &i), TV_ETYPE);
  EXPECT_EQ(DBFFLDGetCurrency(t, "QTY", &units), TV_ETYPE);
  EXPECT_EQ(DBFFLDGetCharacter(t, "Q", text), TV_ETYPE);
  EXPECT_EQ(DBFFLDGetNumeric(t, "STAMP", &d), TV_ETYPE);

  // Record 2: nulls (name, v, born, note), varying lengths, zeros.
  ASSERT_EQ(DBFRECGo(t, 2), TV_OK);
  // Blank covers more than null. NUM holds blanks, STAMP no date and PIC block 0, and all three
  // are blank. RATIO and QTY are zero, yet that is a value in a binary number, so they are not.
  struct Blank {
    const char* field;
    int32_t blank;
  } blanks[] = {{"NAME", 1}, {"PRICE", 0}, {"STAMP", 1}, {"RATIO", 0}, {"QTY", 0}, {"NUM", 1},
                {"BORN", 1}, {"V", 1},     {"Q", 0},     {"NOTE", 1},  {"PIC", 1}};
  for (const Blank& b : blanks) {
    int32_t blank = -1;
    ASSERT_EQ(DBFFLDIsBlank(t, b.field, &blank), TV_OK);
    EXPECT_EQ(blank, b.blank) << b.field;
  }
  // The null answer comes from the flag bits and not from the content: NUM is blank but not null.
  // Q has a bit set too, but that one marks its length.
  for (auto [field, want] : {std::pair{"NAME", 1}, {"V", 1}, {"BORN", 1}, {"NOTE", 1}, {"NUM", 0}, {"Q", 0}}) {
    int32_t null = -1;
    ASSERT_EQ(DBFFLDIsNull(t, field, &null), TV_OK);
    EXPECT_EQ(null, want) << field;
  }
  ASSERT_EQ(DBFFLDGetCurrency(t, "PRICE", &units), TV_OK);
  // -10000 units are -1.0000.
  EXPECT_EQ(units, -10000);
  ASSERT_EQ(DBFFLDGetCharacter(t, "V", text), TV_OK);
  EXPECT_STREQ(text, "ab ") << "a varchar keeps its held bytes, trailing blanks too";
  ASSERT_EQ(DBFFLDGetBytes(t, "Q", bytes, sizeof bytes, &length), TV_OK);
  EXPECT_EQ(std::string(bytes, length), std::string("\x01\x00", 2));
  ASSERT_EQ(DBFFLDGetDateTime(t, "STAMP", &when), TV_OK);
  EXPECT_EQ(when.year, 1900u) << "no date reads as a blank date does";
  EXPECT_EQ(DBFMEMExist(t, "NOTE"), TV_ENOMEMO);
  EXPECT_EQ(DBFMEMExist(t, "PIC"), TV_ENOMEMO);
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(FamilyTest, DbaseSevenTablesAreReadNotWritten) {
  const std::string path = dir.Path("d7.dbf");
  // Works on a copy, because here the table is opened without the read-only option and the copy
  // must come out unchanged byte for byte.
  const std::string before = testutil::ReadFile(std::string(TALVORO_FIXTURES) + "/SalesCustomer.dbf");
  testutil::WriteFile(path, before);
  DbfTable* t = nullptr;
  ASSERT_EQ(Open(path, TV_OPEN_DBASE7, &t), TV_OK);
  uint32_t recno = 0;
  // The family itself bars changes. Writing, appending, deleting, locking for writing and setting
  // the language driver all give the same code.
  EXPECT_EQ(DBFRECWrite(t, 1), TV_ENOWRITE);
  EXPECT_EQ(DBFRECAppend(t, &recno), TV_ENOWRITE);
  EXPECT_EQ(DBFRECDelete(t, 1), TV_ENOWRITE);
  EXPECT_EQ(DBFLockWrite(t), TV_ENOWRITE);
  EXPECT_EQ(DBFSetLanguageDriver(t, 0x57), TV_ENOWRITE);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // Packing takes a path and not the handle, and it refuses the version, so its code differs from
  // those above.
  EXPECT_EQ(DBFPack(path.c_str()), TV_EVERSION);
  EXPECT_EQ(testutil::ReadFile(path), before);
}

TEST_F(FamilyTest, ProductionIndexBesideTheTableRefusesWrites) {
  const std::vector<Desc> fields = {{"A", 'C', 3}};
  const std::string path = dir.Path("idx.dbf");
  // The last argument sets the header flag for a production index. The second record is deleted so
  // that a recall has something to change.
  const std::string bytes = FoxTable(0x03, fields, {" abc", "*def"}, 0x01);
  testutil::WriteFile(path, bytes);
  DbfTable* t = nullptr;
  // The flag alone, no index file: nothing can go stale.
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  EXPECT_EQ(DBFRECWrite(t, 1), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);

  // The index is found although its name is in upper case and the table's in lower case. Its
  // content is all zeros, so its presence is what counts.
  testutil::WriteFile(dir.Path("IDX.MDX"), std::string(1024, '\0'));
  // The write above may have changed the header, so the table is put back to the known bytes
  // before the comparison.
  testutil::WriteFile(path, bytes);
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  char text[4];
  ASSERT_EQ(DBFFLDNGetCharacter(t, 1, text), TV_OK) << "reading needs no index";
  uint32_t recno = 0;
  EXPECT_EQ(DBFRECWrite(t, 1), TV_EINDEX);
  EXPECT_EQ(DBFRECAppend(t, &recno), TV_EINDEX);
  EXPECT_EQ(DBFRECRecall(t, 2), TV_EINDEX);
  ASSERT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(DBFPack(path.c_str()), TV_EINDEX);
  EXPECT_EQ(testutil::ReadFile(path), bytes);

  // With this option the caller accepts that the index no longer fits the table, and the same
  // recall now works.
  ASSERT_EQ(Open(path, TV_OPEN_STALE_INDEX, &t), TV_OK);
  EXPECT_EQ(DBFRECRecall(t, 2), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  // The recall turned the '*' of record 2 into a blank, so the bytes must differ.
  EXPECT_NE(testutil::ReadFile(path), bytes);
}

TEST_F(FamilyTest, DbaseSevenTableFromLazarus) {
  const std::string path = std::string(TALVORO_FIXTURES) + "/SalesCustomer.dbf";
  DbfTable* t = nullptr;
  ASSERT_EQ(Open(path, TV_OPEN_DBASE7 | TV_OPEN_READ_ONLY, &t), TV_OK);
  uint32_t count = 0;
  ASSERT_EQ(DBFRECCount(t, &count), TV_OK);
  EXPECT_EQ(count, 33u);
  ASSERT_EQ(DBFFLDCount(t, &count), TV_OK);
  EXPECT_EQ(count, 4u);
  DbfFieldInfo info;
  ASSERT_EQ(DBFFLDNInfo(t, 4, &info), TV_OK);
  EXPECT_STREQ(info.name, "TOTAL_VALUE");
  EXPECT_EQ(info.length, 18u);
  EXPECT_EQ(info.decimals, 8);
  double v = 0;
  ASSERT_EQ(DBFFLDGetNumeric(t, "TOTAL_VALUE", &v), TV_OK);
  EXPECT_EQ(v, 560000.0);
  char text[32];
  ASSERT_EQ(DBFFLDGetCharacter(t, "customer", text), TV_OK);
  EXPECT_STREQ(text, "Signature Design");
  // The last of the 33 records, so a wrong header or record length would add up and show here.
  ASSERT_EQ(DBFRECGo(t, 33), TV_OK);
  ASSERT_EQ(DBFFLDGetNumeric(t, "CUST_NO", &v), TV_OK);
  EXPECT_EQ(v, 1015.0);
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(FamilyTest, DbaseSevenTypesAndLongNames) {
  // Builds table and memo file together. Field names in this format can be far longer than the ten
  // characters of the older ones.
  testutil::WriteDbase7Table(dir.Path("d7.dbf"), dir.Path("d7.dbt"));

  DbfTable* t = nullptr;
  ASSERT_EQ(Open(dir.Path("d7.dbf"), TV_OPEN_ALL_FAMILIES, &t), TV_OK);
  DbfTableInfo info;
  ASSERT_EQ(DBFInfo(t, &info), TV_OK);
  EXPECT_EQ(info.family, TV_FAMILY_DBASE7);
  EXPECT_EQ(info.memo_kind, 4);
  uint32_t n = 0;
  // Asked in lower case and at full length, so a name cut to the old limit would not be found.
  ASSERT_EQ(DBFFLDNumber(t, "a_name_of_twenty_five_chars", &n), TV_OK);
  EXPECT_EQ(n, 1u);
  DbfFieldInfo f;
  ASSERT_EQ(DBFFLDNInfo(t, 3, &f), TV_OK);
  EXPECT_EQ(f.flags, TV_FIELD_AUTOINCREMENT);
  // The descriptor holds the next number to give out, 3, apart from the value 2 stored in this
  // record.
  EXPECT_EQ(f.autoincrement_next, 3u);
  int64_t i = 0;
  ASSERT_EQ(DBFFLDGetInteger(t, "I", &i), TV_OK);
  EXPECT_EQ(i, -42);
  ASSERT_EQ(DBFFLDGetInteger(t, "AUTO", &i), TV_OK);
  EXPECT_EQ(i, 2);
  double d = 0;
  ASSERT_EQ(DBFFLDGetNumeric(t, "O", &d), TV_OK);
  EXPECT_EQ(d, -2.5);
  DbfDateTime when{};
  ASSERT_EQ(DBFFLDGetDateTime(t, "WHEN", &when), TV_OK);
  EXPECT_EQ(when.year, 2024u);
  EXPECT_EQ(when.month, 2u);
  EXPECT_EQ(when.day, 29u);
  EXPECT_EQ(when.hour, 13u);
  EXPECT_EQ(when.millisecond, 250u);
  char text[64];
  ASSERT_EQ(DBFMEMRead(t, "NOTE", text), TV_OK);
  EXPECT_STREQ(text, "memo!");
  uint32_t recno = 0;
  // The table was opened without the read-only option, so the refusal comes from the family.
  EXPECT_EQ(DBFRECAppend(t, &recno), TV_ENOWRITE) << "dBASE 7 is read only in this version";
  // Record 2: zero bytes are no value (read as 0); an integer 0 is one.
  ASSERT_EQ(DBFRECGo(t, 2), TV_OK);
  ASSERT_EQ(DBFFLDGetInteger(t, "I", &i), TV_OK);
  EXPECT_EQ(i, 0);
  ASSERT_EQ(DBFFLDGetNumeric(t, "O", &d), TV_OK);
  EXPECT_EQ(d, 0.0);
  // I, O and WHEN are zero bytes and count as blank though the getters return a value, so a caller
  // has to ask for blankness to tell no value from 0.
  for (auto [field, want] : {std::pair{"I", 1}, {"AUTO", 0}, {"O", 1}, {"WHEN", 1}}) {
    int32_t blank = -1;
    ASSERT_EQ(DBFFLDIsBlank(t, field, &blank), TV_OK);
    EXPECT_EQ(blank, want) << field;
  }
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(FamilyTest, BrokenFoxProFilesAreReadSafely) {
  // Block sizes and numbers and lengths no file holds, a header cut short,
  // null bits past a short null-flags field.
  const std::vector<Desc> fields = {{"NOTE", 'M', 4}, {"V", 'V', 4, 0, 2}, {"_NullFlags", '0', 1, 0, 1}};
  // One code is expected from opening and one from reading the memo; all four open. A block size
  // of 0 and block 0xFFFFFFF0 fail as seek errors. Block 999999, at 999999 * 64 = 63999936, and a
  // length of 0x7FFFFFF0 over a few bytes read as TV_OK, with a length held to what fits.
  struct Case {
    const char* what;
    std::string table;
    std::string memo;
    uint8_t open;
    uint8_t read;
  } cases[] = {
      {"block size 0", FoxTable(0x30, fields, {" " + Le32(1) + "abcd" + '\0'}), Be32(1) + std::string(508, '\0'),
       TV_OK, TV_ESEEK},
      {"block past the end", FoxTable(0x30, fields, {" " + Le32(999999) + "abcd" + '\0'}), FptFile(64, {{1, "x"}}),
       TV_OK, TV_OK},
      {"length past the end", FoxTable(0x30, fields, {" " + Le32(8) + "abcd" + '\0'}),
       FptFile(64, {{1, "x"}}).substr(0, 512) + Be32(1) + Be32(0x7FFFFFF0) + "short", TV_OK, TV_OK},
      {"negative block", FoxTable(0x30, fields, {" " + Le32(0xFFFFFFF0u) + "abcd" + '\0'}), FptFile(64, {{1, "x"}}),
       TV_OK, TV_ESEEK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::WriteFile(dir.Path("bad.dbf"), c.table);
    testutil::WriteFile(dir.Path("bad.fpt"), c.memo);
    DbfTable* t = nullptr;
    ASSERT_EQ(Open(dir.Path("bad.dbf"), TV_OPEN_FOXPRO, &t), c.open);
    char buffer[64];
    uint32_t length = 0;
    const uint8_t code = DBFMEMNText(t, 1, buffer, sizeof buffer, &length);
    EXPECT_EQ(code, c.read);
    // The length is checked after success alone. It has to stay below the buffer's 64 bytes,
    // whatever the file claims.
    if (code == TV_OK) {
      EXPECT_LT(length, 64u);
    }
    EXPECT_EQ(DBFClose(t), TV_OK);
  }
  // A header whose length stops inside the descriptors keeps the whole ones.
  std::string cut = FoxTable(0x30, fields, {" " + Le32(0) + "abcd" + '\0'});
  // Bytes 8 and 9 hold the header length, low byte first. 32 + 32 + 16 = 80 ends halfway through
  // the second descriptor, so one field, NOTE, is left.
  cut[8] = char(32 + 32 + 16);
  cut[9] = 0;
  testutil::WriteFile(dir.Path("cut.dbf"), cut);
  testutil::WriteFile(dir.Path("cut.fpt"), FptFile(64, {}));
  DbfTable* t = nullptr;
  ASSERT_EQ(Open(dir.Path("cut.dbf"), TV_OPEN_FOXPRO, &t), TV_OK);
  uint32_t count = 0;
  ASSERT_EQ(DBFFLDCount(t, &count), TV_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // A varchar whose length byte says more than its width holds its width less one.
  testutil::WriteFile(dir.Path("v.dbf"), FoxTable(0x30, fields, {" " + Le32(0) + "abc" + '\xFF' + '\x01'}));
  testutil::WriteFile(dir.Path("v.fpt"), FptFile(64, {}));
  ASSERT_EQ(Open(dir.Path("v.dbf"), TV_OPEN_FOXPRO, &t), TV_OK);
  char text[8];
  // The flag bit says that V's last byte is a length, and that byte says 255. V is 4 wide, so at
  // most 3 bytes can be data, and "abc" comes back.
  ASSERT_EQ(DBFFLDGetCharacter(t, "V", text), TV_OK);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(DBFClose(t), TV_OK);
}

}  // namespace

namespace {

// Clears the struct first, so the copy of at most size - 1 characters is always ended by a zero; a
// longer name would be cut. Length 0 is for types whose width is fixed, such as I, Y and T.
DbfFieldSpecEx SpecEx(const char* name, char type, uint8_t length = 0, uint8_t decimals = 0, uint8_t flags = 0) {
  DbfFieldSpecEx s{};
  std::strncpy(s.name, name, sizeof s.name - 1);
  s.type = type;
  s.length = length;
  s.decimals = decimals;
  s.flags = flags;
  return s;
}

// Covers a table's whole life: created, filled, closed, read back through a new handle, then
// packed and appended to. Closing in between matters, because the values then come from the files
// and not from the buffers.
TEST_F(FamilyTest, VisualFoxProTablesAreCreatedWrittenAndReadBack) {
  const DbfFieldSpecEx specs[] = {SpecEx("ID", 'I', 0, 0, TV_FIELD_AUTOINCREMENT),
                                  SpecEx("NAME", 'C', 8, 0, TV_FIELD_NULLABLE),
                                  SpecEx("PRICE", 'Y'),
                                  SpecEx("RATIO", 'B', 0, 2),
                                  SpecEx("AT", 'T', 0, 0, TV_FIELD_NULLABLE),
                                  SpecEx("QTY", 'N', 6, 1),
                                  SpecEx("OK", 'L'),
                                  SpecEx("V", 'V', 6, 0, TV_FIELD_NULLABLE),
                                  SpecEx("Q", 'Q', 4),
                                  SpecEx("NOTE", 'M', 0, 0, TV_FIELD_NULLABLE),
                                  SpecEx("PIC", 'G')};
  const std::string path = dir.Path("new.dbf");
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreateWith(&t, path.c_str(), 11, specs, TV_CREATE_VISUAL_FOXPRO), TV_OK);
  DbfTableInfo info;
  ASSERT_EQ(DBFInfo(t, &info), TV_OK);
  EXPECT_EQ(info.version, 0x32) << "varchar fields make 0x32";
  // Eleven fields were asked for, but twelve descriptors are counted: nullable and varying fields
  // need the hidden null flags. The sum is 32 + 384 + 1 + 263 = 680.
  EXPECT_EQ(info.header_length, 32 + 32 * 12 + 1 + 263);
  EXPECT_EQ(info.memo_kind, 5);
  EXPECT_EQ(info.memo_block_size, 64u);

  uint32_t r = 0;
  ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
  ASSERT_EQ(DBFFLDPutCharacter(t, "NAME", "Ada"), TV_OK);
  ASSERT_EQ(DBFFLDPutCurrency(t, "PRICE", -123456), TV_OK);
  // The field stores all 8 bytes of the double, so 0.1 can be compared for exact equality below;
  // its two decimals do not round it.
  const double ratio = 0.1;
  ASSERT_EQ(DBFFLDPutNumeric(t, "RATIO", &ratio), TV_OK);
  const DbfDateTime at{2024, 2, 29, 13, 45, 30, 250};
  ASSERT_EQ(DBFFLDPutDateTime(t, "AT", &at), TV_OK);
  const double qty = -2.5;
  ASSERT_EQ(DBFFLDPutNumeric(t, "QTY", &qty), TV_OK);
  const int32_t yes = 1;
  ASSERT_EQ(DBFFLDPutLogical(t, "OK", &yes), TV_OK);
  ASSERT_EQ(DBFFLDPutCharacter(t, "V", "ab "), TV_OK);
  // The length is given because the first byte is zero and would end a C string at once.
  ASSERT_EQ(DBFFLDPutBytes(t, "Q", "\x00\x01", 2), TV_OK);
  ASSERT_EQ(DBFMEMWrite(t, "NOTE", "a note"), TV_OK);
  // Field 11 is PIC, here addressed by number.
  ASSERT_EQ(DBFMEMNWriteBytes(t, 11, "G\0F", 3), TV_OK);
  ASSERT_EQ(DBFRECWrite(t, r), TV_OK);
  ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);  // a blank record: nothing null but what is asked
  ASSERT_EQ(DBFFLDPutNull(t, "NAME"), TV_OK);
  // Blanking a nullable date with time makes it null, as the check after reopening shows.
  ASSERT_EQ(DBFFLDPutBlank(t, "AT"), TV_OK);
  EXPECT_EQ(DBFFLDPutNull(t, "PRICE"), TV_ETYPE) << "a field that is not nullable";
  // 2^40 does not fit a 32-bit integer. This and the refusals below must leave the buffer alone:
  // after reopening, ID is still 2, AT null and V empty.
  EXPECT_EQ(DBFFLDPutInteger(t, "ID", int64_t(1) << 40), TV_ETOOLONG);
  // 2023 is no leap year, so 29 February is refused and not turned into 1 March.
  const DbfDateTime bad{2023, 2, 29, 0, 0, 0, 0};
  EXPECT_EQ(DBFFLDPutDateTime(t, "AT", &bad), TV_ETOOLONG);
  // Seven characters do not fit the width of 6, and the text is refused and not cut.
  EXPECT_EQ(DBFFLDPutCharacter(t, "V", "toolong"), TV_ETOOLONG);
  ASSERT_EQ(DBFRECWrite(t, r), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);

  ASSERT_EQ(Open(path, TV_OPEN_FOXPRO, &t), TV_OK);
  int64_t i = 0;
  ASSERT_EQ(DBFFLDGetInteger(t, "ID", &i), TV_OK);
  EXPECT_EQ(i, 1) << "the first autoincrement value";
  char text[16];
  ASSERT_EQ(DBFFLDGetCharacter(t, "NAME", text), TV_OK);
  EXPECT_STREQ(text, "Ada");
  ASSERT_EQ(DBFFLDGetCurrency(t, "PRICE", &i), TV_OK);
  EXPECT_EQ(i, -123456);
  double d = 0;
  ASSERT_EQ(DBFFLDGetNumeric(t, "RATIO", &d), TV_OK);
  EXPECT_EQ(d, 0.1);
  DbfDateTime when{};
  ASSERT_EQ(DBFFLDGetDateTime(t, "AT", &when), TV_OK);
  EXPECT_EQ(std::vector<uint32_t>({when.year, when.month, when.day, when.hour, when.minute, when.second,
                                   when.millisecond}),
            std::vector<uint32_t>({2024, 2, 29, 13, 45, 30, 250}));
  ASSERT_EQ(DBFFLDGetNumeric(t, "QTY", &d), TV_OK);
  EXPECT_EQ(d, -2.5);
  ASSERT_EQ(DBFFLDGetCharacter(t, "V", text), TV_OK);
  EXPECT_STREQ(text, "ab ");
  uint32_t length = 0;
  ASSERT_EQ(DBFFLDGetBytes(t, "Q", text, sizeof text, &length), TV_OK);
  EXPECT_EQ(std::string(text, length), std::string("\x00\x01", 2));
  ASSERT_EQ(DBFMEMRead(t, "NOTE", text), TV_OK);
  EXPECT_STREQ(text, "a note");
  ASSERT_EQ(DBFMEMNText(t, 11, text, sizeof text, &length), TV_OK);
  EXPECT_EQ(std::string(text, length), std::string("G\0F", 3));
  ASSERT_EQ(DBFRECGo(t, 2), TV_OK);
  ASSERT_EQ(DBFFLDGetInteger(t, "ID", &i), TV_OK);
  EXPECT_EQ(i, 2);
  // V and NOTE are nullable too, but a new record does not make them null; they are merely empty.
  for (auto [field, null] : {std::pair{"NAME", 1}, {"AT", 1}, {"V", 0}, {"NOTE", 0}}) {
    int32_t got = -1;
    ASSERT_EQ(DBFFLDIsNull(t, field, &got), TV_OK);
    EXPECT_EQ(got, null) << field;
  }
  int32_t blank = 0;
  ASSERT_EQ(DBFFLDIsBlank(t, "V", &blank), TV_OK);
  EXPECT_EQ(blank, 1) << "a new record's varchar holds nothing";
  ASSERT_EQ(DBFFLDIsBlank(t, "PRICE", &blank), TV_OK);
  EXPECT_EQ(blank, 0) << "0 is a currency value";
  // Deleting and packing keep the header whole and the autoincrement going.
  ASSERT_EQ(DBFRECDelete(t, 1), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  // Read after the delete and the close, so packing is the one change between the two contents.
  const std::string before = testutil::ReadFile(path);
  ASSERT_EQ(DBFPack(path.c_str()), TV_OK);
  const std::string after = testutil::ReadFile(path);
  // Starts at byte 32, since the fixed part before it holds the record count, which packing lowers
  // from 2 to 1. The range covers the descriptors and with them the autoincrement counter.
  EXPECT_EQ(after.substr(32, info.header_length - 32), before.substr(32, info.header_length - 32));
  ASSERT_EQ(Open(path, TV_OPEN_FOXPRO, &t), TV_OK);
  ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
  ASSERT_EQ(DBFFLDGetInteger(t, "ID", &i), TV_OK);
  // One record is left after packing, so a number taken from the count would be 2 and repeat an
  // existing ID.
  EXPECT_EQ(i, 3) << "the next value lives in the descriptor";
  ASSERT_EQ(DBFClose(t), TV_OK);
  // The memo file's next free block follows its last block.
  const std::string memo = testutil::ReadFile(dir.Path("new.fpt"));
  // The number is stored high byte first. The casts to uint8_t keep a byte of 0x80 or more from
  // being sign-extended where char is signed.
  const uint32_t next = (uint32_t(uint8_t(memo[0])) << 24) | (uint32_t(uint8_t(memo[1])) << 16) |
                        (uint32_t(uint8_t(memo[2])) << 8) | uint8_t(memo[3]);
  // The blocks are 64 bytes, so this also shows that the last block is filled to its full size.
  EXPECT_EQ(size_t(next) * 64, memo.size());
}

TEST_F(FamilyTest, FoxProTwoTablesAreCreatedAndOnlyWithTheirTypes) {
  const DbfFieldSpecEx ok[] = {SpecEx("NAME", 'C', 10), SpecEx("NOTE", 'M'), SpecEx("AMOUNT", 'F', 8, 2)};
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreateWith(&t, dir.Path("fp.dbf").c_str(), 3, ok, TV_CREATE_FOXPRO), TV_OK);
  DbfTableInfo info;
  ASSERT_EQ(DBFInfo(t, &info), TV_OK);
  // The memo field leads to the version byte that stands for FoxPro 2 with memo.
  EXPECT_EQ(info.version, 0xF5);
  uint32_t r = 0;
  ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
  ASSERT_EQ(DBFFLDPutCharacter(t, "NAME", "x"), TV_OK);
  ASSERT_EQ(DBFMEMWrite(t, "NOTE", "memo text"), TV_OK);
  const double amount = 2.5;
  ASSERT_EQ(DBFFLDPutNumeric(t, "AMOUNT", &amount), TV_OK);
  ASSERT_EQ(DBFRECWrite(t, r), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  ASSERT_EQ(Open(dir.Path("fp.dbf"), TV_OPEN_FOXPRO, &t), TV_OK);
  char text[32];
  ASSERT_EQ(DBFMEMRead(t, "NOTE", text), TV_OK);
  EXPECT_STREQ(text, "memo text");
  ASSERT_EQ(DBFClose(t), TV_OK);
  // The older format has no T type and no nullable fields. For Visual FoxPro a C of width 0 and a
  // V of 255 are refused for their length, a currency field cannot count up, and X is no type. In
  // the last case the field is fine, but no format has the number 7.
  struct Case {
    DbfFieldSpecEx spec;
    uint32_t format;
    uint8_t code;
  } cases[] = {
      {SpecEx("T", 'T'), TV_CREATE_FOXPRO, TV_ETYPE},
      {SpecEx("C", 'C', 10, 0, TV_FIELD_NULLABLE), TV_CREATE_FOXPRO, TV_ETYPE},
      {SpecEx("C", 'C', 0), TV_CREATE_VISUAL_FOXPRO, TV_ETOOLONG},
      {SpecEx("V", 'V', 255), TV_CREATE_VISUAL_FOXPRO, TV_ETOOLONG},
      {SpecEx("A", 'Y', 0, 0, TV_FIELD_AUTOINCREMENT), TV_CREATE_VISUAL_FOXPRO, TV_ETYPE},
      {SpecEx("X", 'X'), TV_CREATE_VISUAL_FOXPRO, TV_ETYPE},
      {SpecEx("C", 'C', 1), 7, TV_ETYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.name);
    EXPECT_EQ(DBFCreateWith(&t, dir.Path("bad.dbf").c_str(), 1, &c.spec, c.format), c.code);
    // A refusal must come before the file is made, or leave none behind. The path is the same in
    // each round, so a file left by one case would also fail the following ones.
    EXPECT_FALSE(testutil::Exists(dir.Path("bad.dbf")));
  }
}

}  // namespace
