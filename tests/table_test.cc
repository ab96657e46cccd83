/*
 * Checks how DBF tables and their memo files are opened, described and closed, using real files
 * built byte by byte in a temporary directory. A test describes a table in a TableSpec, turns it
 * into bytes on disk, opens it with DBFOpen, and passes the resulting handle to the other DBF
 * calls until DBFClose. Where the effect on disk matters, the file is read again after the close
 * and compared with its earlier bytes. A memo file has to be in place before DBFOpen runs, because
 * opening the table also attaches the memo.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "tests/testutil.h"

using namespace testutil;

namespace {

// Fields are numbered from 1 in this order. With the deletion byte in front, a record takes 1 + 5
// + 6 = 12 bytes, and the two descriptors give a header of 32 * 2 + 33 = 97 bytes.
const std::vector<Field> kFields = {{"NAME", 'C', 5}, {"AMOUNT", 'N', 6, 2}};

class TableTest : public ::testing::Test {
 protected:
  // Returns the full path so that the call can sit directly inside DBFOpen's argument list. Calls
  // that keep the default name all write to the same path, so a test that needs two tables at once
  // must name them.
  std::string Make(const TableSpec& spec, const std::string& name = "T.DBF") {
    std::string path = dir_.Path(name);
    WriteFile(path, TableBytes(spec));
    return path;
  }
  // Record 2 carries the deletion mark '*', so counts and positions are tested with a deleted
  // record between two live ones.
  TableSpec Three() {
    TableSpec s;
    s.fields = kFields;
    s.records = {Record(kFields, {"AB", ">1.50"}), Record(kFields, {"CD", ">2.00"}, '*'),
                 Record(kFields, {"EF", ">-3.25"})};
    return s;
  }
  // GoogleTest builds a new fixture object for each test, so files written by one test are not
  // found through another test's directory object.
  TempDir dir_;
};

TEST_F(TableTest, NullHandleAddressOpensNothing) {
  // The path names a good table, so the result depends on the null handle address alone.
  EXPECT_EQ(DBFOpen(nullptr, Make(Three()).c_str()), TV_OK);
}

TEST_F(TableTest, OpensOnRecordOneAndReportsTheHeader) {
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, Make(Three()).c_str()), TV_OK);
  uint8_t version = 0;
  uint32_t count = 0, fields = 0, recno = 0;
  EXPECT_EQ(DBFType(t, &version), TV_OK);
  EXPECT_EQ(version, 0x03);
  EXPECT_EQ(DBFRECCount(t, &count), TV_OK);
  EXPECT_EQ(count, 3u);  // the deleted record counts
  EXPECT_EQ(DBFFLDCount(t, &fields), TV_OK);
  EXPECT_EQ(fields, 2u);
  EXPECT_EQ(DBFRECNumber(t, &recno), TV_OK);
  EXPECT_EQ(recno, 1u);
  char name[8];
  EXPECT_EQ(DBFFLDNGetCharacter(t, 1, name), TV_OK);
  EXPECT_STREQ(name, "AB");
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(TableTest, EmptyTableOpensWithoutRecordAndBlankBuffers) {
  TableSpec s;
  s.fields = kFields;
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, Make(s).c_str()), TV_OK);
  // Starting at 9 shows that the zeros below were stored by the calls and were not simply left
  // over.
  uint32_t recno = 9, count = 9;
  EXPECT_EQ(DBFRECNumber(t, &recno), TV_OK);
  EXPECT_EQ(recno, 0u);
  EXPECT_EQ(DBFRECCount(t, &count), TV_OK);
  EXPECT_EQ(count, 0u);
  char name[8] = "garbage";
  EXPECT_EQ(DBFFLDNGetCharacter(t, 1, name), TV_OK);
  EXPECT_STREQ(name, "");  // blanks, never heap garbage
  EXPECT_EQ(DBFRECDeleted(t), TV_NOTDELETED);
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(TableTest, RefusedFilesGiveTheirCodes) {
  struct Case {
    const char* what;
    TableSpec spec;
    uint8_t code;
  };
  TableSpec v4 = Three();
  v4.version = 0x04;
  TableSpec v8b = Three();
  v8b.version = 0x8B;
  // One field needs 32 + 32 + 1 = 65 header bytes, so 64 leaves no room for even one descriptor.
  TableSpec short_header = Three();
  short_header.header_length = 64;
  // Below 33 the field count cannot be found by plain unsigned subtraction: 10 - 33 would wrap to
  // a huge number instead of going negative.
  TableSpec wrapped = Three();
  wrapped.header_length = 10;
  TableSpec zero_length = Three();
  zero_length.record_length = 0;
  Case cases[] = {
      {"version 0x04", v4, TV_EVERSION},
      {"version 0x8B", v8b, TV_EVERSION},
      {"header length below 65", short_header, TV_ENOMEM},
      {"header length below 33", wrapped, TV_ENOMEM},
      {"record length 0", zero_length, TV_ENOMEM},
  };
  for (const Case& c : cases) {
    DbfTable* t = nullptr;
    EXPECT_EQ(DBFOpen(&t, Make(c.spec).c_str()), c.code) << c.what;
    // A refused open still stores a non-null handle, so callers must test the return code and not
    // the pointer.
    ASSERT_NE(t, nullptr);
    // What a failed open leaves is refused by everything, close included.
    uint32_t n;
    EXPECT_EQ(DBFRECCount(t, &n), TV_EBADTABLE) << c.what;
    EXPECT_EQ(DBFRECGo(t, 1), TV_EBADTABLE);
    EXPECT_EQ(DBFClose(t), TV_EBADTABLE);
  }
}

TEST_F(TableTest, FilesThatCannotBeOpened) {
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFOpen(&t, dir_.Path("missing.dbf").c_str()), TV_EOPEN);
  EXPECT_EQ(DBFClose(t), TV_EBADTABLE);
  EXPECT_EQ(DBFOpen(&t, dir_.dir().c_str()), TV_EOPEN);  // a directory
  // 300 characters exceed the 255-byte limit that common file systems put on a single name.
  std::string long_name = dir_.Path(std::string(300, 'x'));
  EXPECT_EQ(DBFOpen(&t, long_name.c_str()), TV_EOPEN);
  EXPECT_EQ(DBFOpen(&t, nullptr), TV_EOPEN);
  // Three bytes cannot fill the 32-byte header. The next file has the whole header but stops
  // before the first descriptor, and gets the same code.
  WriteFile(dir_.Path("tiny.dbf"), "\x03\x01\x02");
  EXPECT_EQ(DBFOpen(&t, dir_.Path("tiny.dbf").c_str()), TV_EREAD);
  WriteFile(dir_.Path("hdr.dbf"), TableBytes(Three()).substr(0, 32));
  EXPECT_EQ(DBFOpen(&t, dir_.Path("hdr.dbf").c_str()), TV_EREAD);  // no descriptor at all
}

// TV_EREAD alone does not tell whether the handle is usable. Here header and descriptors were read
// in full and only record 1 failed, so the handle still works and must be closed.
TEST_F(TableTest, ShortFileFailsOnRecordOneWithAValidHandle) {
  TableSpec s = Three();
  std::string bytes = TableBytes(s);
  // 97 header bytes plus 5 give 102, while record 1 would need 12 bytes and end at 109.
  bytes.resize(32 * 2 + 33 + 5);  // record 1 cut short
  WriteFile(dir_.Path("short.dbf"), bytes);
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFOpen(&t, dir_.Path("short.dbf").c_str()), TV_EREAD);
  uint32_t count = 0;
  EXPECT_EQ(DBFRECCount(t, &count), TV_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(ReadFile(dir_.Path("short.dbf")), bytes);
}

TEST_F(TableTest, CloseWithoutChangesLeavesTheFileAsItWas) {
  std::string path = Make(Three());
  std::string before = ReadFile(path);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  EXPECT_EQ(DBFRECGo(t, 3), TV_OK);
  // Putting a field alters only the record buffer. DBFRECWrite is what carries it to the file, so
  // neither the flush nor the close may save "ZZ".
  EXPECT_EQ(DBFFLDNPutCharacter(t, 1, "ZZ"), TV_OK);  // changed but never written
  EXPECT_EQ(DBFFlush(t), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(TableTest, CloseStampsTheDateAfterAWriteAndTheCountAfterAnAppend) {
  std::string path = Make(Three());
  std::string before = ReadFile(path);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  EXPECT_EQ(DBFRECWrite(t, 1), TV_OK);  // same bytes: still a change
  EXPECT_EQ(DBFClose(t), TV_OK);
  std::string after = ReadFile(path);
  ASSERT_EQ(after.size(), before.size());
  // Header bytes 1 to 3 hold year, month and day. tm_year counts from 1900, so 2024 is stored as
  // 124, and tm_mon counts from 0, hence the 1 added below.
  EXPECT_EQ(uint8_t(after[1]), uint8_t(tm.tm_year));
  EXPECT_EQ(uint8_t(after[2]), uint8_t(tm.tm_mon + 1));
  EXPECT_EQ(uint8_t(after[3]), uint8_t(tm.tm_mday));
  // From byte 4 on, record count included, nothing may differ: rewriting a record changes the date
  // but not the count.
  EXPECT_EQ(after.substr(4), before.substr(4));

  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  uint32_t recno = 0;
  EXPECT_EQ(DBFRECAppend(t, &recno), TV_OK);
  EXPECT_EQ(recno, 4u);
  EXPECT_EQ(DBFClose(t), TV_OK);
  std::string appended = ReadFile(path);
  EXPECT_EQ(appended.substr(4, 4), U32(4));
  // Starts after the date and count and stops one byte before the old end, because the old end
  // marker is where the appended record goes. The marker must then be last again.
  EXPECT_EQ(appended.substr(8, before.size() - 9), before.substr(8, before.size() - 9));
  EXPECT_EQ(appended.back(), '\x1A');
}

TEST_F(TableTest, WidthsPastTheRecordLengthStayInsideTheBuffers) {
  // By these widths B would start at offset 201 and C at 456, far outside a 10-byte record. Only A
  // overlaps real data, and it is cut to the 9 bytes after the deletion byte.
  std::vector<Field> wide = {{"A", 'C', 200}, {"B", 'N', 255, 0}, {"C", 'D', 255}, {"D", 'L', 0}};
  TableSpec s;
  s.fields = wide;
  s.record_length = 10;  // the descriptors claim far more
  s.records = {std::string(" 123456789")};
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, Make(s).c_str()), TV_OK);
  char text[256];
  double v = 0;
  DbfDate d;
  int32_t flag = 7;
  EXPECT_EQ(DBFFLDNGetCharacter(t, 1, text), TV_OK);
  EXPECT_STREQ(text, "123456789");
  EXPECT_EQ(DBFFLDNPutCharacter(t, 1, std::string(200, 'x').c_str()), TV_OK);
  EXPECT_EQ(DBFFLDNGetNumeric(t, 2, &v), TV_OK);
  // Written out in full this number has 201 digits, which fits the claimed width of 255 but not
  // the record.
  double big = 1e200;
  EXPECT_EQ(DBFFLDNPutNumeric(t, 2, &big), TV_OK);
  EXPECT_EQ(DBFFLDNGetDate(t, 3, &d), TV_OK);
  EXPECT_EQ(DBFFLDNGetLogical(t, 4, &flag), TV_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(DBFRECWrite(t, 1), TV_OK);  // moves 10 bytes only
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(TableTest, DescriptorBlockEndingEarlyLeavesZeroedDescriptors) {
  TableSpec s = Three();
  // (161 - 33) / 32 gives four fields, but the file ends after 96 bytes. Fields 3 and 4 therefore
  // have to read as zeros, while field 2 keeps its name.
  s.header_length = 32 * 4 + 33;  // claims four fields
  // Without records the open has no record 1 to load, so the missing data cannot fail it.
  s.records.clear();
  s.terminator = false;
  s.end_marker = false;
  std::string bytes = TableBytes(s);  // header and two descriptors only
  WriteFile(dir_.Path("few.dbf"), bytes);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, dir_.Path("few.dbf").c_str()), TV_OK);
  uint32_t fields = 0, len = 9;
  char type = 'x', name[11];
  EXPECT_EQ(DBFFLDCount(t, &fields), TV_OK);
  EXPECT_EQ(fields, 4u);
  EXPECT_EQ(DBFFLDNType(t, 3, &type), TV_OK);
  EXPECT_EQ(type, '\0');
  EXPECT_EQ(DBFFLDNLength(t, 4, &len), TV_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(DBFFLDName(t, 2, name), TV_OK);
  EXPECT_STREQ(name, "AMOUNT");
  EXPECT_EQ(DBFClose(t), TV_OK);
}

class MemoAttachTest : public TableTest {
 protected:
  // Both fields hold 1, so NOTES, field 2, points at memo block 1. The version byte can be varied
  // to show whether it influences the search for a memo file.
  std::string MakeMemoTable(const std::string& name, uint8_t version = 0x83) {
    std::vector<Field> f = {{"ID", 'N', 4}, {"NOTES", 'M', 10}};
    TableSpec s;
    s.version = version;
    s.fields = f;
    s.records = {Record(f, {">1", ">1"})};
    return Make(s, name);
  }
};

TEST_F(MemoAttachTest, MissingMemoFileIsCodeThree) {
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFOpen(&t, MakeMemoTable("M.DBF").c_str()), TV_EOPEN);
}

TEST_F(MemoAttachTest, MemoFileFoundByNameWhateverTheVersionByte) {
  // Block 1 starts at byte 512, right behind the memo header, and the 0x1A bytes end the text.
  WriteFile(dir_.Path("M.DBT"), MemoHeader(2) + "hi\x1A\x1A");
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, MakeMemoTable("M.DBF", 0x03).c_str()), TV_OK);
  char text[16];
  EXPECT_EQ(DBFMEMNRead(t, 2, text), TV_OK);
  EXPECT_STREQ(text, "hi");
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(MemoAttachTest, MemoNameRules) {
  // Lower-case table with a lower-case memo file made elsewhere.
  WriteFile(dir_.Path("cust.dbt"), MemoHeader(1));
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFOpen(&t, MakeMemoTable("cust.dbf").c_str()), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // A '.' only in a directory: the memo sits beside the table, ".DBT" appended.
  ASSERT_EQ(::mkdir(dir_.Path("d.x").c_str(), 0755), 0);
  WriteFile(dir_.Path("d.x/TABLE.DBT"), MemoHeader(1));
  EXPECT_EQ(DBFOpen(&t, MakeMemoTable("d.x/TABLE").c_str()), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(MemoAttachTest, AttachTellsTheVariant) {
  struct Case {
    const char* what;
    std::string memo;
    // Only zero or non-zero matters below: 0 makes the record point at block 9, any other value at
    // block 1.
    uint32_t expect_block_start;  // where the text of block 1 is read from
    const char* text;
  } cases[] = {
      {"dBASE III", MemoHeader(2, 64) + "abc\x1A\x1A", 512, "abc"},
      {"next_free 1 ignores a block size", MemoHeader(1, 64) + "abc\x1A\x1A", 512, "abc"},
      {"short file after the header", MemoHeader(2) + "x", 512, "x"},
      {"dBASE IV, 64-byte blocks",
       MemoHeader(10, 64) + std::string("\xFF\xFF\x08\x00", 4) + U32(3) + "xyz" +
           std::string(64 - 11, '\0') + std::string("\xFF\xFF\x08\x00", 4) + U32(4) + "ABCD",
       0, "ABCD"},
  };
  // The first case has a block size of 64 and is still read from byte 512, so that size alone does
  // not select dBASE IV. Only the last case has the FF FF 08 00 mark at byte 512, which is block
  // 8. Its 8 lead bytes and "xyz" are padded to 64, putting the next entry at 512 + 64 = 576, or 9
  // * 64.
  for (const Case& c : cases) {
    WriteFile(dir_.Path("V.DBT"), c.memo);
    std::vector<Field> f = {{"NOTES", 'M', 10}};
    TableSpec s;
    s.version = 0x83;
    s.fields = f;
    // dBASE IV: 64-byte blocks, the second text at block 9 (byte 576).
    s.records = {Record(f, {c.expect_block_start == 0 ? ">9" : ">1"})};
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFOpen(&t, Make(s, "V.DBF").c_str()), TV_OK) << c.what;
    char text[64] = "";
    EXPECT_EQ(DBFMEMNRead(t, 1, text), TV_OK) << c.what;
    EXPECT_STREQ(text, c.text) << c.what;
    EXPECT_EQ(CheckPDBFMEM(t), TV_OK);
    EXPECT_EQ(DBFClose(t), TV_OK);
  }
}

// DBFInfo tells what the library attached, so that nobody else has to
// derive the memo file's name or kind again.
TEST_F(MemoAttachTest, InfoNamesTheMemoFileAttachedAndItsKind) {
  struct Case {
    const char* table;
    const char* memo_file;
    std::string memo;
    uint8_t kind;
    uint32_t block_size, next_free;
  } cases[] = {
      {"low.dbf", "low.dbt", MemoHeader(1), 3, 512, 1},
      {"IV.DBF", "IV.DBT",
       MemoHeader(3, 64) + std::string("\xFF\xFF\x08\x00", 4) + U32(3) + "xyz", 4, 64, 3},
  };
  for (const Case& c : cases) {
    WriteFile(dir_.Path(c.memo_file), c.memo);
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFOpen(&t, MakeMemoTable(c.table).c_str()), TV_OK) << c.table;
    DbfTableInfo info;
    ASSERT_EQ(DBFInfo(t, &info), TV_OK);
    EXPECT_EQ(info.version, 0x83);
    EXPECT_EQ(info.memo_kind, c.kind) << c.table;
    EXPECT_EQ(info.memo_block_size, c.block_size) << c.table;
    EXPECT_EQ(info.memo_next_free, c.next_free) << c.table;
    // The path must match in directory and letter case, so "low.dbf" has to report "low.dbt".
    EXPECT_EQ(std::string(info.memo_path), dir_.Path(c.memo_file));
    EXPECT_EQ(info.header_length, 32u * 2 + 33);
    EXPECT_EQ(info.record_length, 1u + 4 + 10);
    EXPECT_EQ(DBFInfo(t, nullptr), TV_ENOTFOUND);
    EXPECT_EQ(DBFClose(t), TV_OK);
  }
  DbfTable* t = nullptr;
  DbfTableInfo info;
  EXPECT_EQ(DBFInfo(t, &info), TV_ENULLTABLE);
}

TEST_F(MemoAttachTest, MemoFileShorterThanItsHeaderIsCodeFive) {
  WriteFile(dir_.Path("S.DBT"), std::string(100, '\0'));
  DbfTable* t = nullptr;
  // 100 bytes cannot fill the 512-byte memo header. Unlike a short record 1, this TV_EREAD leaves
  // a handle that even DBFClose refuses.
  EXPECT_EQ(DBFOpen(&t, MakeMemoTable("S.DBF").c_str()), TV_EREAD);
  EXPECT_EQ(DBFClose(t), TV_EBADTABLE);
}

}  // namespace
