// Tables as other programs write them: read-only files, dBASE IV tables with
// memo files (0x8B), F fields, blank values, memo file names in either
// letter case, and the quirks of real files that must keep reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/testutil.h"

using namespace testutil;

namespace {

class RealWorldTest : public ::testing::Test {
 protected:
  std::string Make(const TableSpec& spec, const std::string& name) {
    WriteFile(dir_.Path(name), TableBytes(spec));
    return dir_.Path(name);
  }
  // A dBASE IV table (0x8B) with one text "first" at block 1 of a dBASE IV
  // memo file of 512-byte blocks.
  std::string Dbase4(const std::string& name) {
    std::vector<Field> f = {{"NAME", 'C', 5}, {"NOTES", 'M', 10}};
    TableSpec s;
    s.version = 0x8B;
    s.fields = f;
    s.records = {Record(f, {"Ada", ">1"})};
    WriteFile(dir_.Path("IV.DBT"), MemoHeader(2, 512) + std::string("\xFF\xFF\x08\x00", 4) + U32(5) + "first");
    return Make(s, name);
  }
  TempDir dir_;
};

TEST_F(RealWorldTest, ReadOnlyHandlesReadEverythingAndWriteNoFile) {
  const std::string path = Dbase4("IV.DBF");
  const std::string table = ReadFile(path), memo = ReadFile(dir_.Path("IV.DBT"));
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_READ_ONLY | TV_OPEN_DBASE4), TV_OK);
  char text[16];
  EXPECT_EQ(DBFMEMNRead(t, 2, text), TV_OK);
  EXPECT_STREQ(text, "first");
  uint32_t recno = 0;
  EXPECT_EQ(DBFFLDNPutCharacter(t, 1, "Bob"), TV_OK);  // the buffer only
  EXPECT_EQ(DBFRECWrite(t, 1), TV_EREADONLY);
  EXPECT_EQ(WriteRecord(t, 1), TV_EREADONLY);
  EXPECT_EQ(DBFRECAppend(t, &recno), TV_EREADONLY);
  EXPECT_EQ(DBFRECDelete(t, 1), TV_EREADONLY);
  EXPECT_EQ(DBFMEMNWrite(t, 2, "more"), TV_EREADONLY);
  EXPECT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(ReadFile(path), table);
  EXPECT_EQ(ReadFile(dir_.Path("IV.DBT")), memo);
}

// Run unprivileged: a table the user may only read opens read-only.
TEST_F(RealWorldTest, ReadOnlyFilesOpenWithTheReadOnlyOption) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file for writing";
  const std::string path = Dbase4("IV.DBF");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.Path("IV.DBT").c_str(), 0444), 0);
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_DBASE4), TV_EOPEN);
  ASSERT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_READ_ONLY | TV_OPEN_DBASE4), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(RealWorldTest, DbaseFourTablesOpenWhenAskedAndKeepTheirByte) {
  const std::string path = Dbase4("IV.DBF");
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFOpen(&t, path.c_str()), TV_EVERSION);
  EXPECT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_READ_ONLY), TV_EVERSION);
  ASSERT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_DBASE4), TV_OK);
  DbfTableInfo info;
  ASSERT_EQ(DBFInfo(t, &info), TV_OK);
  EXPECT_EQ(info.version, 0x8B);
  EXPECT_EQ(info.memo_kind, 4);
  uint32_t recno = 0;
  ASSERT_EQ(DBFRECAppend(t, &recno), TV_OK);
  ASSERT_EQ(DBFMEMNWrite(t, 2, "second"), TV_OK);
  ASSERT_EQ(DBFRECWrite(t, recno), TV_OK);
  ASSERT_EQ(DBFRECDelete(t, 1), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  // The text went in as a dBASE IV block: header, length, text.
  EXPECT_EQ(ReadFile(dir_.Path("IV.DBT")).substr(1024, 14), std::string("\xFF\xFF\x08\x00", 4) + U32(6) + "second");
  EXPECT_EQ(DBFPack(path.c_str()), TV_OK);
  EXPECT_EQ(ReadFile(path)[0], '\x8B');
  ASSERT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_DBASE4), TV_OK);
  char text[16];
  EXPECT_EQ(DBFMEMNRead(t, 2, text), TV_OK);
  EXPECT_STREQ(text, "second");
  EXPECT_EQ(DBFClose(t), TV_OK);
  // Other versions stay refused by this open, whatever else is asked; a pack
  // takes the FoxPro ones (whose header here describes its records), never
  // dBASE 7 or what no family has.
  for (char v : {'\x04', '\x30', '\x31', '\xF5', '\x43', '\xB3'}) {
    std::string bytes = ReadFile(path);
    bytes[0] = v;
    WriteFile(dir_.Path("X.DBF"), bytes);
    EXPECT_EQ(DBFOpenWith(&t, dir_.Path("X.DBF").c_str(), TV_OPEN_DBASE4 | TV_OPEN_FLOAT_FIELDS), TV_EVERSION)
        << int(uint8_t(v));
    const bool fox = v == '\x30' || v == '\x31' || v == '\xF5';
    EXPECT_EQ(DBFPack(dir_.Path("X.DBF").c_str()), fox ? TV_OK : TV_EVERSION) << int(uint8_t(v));
  }
}

