/*
 * Checks the locate calls of the table library, which scan for a record by a character, numeric,
 * date or logical value. Tests write a small table into a temporary directory, open it and compare
 * both the answer code and the record the cursor ends on. A search starts at record one and stops
 * at the first live match; without one, the code tells whether the last record is deleted. The
 * fixture owns the open handle and closes it after the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/testutil.h"

using namespace testutil;

namespace {

const std::vector<Field> kFields = {
    {"NAME", 'C', 8}, {"AMOUNT", 'N', 6, 2}, {"BORN", 'D', 8}, {"OK", 'L', 1}};

class SearchTest : public ::testing::Test {
 protected:
  // Closes any earlier handle before the file is rewritten, so one test can load several tables in
  // turn.
  void Open(const std::vector<std::string>& records) {
    if (t_) DBFClose(t_);
    TableSpec s;
    s.fields = kFields;
    s.records = records;
    WriteFile(dir_.Path("S.DBF"), TableBytes(s));
    ASSERT_EQ(DBFOpen(&t_, dir_.Path("S.DBF").c_str()), TV_OK);
  }
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  uint32_t Recno() {
    uint32_t n = 0;
    EXPECT_EQ(DBFRECNumber(t_, &n), TV_OK);
    return n;
  }
  void TearDown() override {
    if (t_) {
      EXPECT_EQ(DBFClose(t_), TV_OK);
    }
  }
  TempDir dir_;
  DbfTable* t_ = nullptr;
};

TEST_F(SearchTest, FindsTheFirstLiveMatchFromRecordOne) {
  Open({Record(kFields, {"JONES", ">1.00", "20000101", "F"}),
        Record(kFields, {"smith", ">", "", "T"}),
        Record(kFields, {"SMITH", ">2.50", "19991231", "Y"}),
        Record(kFields, {" SMITH", ">", "", "?"}),
        Record(kFields, {"SMITH", ">3.00", "20240229", "N"})});
  // The recno is where the cursor must end: on the match, or on record 5, the last one, when
  // nothing matches.
  struct Case {
    const char* what;
    std::function<uint8_t()> search;
    uint8_t code;
    uint32_t recno;
  };
  double zero = 0.0, neg_zero = -0.0, two_fifty = 2.5, nan = std::nan("");
  // 1900-01-01 is what an empty date field reads as, so searching for it stops at record 2, whose
  // BORN is empty.
  DbfDate blank{1900, 1, 1}, leap{2024, 2, 29};
  int32_t yes = 1, no = 0, two = 2;
  std::vector<Case> cases = {
      {"character", [&] { return DBFRECNLocateCharacter(t_, 1, "SMITH"); }, TV_OK, 3},
      {"by name", [&] { return DBFRECLocateCharacter(t_, "name", "SMITH"); }, TV_OK, 3},
      {"case counts", [&] { return DBFRECNLocateCharacter(t_, 1, "smith"); }, TV_OK, 2},
      {"leading blank kept", [&] { return DBFRECNLocateCharacter(t_, 1, " SMITH"); }, TV_OK, 4},
      {"trailing blank never matches", [&] { return DBFRECNLocateCharacter(t_, 1, "SMITH "); }, TV_NOTDELETED, 5},
      {"numeric", [&] { return DBFRECNLocateNumeric(t_, 2, &two_fifty); }, TV_OK, 3},
      {"zero finds a blank", [&] { return DBFRECNLocateNumeric(t_, 2, &zero); }, TV_OK, 2},
      {"minus zero too", [&] { return DBFRECNLocateNumeric(t_, 2, &neg_zero); }, TV_OK, 2},
      {"NaN matches nothing", [&] { return DBFRECNLocateNumeric(t_, 2, &nan); }, TV_NOTDELETED, 5},
      {"date", [&] { return DBFRECNLocateDate(t_, 3, &leap); }, TV_OK, 5},
      {"blank date", [&] { return DBFRECLocateDate(t_, "BORN", &blank); }, TV_OK, 2},
      {"logical true", [&] { return DBFRECNLocateLogical(t_, 4, &yes); }, TV_OK, 2},
      {"logical false", [&] { return DBFRECNLocateLogical(t_, 4, &no); }, TV_OK, 1},
      {"logical 2", [&] { return DBFRECNLocateLogical(t_, 4, &two); }, TV_NOTDELETED, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.search(), c.code) << c.what;
    EXPECT_EQ(Recno(), c.recno) << c.what;
    // The cursor already stands on the match here. A search that continued from it would take
    // "SMITH" from record 3 on to record 5.
    EXPECT_EQ(c.search(), c.code) << c.what << " again";  // no continuation
    EXPECT_EQ(Recno(), c.recno) << c.what;
  }
}

TEST_F(SearchTest, DeletedRecordsNeverMatch) {
  Open({Record(kFields, {"SMITH"}, '*'), Record(kFields, {"JONES"}), Record(kFields, {"SMITH"}, '*')});
  EXPECT_EQ(DBFRECNLocateCharacter(t_, 1, "SMITH"), TV_DELETED);
  EXPECT_EQ(Recno(), 3u);
  // With the last record live, the same failed search answers the other code, although record 1 is
  // deleted and holds the text.
  Open({Record(kFields, {"SMITH"}, '*'), Record(kFields, {"JONES"})});
  EXPECT_EQ(DBFRECNLocateCharacter(t_, 1, "SMITH"), TV_NOTDELETED);
  EXPECT_EQ(Recno(), 2u);
}

TEST_F(SearchTest, RefusalsLeaveTheCursorAlone) {
  Open({Record(kFields, {"A"}), Record(kFields, {"B"}), Record(kFields, {"C"})});
  ASSERT_EQ(DBFRECGo(t_, 2), TV_OK);
  // This change is only in the record buffer, so a refused search that reread a record would lose
  // it.
  ASSERT_EQ(DBFFLDNPutCharacter(t_, 1, "CHANGED"), TV_OK);
  double v = 1;
  EXPECT_EQ(DBFRECNLocateNumeric(t_, 1, &v), TV_ETYPE);
  // The table has fields 1 to 4, so 0 and 5 are the nearest numbers outside the range.
  EXPECT_EQ(DBFRECNLocateCharacter(t_, 0, "A"), TV_ERANGE);
  EXPECT_EQ(DBFRECNLocateCharacter(t_, 5, "A"), TV_ERANGE);
  EXPECT_EQ(DBFRECLocateCharacter(t_, "nope", "A"), TV_ENOFIELD);
  // Both arguments are bad; the null table must be reported before the unknown name.
  EXPECT_EQ(DBFRECLocateCharacter(nullptr, "nope", "A"), TV_ENULLTABLE);
  EXPECT_EQ(Recno(), 2u);
  char text[9];
  EXPECT_EQ(DBFFLDNGetCharacter(t_, 1, text), TV_OK);
  EXPECT_STREQ(text, "CHANGED");
}

TEST_F(SearchTest, EmptyTableAnswers19AndMovesNothing) {
  Open({});
  EXPECT_EQ(DBFRECNLocateCharacter(t_, 1, "A"), TV_NOTDELETED);
  EXPECT_EQ(Recno(), 0u);
}

TEST_F(SearchTest, ReadFailuresEndTheSearch) {
  TableSpec s;
  s.fields = kFields;
  s.records = {Record(kFields, {"A"}), Record(kFields, {"B"})};
  s.record_count = 5;  // three records the file does not hold
  WriteFile(dir_.Path("S.DBF"), TableBytes(s));
  ASSERT_EQ(DBFOpen(&t_, dir_.Path("S.DBF").c_str()), TV_OK);
  EXPECT_EQ(DBFRECNLocateCharacter(t_, 1, "Z"), TV_EREAD);
  // Records 1 and 2 are read without a match and reading record 3 fails, so the cursor stays on
  // the last record that was read.
  EXPECT_EQ(Recno(), 2u);
}

}  // namespace
