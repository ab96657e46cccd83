/*
 * Moves a table's record cursor and checks which record, buffer content and file bytes result. The
 * fixture writes five records, opens them into one handle and closes that handle after the test,
 * so a test that closes it to read the file must open it again. Puts change the buffer until a
 * write stores it, and moves, refreshes and appends replace it. Later tests build their own
 * tables: an empty one, one whose header claims far too many records, a long one read in runs and
 * one cut short.
 */
#include <gtest/gtest.h>

#include <climits>

#include "tests/testutil.h"

using namespace testutil;

namespace {

// One flag byte and five name bytes make a record of 6 bytes, and the header is 32 + 32 + 1 = 65
// bytes. The offsets in the tests rest on this: record n starts at 65 + (n - 1) * 6.
const std::vector<Field> kFields = {{"NAME", 'C', 5}};

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TableSpec s;
    s.fields = kFields;
    for (const char* n : {"ONE", "TWO", "THREE", "FOUR", "FIVE"}) s.records.push_back(Record(kFields, {n}));
    path_ = dir_.Path("C.DBF");
    WriteFile(path_, TableBytes(s));
    ASSERT_EQ(DBFOpen(&t_, path_.c_str()), TV_OK);
  }
  void TearDown() override { EXPECT_EQ(DBFClose(t_), TV_OK); }
  // Gives the buffer's name, not the file's, so it shows puts that are still unwritten. Trailing
  // blanks are gone: "TWO  " comes back as "TWO".
  std::string Name() {
    char buf[8];
    EXPECT_EQ(DBFFLDNGetCharacter(t_, 1, buf), TV_OK);
    return buf;
  }
  uint32_t Recno() {
    uint32_t n = 0;
    EXPECT_EQ(DBFRECNumber(t_, &n), TV_OK);
    return n;
  }
  TempDir dir_;
  std::string path_;
  DbfTable* t_ = nullptr;
};

TEST_F(CursorTest, GoOutsideTheTableChangesNothing) {
  ASSERT_EQ(DBFRECGo(t_, 2), TV_OK);
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "XX"), TV_OK);
  // The numbers just below and just above 1 to 5, and the largest one, are refused. The put "XX"
  // must outlive all three, so a refused move may not read into the buffer first.
  EXPECT_EQ(DBFRECGo(t_, 0), TV_ERECNO);
  EXPECT_EQ(DBFRECGo(t_, 6), TV_ERECNO);
  EXPECT_EQ(DBFRECGo(t_, UINT32_MAX), TV_ERECNO);
  EXPECT_EQ(Recno(), 2u);
  EXPECT_EQ(Name(), "XX");
  // The refresh still finds record 2, so the refused moves did not change which record it brings
  // back.
  EXPECT_EQ(DBFRECRefresh(t_), TV_OK);
  EXPECT_EQ(Name(), "TWO");
}

TEST_F(CursorTest, SkipStopsAtTheEnds) {
  // Targets beyond an end are held at that end and still answer TV_OK: 4 + 3 = 7 becomes 5, and 4
  // - 10 = -6 becomes 1. The two INT32 limits catch a sum made in 32 bits, since 3 + INT32_MAX
  // does not fit a signed one.
  struct Case {
    uint32_t from;
    int32_t count;
    uint32_t to;
  } cases[] = {{4, 3, 5}, {4, -10, 1}, {4, 0, 4}, {2, 2, 4}, {3, INT32_MIN, 1}, {3, INT32_MAX, 5}, {1, -1, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(DBFRECGo(t_, c.from), TV_OK);
    EXPECT_EQ(DBFRECSkip(t_, c.count), TV_OK) << c.from << " " << c.count;
    EXPECT_EQ(Recno(), c.to) << c.from << " " << c.count;
  }
  EXPECT_EQ(DBFRECTop(t_), TV_OK);
  EXPECT_EQ(Name(), "ONE");
  EXPECT_EQ(DBFRECBottom(t_), TV_OK);
  EXPECT_EQ(Name(), "FIVE");
}

TEST_F(CursorTest, MovesDropUnwrittenChangesAndWritesKeepThem) {
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "NEW"), TV_OK);
  EXPECT_EQ(DBFRECGo(t_, 1), TV_OK);  // same record: read again
  EXPECT_EQ(Name(), "ONE");
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "NEW"), TV_OK);
  // A skip of 0 stays on the record but reads it again, so it drops the put just as a real move
  // does.
  EXPECT_EQ(DBFRECSkip(t_, 0), TV_OK);
  EXPECT_EQ(Name(), "ONE");
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "NEW"), TV_OK);
  // The write makes "NEW" the content a refresh returns to; before it, the same put was lost
  // twice.
  EXPECT_EQ(DBFRECWrite(t_, 1), TV_OK);
  EXPECT_EQ(DBFRECRefresh(t_), TV_OK);
  EXPECT_EQ(Name(), "NEW");
  // Writing under another number copies the buffer there and moves the cursor.
  EXPECT_EQ(DBFRECWrite(t_, 4), TV_OK);
  EXPECT_EQ(Recno(), 4u);
  EXPECT_EQ(DBFRECGo(t_, 4), TV_OK);
  EXPECT_EQ(Name(), "NEW");
  // Writing never extends the table here: 6 is one past the last record and is refused, and a new
  // record has to come from an append.
  EXPECT_EQ(DBFRECWrite(t_, 6), TV_ERECNO);
  EXPECT_EQ(DBFRECWrite(t_, 0), TV_ERECNO);
}