TEST_F(RealWorldTest, FloatFieldsAreNumbersWhenAsked) {
  std::vector<Field> f = {{"X", 'F', 12, 5}, {"NAME", 'C', 3}};
  TableSpec s;
  s.fields = f;
  s.records = {Record(f, {">1.50000", "a"}), Record(f, {">-2.25000", "b"})};
  const std::string path = Make(s, "F.DBF");
  DbfTable* t = nullptr;
  double v = 0;
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  EXPECT_EQ(DBFFLDNGetNumeric(t, 1, &v), TV_ETYPE);  // as specified for plain handles
  EXPECT_EQ(DBFClose(t), TV_OK);
  ASSERT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_FLOAT_FIELDS), TV_OK);
  char type = 0;
  uint32_t decimals = 0;
  EXPECT_EQ(DBFFLDNType(t, 1, &type), TV_OK);
  EXPECT_EQ(type, 'F');
  EXPECT_EQ(DBFFLDNDecimal(t, 1, &decimals), TV_OK);
  EXPECT_EQ(decimals, 5u);
  FieldSpec spec;
  EXPECT_EQ(DBFFLDNSpec(t, 1, &spec), TV_OK);
  EXPECT_EQ(std::string(spec.name), "X");
  EXPECT_EQ(spec.type, 'F');
  EXPECT_EQ(spec.length, 12);
  EXPECT_EQ(spec.decimals, 5);
  EXPECT_EQ(DBFFLDNGetNumeric(t, 1, &v), TV_OK);
  EXPECT_EQ(v, 1.5);
  const double want = -2.25;
  EXPECT_EQ(DBFRECNLocateNumeric(t, 1, &want), TV_OK);
  uint32_t recno = 0;
  EXPECT_EQ(DBFRECNumber(t, &recno), TV_OK);
  EXPECT_EQ(recno, 2u);
  const double put = 3.125;
  EXPECT_EQ(DBFFLDNPutNumeric(t, 1, &put), TV_OK);
  EXPECT_EQ(DBFRECWrite(t, 2), TV_OK);
  EXPECT_EQ(DBFDump(t, dir_.Path("F.LST").c_str()), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(ReadFile(path).substr(32 * 3 + 1 + 16 + 1, 12), "     3.12500");
  EXPECT_NE(ReadFile(dir_.Path("F.LST")).find("3.12500"), std::string::npos);
}

TEST_F(RealWorldTest, BlankFieldsAreTold) {
  std::vector<Field> f = {{"C", 'C', 3}, {"N", 'N', 4}, {"D", 'D', 8}, {"L", 'L', 1}, {"M", 'M', 10}};
  TableSpec s;
  s.version = 0x83;
  s.fields = f;
  s.records = {Record(f, {}), Record(f, {"a", ">0", "19000101", "F", ">1"})};
  s.records[0].replace(4, 4, std::string("\0\0\0\0", 4));  // zero bytes count as blanks
  WriteFile(dir_.Path("B.DBT"), MemoHeader(2) + "t\x1A\x1A");
  const std::string path = Make(s, "B.DBF");
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  for (uint32_t k = 1; k <= 5; ++k) {
    int32_t blank = -1;
    EXPECT_EQ(DBFFLDNIsBlank(t, k, &blank), TV_OK);
    EXPECT_EQ(blank, 1) << k;
  }
  DbfDate d;
  EXPECT_EQ(DBFFLDNGetDate(t, 3, &d), TV_OK);  // still 1900-01-01 for the getters
  EXPECT_EQ(d.year, 1900u);
  ASSERT_EQ(DBFRECGo(t, 2), TV_OK);
  for (uint32_t k = 1; k <= 5; ++k) {
    int32_t blank = -1;
    EXPECT_EQ(DBFFLDNIsBlank(t, k, &blank), TV_OK);
    EXPECT_EQ(blank, 0) << k;
    EXPECT_EQ(DBFFLDNPutBlank(t, k), TV_OK);
  }
  int32_t blank = 0;
  EXPECT_EQ(DBFFLDIsBlank(t, "m", &blank), TV_OK);
  EXPECT_EQ(blank, 1);
  EXPECT_EQ(DBFMEMNExist(t, 5), TV_ENOMEMO);
  EXPECT_EQ(DBFRECWrite(t, 2), TV_OK);
  EXPECT_EQ(DBFFLDNIsBlank(t, 6, &blank), TV_ERANGE);
  EXPECT_EQ(DBFFLDPutBlank(t, "nope"), TV_ENOFIELD);
  EXPECT_EQ(DBFFLDNIsBlank(t, 1, nullptr), TV_ENOTFOUND);
  EXPECT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(ReadFile(path).substr(32 * 6 + 1 + 27, 27), " " + std::string(26, ' '));
}

