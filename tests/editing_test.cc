/*
 * Deletes, recalls and appends records and compares the file's bytes with what should be there.
 * Tables are built from a spec or created empty, changed through a handle, then flushed or closed
 * before the file is read. The append tests check three things together: the count in the header,
 * the place of the new records and the single end marker behind them.
 */
#include <gtest/gtest.h>

#include "tests/testutil.h"

using namespace testutil;

namespace {

const std::vector<Field> kFields = {{"NAME", 'C', 5}};

class EditingTest : public ::testing::Test {
 protected:
  std::string Make(const TableSpec& s) {
    std::string path = dir_.Path("E.DBF");
    WriteFile(path, TableBytes(s));
    return path;
  }
  // Returns a fresh spec each time, so a test can spoil its copy and still compare with an
  // unspoiled one.
  TableSpec Five() {
    TableSpec s;
    s.fields = kFields;
    for (const char* n : {"ONE", "TWO", "THREE", "FOUR", "FIVE"}) s.records.push_back(Record(kFields, {n}));
    return s;
  }
  TempDir dir_;
};

TEST_F(EditingTest, DeleteRecallAndTheStatusCodes) {
  std::string path = Make(Five());
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  // Deleting also moves the cursor to the record, as the number read next shows.
  EXPECT_EQ(DBFRECDelete(t, 3), TV_OK);
  uint32_t recno = 0;
  EXPECT_EQ(DBFRECNumber(t, &recno), TV_OK);
  EXPECT_EQ(recno, 3u);
  EXPECT_EQ(DBFRECDeleted(t), TV_DELETED);
  // The file is read while the handle is still open, so changes must be flushed out first.
  EXPECT_EQ(DBFFlush(t), TV_OK);
  std::string once = ReadFile(path);
  // Record 3 starts at 65 + 2 * 6 = 77, and its first byte is the flag.
  EXPECT_EQ(once[65 + 2 * 6], '*');
  EXPECT_EQ(DBFRECDelete(t, 3), TV_OK);  // again: the same bytes
  EXPECT_EQ(DBFFlush(t), TV_OK);
  EXPECT_EQ(ReadFile(path), once);
  EXPECT_EQ(DBFRECRecall(t, 3), TV_OK);
  EXPECT_EQ(DBFRECDeleted(t), TV_NOTDELETED);
  // Recalling a record that is not deleted gives a status of its own, whereas deleting twice gives
  // TV_OK both times.
  EXPECT_EQ(DBFRECRecall(t, 3), TV_NOTDELETED);
  for (uint32_t bad : {0u, 6u}) {
    EXPECT_EQ(DBFRECDelete(t, bad), TV_ERECNO);
    EXPECT_EQ(DBFRECRecall(t, bad), TV_ERECNO);
  }
  EXPECT_EQ(DBFRECDeleted(nullptr), TV_ENULLTABLE);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // Delete and recall cancel out. The comparison starts at byte 4 because the bytes before it hold
  // the version and the update date, which writing may change.
  EXPECT_EQ(ReadFile(path).substr(4), TableBytes(Five()).substr(4));
}

TEST_F(EditingTest, OddFlagBytesCountAsNotDeleted) {
  TableSpec s = Five();
  // Index 1 is record 2. Its flag is neither blank nor '*', and recall reports it as not deleted
  // too.
  s.records[1][0] = 'x';
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, Make(s).c_str()), TV_OK);
  ASSERT_EQ(DBFRECGo(t, 2), TV_OK);
  EXPECT_EQ(DBFRECDeleted(t), TV_NOTDELETED);
  EXPECT_EQ(DBFRECRecall(t, 2), TV_NOTDELETED);
  EXPECT_EQ(DBFClose(t), TV_OK);
}

// The place of a new record follows from the header's count, not from the file's size: 65 + 5 * 6
// = 95 in all three cases. An end marker or stray bytes found there are overwritten.
TEST_F(EditingTest, AppendPlacesRecordsBehindTheLastCountedOne) {
  struct Case {
    const char* what;
    bool end_marker;
    std::string tail;  // bytes after the records (and marker)
  } cases[] = {
      {"well formed", true, ""},
      {"no end marker", false, ""},
      {"a half record after the marker", true, "  HALF"},
  };
  for (const Case& c : cases) {
    TableSpec s = Five();
    s.end_marker = c.end_marker;
    std::string bytes = TableBytes(s) + c.tail;
    std::string path = dir_.Path("A.DBF");
    WriteFile(path, bytes);
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
    uint32_t recno = 0;
    ASSERT_EQ(DBFRECAppend(t, &recno), TV_OK) << c.what;
    EXPECT_EQ(recno, 6u);
    EXPECT_EQ(DBFRECDeleted(t), TV_NOTDELETED);
    ASSERT_EQ(DBFFLDNPutCharacter(t, 1, "SIX"), TV_OK);
    ASSERT_EQ(DBFRECWrite(t, recno), TV_OK);
    // The second append gets no put, so record seven must reach the file as six blanks.
    ASSERT_EQ(DBFRECAppend(t, &recno), TV_OK);
    EXPECT_EQ(recno, 7u);
    EXPECT_EQ(DBFClose(t), TV_OK);
    std::string after = ReadFile(path);
    EXPECT_EQ(after.substr(4, 4), U32(7));
    // Record five keeps its last byte; six and seven follow, then the marker.
    EXPECT_EQ(after.substr(65, 30), bytes.substr(65, 30)) << c.what;
    // The rest must be exactly 13 bytes. The third case had 7 bytes behind record five, a marker
    // and a tail of six, and none of them may survive.
    EXPECT_EQ(after.substr(65 + 30), std::string(" SIX  ") + "      " + "\x1A") << c.what;
  }
}