// After an append the buffers hold the blank record: a refresh brings it
// back over puts, and after a write the written record; a read in between
// makes the read record the one a refresh brings back.
TEST_F(CursorTest, RefreshAfterAnAppendBringsBackTheBlankRecord) {
  uint32_t r = 0;
  ASSERT_EQ(DBFRECAppend(t_, &r), TV_OK);
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "SIX"), TV_OK);
  EXPECT_EQ(DBFRECRefresh(t_), TV_OK);
  EXPECT_EQ(Name(), "");
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "SIX"), TV_OK);
  ASSERT_EQ(DBFRECWrite(t_, r), TV_OK);
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "XX"), TV_OK);
  EXPECT_EQ(DBFRECRefresh(t_), TV_OK);
  EXPECT_EQ(Name(), "SIX");
  ASSERT_EQ(DBFRECAppend(t_, &r), TV_OK);
  // Reading record 2 after the second append takes the blank record's place as the one a refresh
  // returns to.
  ASSERT_EQ(DBFRECGo(t_, 2), TV_OK);
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "XX"), TV_OK);
  EXPECT_EQ(DBFRECRefresh(t_), TV_OK);
  EXPECT_EQ(Name(), "TWO");
  EXPECT_EQ(DBFClose(t_), TV_OK);
  const std::string bytes = ReadFile(path_);
  // Offset 95 skips the header and the five old records. Record six was written and record seven
  // stayed blank; neither "XX" put reached the file.
  EXPECT_EQ(bytes.substr(32 + 32 + 1 + 5 * 6), std::string(" SIX  ") + "      " + "\x1a") << "two records and the end marker";
  // TearDown closes t_, so the handle must be open again.
  ASSERT_EQ(DBFOpen(&t_, path_.c_str()), TV_OK);
}

TEST_F(CursorTest, ClearRecordBlanksEveryFieldAndTheDeletionMark) {
  ASSERT_EQ(DBFRECDelete(t_, 3), TV_OK);
  ASSERT_EQ(DBFRECGo(t_, 3), TV_OK);
  EXPECT_EQ(DBFRECDeleted(t_), TV_DELETED);
  // This clears the buffer alone; the write below carries the blanks to the file.
  EXPECT_EQ(ClearRecord(t_), TV_OK);
  EXPECT_EQ(DBFRECDeleted(t_), TV_NOTDELETED);
  EXPECT_EQ(DBFRECWrite(t_, 3), TV_OK);
  EXPECT_EQ(DBFClose(t_), TV_OK);
  std::string bytes = ReadFile(path_);
  // Record 3 starts at 65 + 2 * 6 = 77. The six bytes compared include the flag, so a left-over
  // '*' would show.
  EXPECT_EQ(bytes.substr(32 + 32 + 1 + 2 * 6, 6), "      ");
  ASSERT_EQ(DBFOpen(&t_, path_.c_str()), TV_OK);
}

TEST_F(CursorTest, ReadsSeeTheirOwnWritesAcrossTheFile) {
  for (uint32_t r = 1; r <= 5; ++r) {
    ASSERT_EQ(DBFRECGo(t_, r), TV_OK);
    std::string v = "R" + std::to_string(r);
    ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, v.c_str()), TV_OK);
    ASSERT_EQ(DBFRECWrite(t_, r), TV_OK);
  }
  // Going backwards revisits records next to each other after all the writes. Bytes the handle
  // fetched before a write and kept unchanged would show an old name here.
  for (uint32_t r = 5; r >= 1; --r) {
    ASSERT_EQ(DBFRECGo(t_, r), TV_OK);
    EXPECT_EQ(Name(), "R" + std::to_string(r));
  }
}

