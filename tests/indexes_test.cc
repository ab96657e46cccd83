/*
 * Checks how index files are opened, numbered, looked up and closed on one table handle. The
 * fixture opens a table beside four index files of chosen sizes; the tests pass the slot pointers
 * from DBFINDOpen to FindIndex, CheckPDBFINDEX and DBFINDClose. Slots belong to the handle, so
 * closing the table also ends those still open.
 */
#include <gtest/gtest.h>

#include "tests/testutil.h"

using namespace testutil;

namespace {

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Field> f = {{"A", 'C', 1}};
    TableSpec s;
    s.fields = f;
    WriteFile(dir_.Path("T.DBF"), TableBytes(s));
    WriteFile(dir_.Path("A.NDX"), std::string(512, 'a'));
    WriteFile(dir_.Path("B.NDX"), std::string(600, 'b'));
    WriteFile(dir_.Path("C.NDX"), std::string(1024, 'c'));
    // One byte below the 512 of A.NDX, which opens; this one is refused with TV_EREAD.
    WriteFile(dir_.Path("SHORT.NDX"), std::string(511, 's'));
    ASSERT_EQ(DBFOpen(&t_, dir_.Path("T.DBF").c_str()), TV_OK);
  }
  void TearDown() override { EXPECT_EQ(DBFClose(t_), TV_OK); }
  TempDir dir_;
  DbfTable* t_ = nullptr;
};

TEST_F(IndexTest, FreshHandle) {
  EXPECT_EQ(DBFINDTop(t_), TV_ENOINDEXYET);
  EXPECT_EQ(DBFINDBottom(t_), TV_ENOINDEXYET);
  // The fixture's own address is a non-null pointer that DBFINDOpen never returned.
  IndexSlot* bogus = reinterpret_cast<IndexSlot*>(this);
  EXPECT_EQ(DBFINDClose(t_, bogus), TV_ENOINDEX);
  EXPECT_EQ(CheckPDBFINDEX(t_, nullptr), TV_ENOINDEX);
  EXPECT_EQ(DBFINDTop(nullptr), TV_ENULLTABLE);
}

TEST_F(IndexTest, OpenCloseAndSlotNumbers) {
  IndexSlot *a = nullptr, *b = nullptr, *c = nullptr, *keep = nullptr;
  ASSERT_EQ(DBFINDOpen(t_, dir_.Path("A.NDX").c_str(), &a), TV_OK);
  EXPECT_EQ(DBFINDTop(t_), TV_OK);
  EXPECT_EQ(DBFINDBottom(t_), TV_OK);
  // A marker that both failed opens must leave unchanged. They use up no number either: B still
  // becomes slot 2.
  keep = reinterpret_cast<IndexSlot*>(0x1);
  EXPECT_EQ(DBFINDOpen(t_, dir_.Path("missing.ndx").c_str(), &keep), TV_EOPEN);
  EXPECT_EQ(DBFINDOpen(t_, dir_.Path("SHORT.NDX").c_str(), &keep), TV_EREAD);
  EXPECT_EQ(keep, reinterpret_cast<IndexSlot*>(0x1));
  ASSERT_EQ(DBFINDOpen(t_, dir_.Path("B.NDX").c_str(), &b), TV_OK);
  uint32_t n = 0;
  EXPECT_EQ(FindIndex(t_, a, &n), TV_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(FindIndex(t_, b, &n), TV_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(CheckPDBFINDEX(t_, a), TV_OK);  // still valid after B was opened
  EXPECT_EQ(FindIndex(t_, nullptr, &n), TV_ENOTFOUND);
  EXPECT_EQ(DBFINDClose(t_, nullptr), TV_ENULLSLOT);

  EXPECT_EQ(DBFINDClose(t_, a), TV_OK);
  EXPECT_EQ(FindIndex(t_, b, &n), TV_OK);
  // Closing slot 1 does not renumber slot 2; numbering restarts at 1 only after the last slot is
  // closed.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(DBFINDClose(t_, a), TV_ENOINDEX);
  EXPECT_EQ(DBFINDTop(t_), TV_OK);  // B was opened last
  EXPECT_EQ(DBFINDClose(t_, b), TV_OK);
  EXPECT_EQ(DBFINDTop(t_), TV_ENOINDEX);
  EXPECT_EQ(DBFINDClose(t_, b), TV_ENOINDEX);  // the array is gone
  ASSERT_EQ(DBFINDOpen(t_, dir_.Path("C.NDX").c_str(), &c), TV_OK);
  EXPECT_EQ(FindIndex(t_, c, &n), TV_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(DBFINDTop(t_), TV_OK);
}

TEST_F(IndexTest, ManySlotsKeepTheirAddressesAndCloseWithTheTable) {
  std::vector<IndexSlot*> slots(40);
  // The slots stay open until TearDown, where DBFClose must still return TV_OK.
  for (auto& s : slots) ASSERT_EQ(DBFINDOpen(t_, dir_.Path("C.NDX").c_str(), &s), TV_OK);
  for (size_t i = 0; i < slots.size(); ++i) {
    uint32_t n = 0;
    EXPECT_EQ(FindIndex(t_, slots[i], &n), TV_OK);
    EXPECT_EQ(n, i + 1);
    EXPECT_EQ(CheckPDBFINDEX(t_, slots[i]), TV_OK);
  }
}

}  // namespace