TEST_F(RealWorldTest, MemoFilesTakeTheLetterCaseOfTheTable) {
  FieldSpec spec[1] = {};
  std::strcpy(spec[0].name, "NOTES");
  spec[0].type = 'M';
  struct Case {
    const char* table;
    const char* memo;
  } cases[] = {{"low.dbf", "low.dbt"}, {"UP.DBF", "UP.DBT"}, {"Mixed.Dbf", "Mixed.DBT"}, {"none", "none.DBT"}};
  for (const Case& c : cases) {
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFCreate(&t, dir_.Path(c.table).c_str(), 1, spec), TV_OK) << c.table;
    DbfTableInfo info;
    ASSERT_EQ(DBFInfo(t, &info), TV_OK);
    EXPECT_EQ(std::string(info.memo_path), dir_.Path(c.memo)) << c.table;
    EXPECT_EQ(DBFClose(t), TV_OK);
    EXPECT_TRUE(Exists(dir_.Path(c.memo))) << c.table;
  }
  // An existing memo file is found in any letter case.
  WriteFile(dir_.Path("OTHER.dbt"), MemoHeader(1));
  std::vector<Field> f = {{"NOTES", 'M', 10}};
  TableSpec s;
  s.version = 0x83;
  s.fields = f;
  s.records = {Record(f, {})};
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, Make(s, "OTHER.DBF").c_str()), TV_OK);
  DbfTableInfo info;
  ASSERT_EQ(DBFInfo(t, &info), TV_OK);
  EXPECT_EQ(std::string(info.memo_path), dir_.Path("OTHER.dbt"));
  EXPECT_EQ(DBFClose(t), TV_OK);
}

// Quirks of files from other writers that keep reading.
TEST_F(RealWorldTest, QuirksOfRealFilesKeepReading) {
  std::vector<Field> f = {{"QTY", 'N', 5}, {"NAME", 'C', 254}};
  TableSpec s;
  s.fields = f;
  // Numbers written as C texts: the digits, then zero bytes to the width.
  s.records = {Record(f, {"42", std::string(254, 'w')}), Record(f, {"7", "x"})};
  s.records[0].replace(1, 5, std::string("42\0\0\0", 5));
  s.records[1].replace(1, 5, std::string("7\0\0\0\0", 5));
  s.end_marker = false;
  s.date[0] = 24;  // a year written as year % 100
  std::string bytes = TableBytes(s);
  bytes[32 * 3] = '\x0A';  // a header ended by LF instead of CR
  WriteFile(dir_.Path("Q.DBF"), bytes);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, dir_.Path("Q.DBF").c_str()), TV_OK);
  double v = 0;
  EXPECT_EQ(DBFFLDNGetNumeric(t, 1, &v), TV_OK);
  EXPECT_EQ(v, 42);
  std::vector<char> name(255);
  EXPECT_EQ(DBFFLDNGetCharacter(t, 2, name.data()), TV_OK);
  EXPECT_EQ(std::string(name.data()), std::string(254, 'w'));
  ASSERT_EQ(DBFRECGo(t, 2), TV_OK);
  EXPECT_EQ(DBFFLDNGetNumeric(t, 1, &v), TV_OK);
  EXPECT_EQ(v, 7);
  uint32_t recno = 0;
  ASSERT_EQ(DBFRECAppend(t, &recno), TV_OK);  // appends behind the last record all the same
  EXPECT_EQ(recno, 3u);
  EXPECT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(ReadFile(dir_.Path("Q.DBF")).size(), 32u * 3 + 1 + 3 * 260 + 1);
}

}  // namespace