// With five records a skip is held at the ends, but an empty table has no record to stop on, so
// even a skip of 0 fails. Opening and closing still work.
TEST(CursorEmptyTest, EveryMoveOnAnEmptyTableIsCode27) {
  TempDir dir;
  TableSpec s;
  s.fields = kFields;
  WriteFile(dir.Path("E.DBF"), TableBytes(s));
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, dir.Path("E.DBF").c_str()), TV_OK);
  EXPECT_EQ(DBFRECTop(t), TV_ERECNO);
  EXPECT_EQ(DBFRECBottom(t), TV_ERECNO);
  EXPECT_EQ(DBFRECSkip(t, 1), TV_ERECNO);
  EXPECT_EQ(DBFRECSkip(t, -1), TV_ERECNO);
  EXPECT_EQ(DBFRECSkip(t, 0), TV_ERECNO);
  EXPECT_EQ(DBFRECGo(t, 1), TV_ERECNO);
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST(CursorNullTest, NullHandleIsCode13) {
  uint32_t n;
  EXPECT_EQ(DBFRECGo(nullptr, 1), TV_ENULLTABLE);
  EXPECT_EQ(DBFRECSkip(nullptr, 1), TV_ENULLTABLE);
  EXPECT_EQ(DBFRECNumber(nullptr, &n), TV_ENULLTABLE);
  EXPECT_EQ(DBFRECRefresh(nullptr), TV_ENULLTABLE);
  EXPECT_EQ(DBFRECWrite(nullptr, 1), TV_ENULLTABLE);
  EXPECT_EQ(DBFClose(nullptr), TV_ENULLTABLE);
  EXPECT_EQ(DBFFlush(nullptr), TV_ENULLTABLE);
  EXPECT_EQ(CheckPDBF(nullptr), TV_ENULLTABLE);
}

// A record is 1 + 255 + 255 = 511 bytes and the header 32 + 64 + 1 = 97. Record 8405025 starts at
// 97 + 8405024 * 511 = 4294967361, which is 65 more than 2^32.
TEST(CursorCorruptTest, HugeRecordCountNeverWrapsOntoTheHeader) {
  TempDir dir;
  TableSpec s;
  s.fields = {{"A", 'C', 255}, {"B", 'C', 255}};
  s.records = {std::string(511, ' ')};
  // The claimed count puts the huge numbers within the table's range, so they get past the range
  // check and reach the position arithmetic.
  s.record_count = 0xFFFFFFFF;
  std::string path = dir.Path("W.DBF");
  WriteFile(path, TableBytes(s));
  std::string before = ReadFile(path);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  // With 32-bit positions record 8405025 would land on byte 65, inside the
  // descriptors; in 64 bits it lies past 4 GiB.
  std::string marker(511, 'Z');
  ASSERT_EQ(DBFFLDNPutCharacter(t, 1, marker.substr(0, 255).c_str()), TV_OK);
  EXPECT_EQ(DBFRECWrite(t, 8405025), TV_OK);
  // This number is within the claimed count, but its position lies far beyond even the grown file,
  // so the read fails and not the range check.
  EXPECT_EQ(DBFRECGo(t, 4000000000u), TV_EREAD);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // Reads a prefix because the file now spans more than 4 GiB. The first four bytes are left out,
  // as they hold the version and the update date, which a write may change.
  std::string head = ReadPrefix(path, 204).substr(4);
  EXPECT_EQ(head, before.substr(4, 200));
}

}  // namespace

