/*
 * Creates tables with DBFCreate and compares the files on disk, by content or by size, with what
 * the format calls for. Descriptor and Today build the expected header pieces by hand, so the
 * comparison does not lean on the library's own writer. Besides the normal layout, the tests cover
 * the memo file made beside a table, the limits on fields and records, and what is left on disk
 * after a refusal. Where a create succeeds, the table is closed before its file is read back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "tests/testutil.h"

using namespace testutil;

namespace {

// The name starts at byte 0, padded with zeros, the type is at 11, the length at 16 and the
// decimals at 17. The other bytes stay zero, so a comparison also shows that nothing else was
// written there.
std::string Descriptor(const char* name, char type, uint8_t length, uint8_t decimals) {
  std::string d(32, '\0');
  std::memcpy(d.data(), name, std::strlen(name));
  d[11] = type;
  d[16] = char(length);
  d[17] = char(decimals);
  return d;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so January 2000 gives the bytes 100 and 1.
  return std::string{char(tm.tm_year), char(tm.tm_mon + 1), char(tm.tm_mday)};
}

class CreationTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(CreationTest, WritesTheExactBytes) {
  // BORN and PAID ask for widths and decimals that their types do not take; the file must show 8
  // and 1 without decimals, and the names in upper case.
  FieldSpec specs[] = {Spec("name", 'C', 10), Spec("Price", 'N', 8, 2), Spec("BORN", 'D', 99, 9),
                       Spec("PAID", 'L', 7)};
  std::string path = dir_.Path("NEW.DBF");
  WriteFile(path, std::string(1000, 'x'));  // an existing file is replaced
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, path.c_str(), 4, specs), TV_OK);
  // Both start at 9 so that the zeros expected below must come from the calls.
  uint32_t count = 9, recno = 9;
  EXPECT_EQ(DBFRECCount(t, &count), TV_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DBFRECNumber(t, &recno), TV_OK);
  EXPECT_EQ(recno, 0u);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // The header length 161 is 32 + 4 * 32 + 1 for the 0x0D that ends the descriptors. The record
  // length 28 is the deletion mark plus 10 + 8 + 8 + 1.
  std::string expect = std::string("\x03") + Today() + U32(0) + U16(161) + U16(28) +
                       std::string(20, '\0') + Descriptor("NAME", 'C', 10, 0) +
                       Descriptor("PRICE", 'N', 8, 2) + Descriptor("BORN", 'D', 8, 0) +
                       Descriptor("PAID", 'L', 1, 0) + "\x0D\x1A";
  EXPECT_EQ(ReadFile(path), expect);
  EXPECT_FALSE(Exists(dir_.Path("NEW.DBT")));
}

TEST_F(CreationTest, MemoFieldMakesVersion83AndAnEmptyMemoFile) {
  FieldSpec specs[] = {Spec("ID", 'N', 5), Spec("NOTES", 'M', 3)};
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, dir_.Path("m.dbf").c_str(), 2, specs), TV_OK);
  uint8_t version = 0;
  EXPECT_EQ(DBFType(t, &version), TV_OK);
  EXPECT_EQ(version, 0x83);
  EXPECT_EQ(DBFClose(t), TV_OK);
  std::string bytes = ReadFile(dir_.Path("m.dbf"));
  // 16 is 1 + 5 + 10: the memo field takes ten bytes although 3 were asked for.
  EXPECT_EQ(bytes.substr(10, 2), U16(16));
  // The memo file takes the letter case of the table's extension.
  EXPECT_EQ(ReadFile(dir_.Path("m.dbt")), MemoHeader(1));
  EXPECT_FALSE(Exists(dir_.Path("m.DBT")));
  // Without a '.', the memo file gets ".DBT" and never replaces the table.
  ASSERT_EQ(DBFCreate(&t, dir_.Path("PLAIN").c_str(), 2, specs), TV_OK);
  EXPECT_EQ(DBFMEMNWrite(t, 2, "text"), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // A header of 512 bytes, four of text and two end marks.
  EXPECT_EQ(ReadFile(dir_.Path("PLAIN.DBT")).size(), 518u);
  EXPECT_EQ(ReadFile(dir_.Path("PLAIN")).size(), 32u * 2 + 34);
}

// A C field is 1 to 250 wide and an N field 1 to 20, with fewer decimals than its width: 4 pass in
// a width of 5, 5 do not. Types count in upper case only.
TEST_F(CreationTest, BadSpecificationsGiveTheirCodes) {
  struct Case {
    FieldSpec spec;
    uint8_t code;
  } cases[] = {{Spec("A", 'C', 0), TV_ETOOLONG},      {Spec("A", 'C', 251), TV_ETOOLONG},
               {Spec("A", 'C', 250), TV_OK},          {Spec("A", 'N', 21), TV_ETOOLONG},
               {Spec("A", 'N', 5, 5), TV_ETOOLONG},   {Spec("A", 'N', 5, 4), TV_OK},
               {Spec("A", 'N', 20, 19), TV_OK},       {Spec("A", 'N', 0), TV_ETOOLONG},
               {Spec("A", 'c', 5), TV_ETYPE},         {Spec("A", 'X', 5), TV_ETYPE}};
  for (const Case& c : cases) {
    DbfTable* t = nullptr;
    EXPECT_EQ(DBFCreate(&t, dir_.Path("B.DBF").c_str(), 1, &c.spec), c.code) << c.spec.type << int(c.spec.length);
    EXPECT_EQ(DBFClose(t), c.code == TV_OK ? TV_OK : TV_EBADTABLE);
  }
}

TEST_F(CreationTest, ABadSpecificationInTheMiddleLeavesTheDescriptorsWithoutTerminator) {
  FieldSpec specs[] = {Spec("A", 'C', 5), Spec("B", 'X', 5), Spec("C", 'N', 30), Spec("D", 'L')};
  DbfTable* t = nullptr;
  std::string path = dir_.Path("BAD.DBF");
  EXPECT_EQ(DBFCreate(&t, path.c_str(), 4, specs), TV_ETOOLONG);  // the code noted last
  EXPECT_EQ(DBFRECCount(t, nullptr), TV_EBADTABLE);
  std::string bytes = ReadFile(path);
  // The header and four descriptors, without the 0x0D and 0x1A that a finished table ends with.
  ASSERT_EQ(bytes.size(), 32u + 4 * 32);
  EXPECT_EQ(bytes[0], '\x03');
  // The header length already counts the terminator, 161, while the record length is still 0.
  EXPECT_EQ(bytes.substr(8, 4), U16(161) + U16(0));
  // The refused fields B and C keep their names and types with length 0, and D after them is still
  // written in full.
  EXPECT_EQ(bytes.substr(32), Descriptor("A", 'C', 5, 0) + Descriptor("B", 'X', 0, 0) +
                                  Descriptor("C", 'N', 0, 0) + Descriptor("D", 'L', 1, 0));
}

TEST_F(CreationTest, EmptyFieldListWritesAFileThatDoesNotOpen) {
  DbfTable* t = nullptr;
  std::string path = dir_.Path("E.DBF");
  EXPECT_EQ(DBFCreate(&t, path.c_str(), 0, nullptr), TV_ENOMEM);
  // 32 header bytes, the terminator and the end mark: the file is written even though the call
  // reports an error.
  EXPECT_EQ(ReadFile(path).size(), 34u);
  EXPECT_EQ(DBFClose(t), TV_EBADTABLE);
  EXPECT_EQ(DBFCreate(nullptr, path.c_str(), 0, nullptr), TV_OK);
}

// NOTES.DBT with a memo field would be its own memo file: the memo header
// would replace the table, or memo texts be written into it.
TEST_F(CreationTest, ATableNamedLikeItsOwnMemoFileIsRefused) {
  FieldSpec memo[] = {Spec("TEXT", 'M')};
  DbfTable* t = nullptr;
  for (const char* name : {"NOTES.DBT", "notes.dbt"}) {
    EXPECT_EQ(DBFCreate(&t, dir_.Path(name).c_str(), 1, memo), TV_ECREATE) << name;
    EXPECT_FALSE(Exists(dir_.Path(name))) << name;
  }
  // Made by hand, such a table does not open.
  std::vector<Field> f = {{"TEXT", 'M', 10}};
  TableSpec s;
  s.version = 0x83;
  s.fields = f;
  s.records = {Record(f, {"1"})};
  WriteFile(dir_.Path("notes.dbt"), TableBytes(s));
  EXPECT_EQ(DBFOpen(&t, dir_.Path("notes.dbt").c_str()), TV_EOPEN);
  // The refused open must leave the table's bytes as they were.
  EXPECT_EQ(ReadFile(dir_.Path("notes.dbt")), TableBytes(s));
}

TEST_F(CreationTest, FormatLimitsAreRefusedBeforeAnyFileIsTouched) {
  // The header length is a 16-bit number: 2047 fields need 32 + 2047 * 32 + 1 = 65537 bytes, over
  // the limit of 65535, while 2046 need 65505.
  std::vector<FieldSpec> many(2047, Spec("F", 'L'));
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFCreate(&t, dir_.Path("MANY.DBF").c_str(), uint32_t(many.size()), many.data()),
            TV_ETOOLONG);
  EXPECT_FALSE(Exists(dir_.Path("MANY.DBF")));
  // Here the header is small and only the record length passes 16 bits.
  std::vector<FieldSpec> wide(263, Spec("W", 'C', 250));  // 65750 bytes a record
  EXPECT_EQ(DBFCreate(&t, dir_.Path("WIDE.DBF").c_str(), uint32_t(wide.size()), wide.data()),
            TV_ETOOLONG);
  EXPECT_FALSE(Exists(dir_.Path("WIDE.DBF")));
  std::vector<FieldSpec> most(2046, Spec("F", 'L'));
  EXPECT_EQ(DBFCreate(&t, dir_.Path("MOST.DBF").c_str(), uint32_t(most.size()), most.data()), TV_OK);
  uint32_t fields = 0;
  EXPECT_EQ(DBFFLDCount(t, &fields), TV_OK);
  EXPECT_EQ(fields, 2046u);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // A name of 270 characters is longer than common file systems take, and the next call shows that
  // missing directories are not made.
  EXPECT_EQ(DBFCreate(&t, dir_.Path(std::string(270, 'n')).c_str(), 1, most.data()), TV_ECREATE);
  EXPECT_EQ(DBFCreate(&t, (dir_.Path("no/such/dir.dbf")).c_str(), 1, most.data()), TV_ECREATE);
}

TEST_F(CreationTest, ThroughALinkTheTargetIsReplacedAndReadOnlyFilesAreNot) {
  WriteFile(dir_.Path("real.dbf"), "old");
  ASSERT_EQ(::symlink("real.dbf", dir_.Path("link.dbf").c_str()), 0);
  FieldSpec spec = Spec("A", 'C', 3);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, dir_.Path("link.dbf").c_str(), 1, &spec), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it to the table.
  ASSERT_EQ(::lstat(dir_.Path("link.dbf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir_.Path("real.dbf")).size(), 66u);
  // Permission bits do not hold root back, so the read-only half is skipped, after the link half
  // has run.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  WriteFile(dir_.Path("ro.dbf"), "keep");
  ASSERT_EQ(::chmod(dir_.Path("ro.dbf").c_str(), 0444), 0);
  EXPECT_EQ(DBFCreate(&t, dir_.Path("ro.dbf").c_str(), 1, &spec), TV_ECREATE);
  EXPECT_EQ(ReadFile(dir_.Path("ro.dbf")), "keep");
}

TEST_F(CreationTest, NamesWithoutTerminatorKeepTenCharacters) {
  FieldSpec spec = Spec("x", 'C', 3);
  // Eleven characters leave no room for a closing zero; the table keeps the first ten, in upper
  // case.
  std::memcpy(spec.name, "abcdefghijk", 11);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, dir_.Path("N.DBF").c_str(), 1, &spec), TV_OK);
  char name[11];
  EXPECT_EQ(DBFFLDName(t, 1, name), TV_OK);
  EXPECT_STREQ(name, "ABCDEFGHIJ");
  EXPECT_EQ(DBFClose(t), TV_OK);
}

}  // namespace