TEST_F(EditingTest, AppendToANewTableStartsAtTheHeaderLength) {
  FieldSpec spec[] = {Spec("NAME", 'C', 5)};
  DbfTable* t = nullptr;
  std::string path = dir_.Path("N.DBF");
  ASSERT_EQ(DBFCreate(&t, path.c_str(), 1, spec), TV_OK);
  uint32_t recno = 0;
  ASSERT_EQ(DBFRECAppend(t, &recno), TV_OK);
  EXPECT_EQ(recno, 1u);
  EXPECT_EQ(DBFRECNumber(t, &recno), TV_OK);
  EXPECT_EQ(recno, 1u);
  ASSERT_EQ(DBFRECAppend(t, &recno), TV_OK);
  EXPECT_EQ(DBFClose(t), TV_OK);
  std::string bytes = ReadFile(path);
  // A header of 65 bytes, two blank records of 6 and one marker give 78.
  EXPECT_EQ(bytes.size(), 65u + 12 + 1);
  EXPECT_EQ(bytes.substr(4, 4), U32(2));
  EXPECT_EQ(bytes.substr(65), std::string(12, ' ') + "\x1A");
}

// Records appended as bytes leave the file as appending and writing each
// would: the same bytes, count and end marker, the buffers on the last one.
TEST_F(EditingTest, RecordsAppendedAsBytesAreThoseAppendedOneByOne) {
  FieldSpec spec[] = {Spec("NAME", 'C', 5), Spec("QTY", 'N', 3)};
  const std::string records = " alpha  1*beta   2 gamma  3";  // three records of 9 bytes
  std::string files[2];
  // The first pass hands over raw bytes in two batches, the second appends, fills and writes each
  // record. Both files are compared at the end.
  for (int way = 0; way < 2; ++way) {
    DbfTable* t = nullptr;
    const std::string path = dir_.Path("W" + std::to_string(way) + ".DBF");
    ASSERT_EQ(DBFCreate(&t, path.c_str(), 2, spec), TV_OK);
    uint32_t first = 0;
    ASSERT_EQ(DBFRECAppendBytes(t, records.data(), 0, &first), TV_OK);  // nothing, and where it would go
    EXPECT_EQ(first, 1u);
    if (way == 0) {
      ASSERT_EQ(DBFRECAppendBytes(t, records.data(), 1, &first), TV_OK);
      EXPECT_EQ(first, 1u);
      ASSERT_EQ(DBFRECAppendBytes(t, records.data() + 9, 2, &first), TV_OK);
      // The number returned is that of the batch's first record, though the batch holds records 2
      // and 3.
      EXPECT_EQ(first, 2u);
    } else {
      for (int r = 0; r < 3; ++r) {
        uint32_t recno = 0;
        ASSERT_EQ(DBFRECAppend(t, &recno), TV_OK);
        // The bytes include the flag, so the '*' of the second record arrives as a deletion mark
        // without a delete call.
        ASSERT_EQ(DBFRECPutBytes(t, records.data() + 9 * r), TV_OK);
        ASSERT_EQ(DBFRECWrite(t, recno), TV_OK);
      }
    }
    uint32_t recno = 0, count = 0;
    EXPECT_EQ(DBFRECNumber(t, &recno), TV_OK);
    EXPECT_EQ(recno, 3u);
    EXPECT_EQ(DBFRECCount(t, &count), TV_OK);
    EXPECT_EQ(count, 3u);
    char name[6];
    EXPECT_EQ(DBFFLDNGetCharacter(t, 1, name), TV_OK);
    EXPECT_STREQ(name, "gamma");
    // A null pointer with a count of 1 is refused. The file comparison below also shows that it
    // added nothing.
    EXPECT_EQ(DBFRECAppendBytes(t, nullptr, 1, nullptr), TV_ENOTFOUND);
    ASSERT_EQ(DBFClose(t), TV_OK);
    files[way] = ReadFile(path);
  }
  EXPECT_EQ(files[0], files[1]);
  // Three records of 9 bytes and the marker make the last 28 bytes.
  EXPECT_EQ(files[0].substr(files[0].size() - 28), records + "\x1A");
  // A handle that only reads appends nothing.
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpenWith(&t, dir_.Path("W0.DBF").c_str(), TV_OPEN_READ_ONLY), TV_OK);
  EXPECT_EQ(DBFRECAppendBytes(t, records.data(), 1, nullptr), TV_EREADONLY);
  EXPECT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(ReadFile(dir_.Path("W0.DBF")), files[0]);
}

}  // namespace