namespace {

// Runs of records read as bytes are the records DBFRECGo reads, one by one,
// across the handle's read windows, and leave the cursor where reading the
// last of them would.
TEST(CursorRunTest, RunsAreTheRecordsGoReadsAndLeaveTheCursorOnTheLast) {
  TempDir dir;
  const std::vector<Field> fields = {{"NAME", 'C', 30}, {"N", 'N', 6}};
  TableSpec s;
  s.fields = fields;
  const uint32_t records = 5000;  // about 185 KB: several read windows
  for (uint32_t i = 1; i <= records; ++i) s.records.push_back(Record(fields, {"name " + std::to_string(i), std::to_string(i)}));
  s.records[41][0] = '*';  // a deleted record is a record too
  const std::string path = dir.Path("RUN.DBF");
  WriteFile(path, TableBytes(s));
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_READ_ONLY), TV_OK);
  // A second handle reads the records singly, so the comparison does not move the cursor of t or
  // disturb the bytes its run points to.
  DbfTable* each = nullptr;
  ASSERT_EQ(DBFOpenWith(&each, path.c_str(), TV_OPEN_READ_ONLY), TV_OK);
  const size_t rl = 1 + 30 + 6;
  // A wish of 0 is served as 1, and UINT32_MAX asks for as many records as one call can give.
  for (uint32_t want : {0u, 1u, 7u, 1000u, UINT32_MAX}) {
    uint32_t r = 1, calls = 0;
    while (r <= records) {
      // The count goes in as the wish and comes back as the number of records given, so it is set
      // anew for each call.
      uint32_t count = want;
      const char* bytes = nullptr;
      ASSERT_EQ(DBFRECViewRun(t, r, &count, &bytes), TV_OK) << r;
      // A run of zero records would leave r where it is and the loop would not end.
      ASSERT_GE(count, 1u);
      ASSERT_LE(count, std::max(want, 1u));
      ASSERT_LE(r + count - 1, records);
      for (uint32_t k = 0; k < count; ++k) {
        const char* view = nullptr;
        ASSERT_EQ(DBFRECGo(each, r + k), TV_OK);
        ASSERT_EQ(DBFRECView(each, &view), TV_OK);
        ASSERT_EQ(std::string(bytes + k * rl, rl), std::string(view, rl)) << "record " << r + k;
      }
      uint32_t at = 0;
      ASSERT_EQ(DBFRECNumber(t, &at), TV_OK);
      EXPECT_EQ(at, r + count - 1);
      std::string buffer(rl, '\0');
      ASSERT_EQ(DBFRECGetBytes(t, buffer.data()), TV_OK);
      EXPECT_EQ(buffer, std::string(bytes + (count - 1) * rl, rl));
      r += count;
      ++calls;
    }
    // Large runs take far fewer calls than records.
    if (want == UINT32_MAX) {
      // At most nine calls for 5000 records means more than 550 records a call on average.
      EXPECT_LT(calls, 10u);
    }
  }
  uint32_t count = 3;
  const char* bytes = nullptr;
  EXPECT_EQ(DBFRECViewRun(t, 0, &count, &bytes), TV_ERECNO);
  EXPECT_EQ(DBFRECViewRun(t, records + 1, &count, &bytes), TV_ERECNO);
  EXPECT_EQ(DBFRECViewRun(t, 1, nullptr, &bytes), TV_ENOTFOUND);
  EXPECT_EQ(DBFRECViewRun(t, 1, &count, nullptr), TV_ENOTFOUND);
  EXPECT_EQ(DBFRECViewRun(nullptr, 1, &count, &bytes), TV_ENULLTABLE);
  DBFClose(each);
  DBFClose(t);
}

// A table shorter than its header says: runs stop where the bytes do, and
// the first missing record fails as DBFRECGo fails on it.
TEST(CursorRunTest, AShortTableFailsAtTheFirstMissingRecord) {
  TempDir dir;
  const std::vector<Field> fields = {{"NAME", 'C', 10}};
  TableSpec s;
  s.fields = fields;
  for (int i = 0; i < 100; ++i) s.records.push_back(Record(fields, {"r" + std::to_string(i)}));
  std::string bytes = TableBytes(s);
  // The cut takes the end marker, 40 records of 11 bytes and 5 bytes of record 60. Records 1 to 59
  // stay whole and 6 bytes of the next remain, while the header still says 100.
  bytes.resize(bytes.size() - 1 - 11 * 40 - 5);  // 40 records and part of one more gone
  const std::string path = dir.Path("SHORT.DBF");
  WriteFile(path, bytes);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpenWith(&t, path.c_str(), TV_OPEN_READ_ONLY), TV_OK);
  uint32_t r = 1;
  uint8_t code = TV_OK;
  while (r <= 100) {
    uint32_t count = UINT32_MAX;
    const char* run = nullptr;
    code = DBFRECViewRun(t, r, &count, &run);
    if (code != TV_OK) break;
    // r moves on by whole runs, so when a call fails it names the first record that could not be
    // given.
    r += count;
  }
  EXPECT_EQ(r, 60u);
  EXPECT_EQ(code, TV_EREAD);
  EXPECT_EQ(DBFRECGo(t, 60), TV_EREAD);
  DBFClose(t);
}

}  // namespace
