#include <gtest/gtest.h>

#include <climits>

#include "tests/testutil.h"

using namespace testutil;

namespace {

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
  EXPECT_EQ(DBFRECGo(t_, 0), TV_ERECNO);
  EXPECT_EQ(DBFRECGo(t_, 6), TV_ERECNO);
  EXPECT_EQ(DBFRECGo(t_, UINT32_MAX), TV_ERECNO);
  EXPECT_EQ(Recno(), 2u);
  EXPECT_EQ(Name(), "XX");
  EXPECT_EQ(DBFRECRefresh(t_), TV_OK);
  EXPECT_EQ(Name(), "TWO");
}

TEST_F(CursorTest, SkipStopsAtTheEnds) {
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
  EXPECT_EQ(DBFRECSkip(t_, 0), TV_OK);
  EXPECT_EQ(Name(), "ONE");
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "NEW"), TV_OK);
  EXPECT_EQ(DBFRECWrite(t_, 1), TV_OK);
  EXPECT_EQ(DBFRECRefresh(t_), TV_OK);
  EXPECT_EQ(Name(), "NEW");
  // Writing under another number copies the buffer there and moves the cursor.
  EXPECT_EQ(DBFRECWrite(t_, 4), TV_OK);
  EXPECT_EQ(Recno(), 4u);
  EXPECT_EQ(DBFRECGo(t_, 4), TV_OK);
  EXPECT_EQ(Name(), "NEW");
  EXPECT_EQ(DBFRECWrite(t_, 6), TV_ERECNO);
  EXPECT_EQ(DBFRECWrite(t_, 0), TV_ERECNO);
}

TEST_F(CursorTest, ClearRecordBlanksEveryFieldAndTheDeletionMark) {
  ASSERT_EQ(DBFRECDelete(t_, 3), TV_OK);
  ASSERT_EQ(DBFRECGo(t_, 3), TV_OK);
  EXPECT_EQ(DBFRECDeleted(t_), TV_DELETED);
  EXPECT_EQ(ClearRecord(t_), TV_OK);
  EXPECT_EQ(DBFRECDeleted(t_), TV_NOTDELETED);
  EXPECT_EQ(DBFRECWrite(t_, 3), TV_OK);
  EXPECT_EQ(DBFClose(t_), TV_OK);
  std::string bytes = ReadFile(path_);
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
  for (uint32_t r = 5; r >= 1; --r) {
    ASSERT_EQ(DBFRECGo(t_, r), TV_OK);
    EXPECT_EQ(Name(), "R" + std::to_string(r));
  }
}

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

TEST(CursorCorruptTest, HugeRecordCountNeverWrapsOntoTheHeader) {
  TempDir dir;
  TableSpec s;
  s.fields = {{"A", 'C', 255}, {"B", 'C', 255}};
  s.records = {std::string(511, ' ')};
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
  EXPECT_EQ(DBFRECGo(t, 4000000000u), TV_EREAD);
  EXPECT_EQ(DBFClose(t), TV_OK);
  std::string head = ReadPrefix(path, 204).substr(4);
  EXPECT_EQ(head, before.substr(4, 200));
}

}  // namespace
