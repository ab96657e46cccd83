/*
 * Dumps small tables to a text file and compares that text byte for byte. The fixture's helper
 * writes the table and perhaps a memo file, opens the table, dumps it, closes it and hands back
 * the dump's code with the text. The tests fix the column widths, the text for each field type,
 * and which step's code the dump returns.
 */
#include <gtest/gtest.h>

#include "tests/testutil.h"

using namespace testutil;

namespace {

class DumpTest : public ::testing::Test {
 protected:
  uint8_t Dump(const std::vector<Field>& fields, const std::vector<std::string>& records,
               std::string* out, const std::string& memo = "") {
    TableSpec s;
    s.fields = fields;
    s.records = records;
    for (const Field& f : fields) {
      // A memo field needs a version byte that announces a memo file; 0x83 is dBASE III with memo.
      if (f.type == 'M') s.version = 0x83;
    }
    WriteFile(dir_.Path("D.DBF"), TableBytes(s));
    if (!memo.empty()) WriteFile(dir_.Path("D.DBT"), memo);
    DbfTable* t = nullptr;
    EXPECT_EQ(DBFOpen(&t, dir_.Path("D.DBF").c_str()), TV_OK);
    // The code is returned and not checked here, because one test expects an error from a dump
    // whose text is complete.
    uint8_t code = DBFDump(t, dir_.Path("out.txt").c_str());
    EXPECT_EQ(DBFClose(t), TV_OK);
    *out = ReadFile(dir_.Path("out.txt"));
    return code;
  }
  TempDir dir_;
};

TEST_F(DumpTest, OneCharacterField) {
  std::string out;
  EXPECT_EQ(Dump({{"NAME", 'C', 5}}, {Record({{"NAME", 'C', 5}}, {"AB"})}, &out), TV_OK);
  EXPECT_EQ(out, "NAME       \r\n\r\nAB         \r\n");
}

TEST_F(DumpTest, EmptyTableGivesAnEmptyFile) {
  // Starts non-empty to prove that the helper replaced it: without records not even the heading is
  // written.
  std::string out = "x";
  EXPECT_EQ(Dump({{"NAME", 'C', 5}}, {}, &out), TV_OK);
  EXPECT_EQ(out, "");
}

TEST_F(DumpTest, ColumnsByType) {
  // Headings and values have their own widths: PRICE takes 11 characters above and 8 below, QTY 10
  // and 11. X, of type B, gets no column. 12.345 is rounded to two decimals, and the deleted
  // second record is dumped like the first, its blanks shown as 0.00, 0, 1900-01-01 and NO.
  std::vector<Field> f = {{"NAME", 'C', 20}, {"PRICE", 'N', 8, 2}, {"QTY", 'N', 9}, {"BORN", 'D', 8},
                          {"OK", 'L', 1},   {"X", 'B', 4}};
  std::string out;
  EXPECT_EQ(Dump(f,
                 {Record(f, {"Widget", ">12.345", ">-42", "20240229", "?", "ZZZZ"}),
                  Record(f, {"", "", "", "", "", ""}, '*')},
                 &out),
            TV_OK);
  std::string heading = std::string("NAME") + std::string(17, ' ') + "PRICE      " + "QTY       " +
                        "BORN       " + "OK         ";
  std::string row1 = "Widget" + std::string(15, ' ') + "12.35   " + "-42        " + "2024-02-29 " +
                     "YES        ";
  std::string row2 = std::string(21, ' ') + "0.00    " + "0          " + "1900-01-01 " + "NO         ";
  EXPECT_EQ(out, heading + "\r\n\r\n" + row1 + "\r\n" + row2 + "\r\n");
}

TEST_F(DumpTest, MemoColumnsAndTheLastStepsCode) {
  std::vector<Field> f = {{"ID", 'N', 2}, {"NOTES", 'M', 10}};
  std::string memo = MemoHeader(3) + "line1\nline2\x1A\x1A";
  std::string out;
  EXPECT_EQ(Dump(f, {Record(f, {">1", ">1"}), Record(f, {">2", ""})}, &out, memo), TV_ENOMEMO);
  std::string heading = "ID         NOTES" + std::string(507, ' ');
  // A memo column is 512 wide. The padding counts the stored 11 bytes of "line1\nline2", not the
  // carriage return added in the output.
  std::string row1 = "1          line1\r\nline2" + std::string(512 - 11, ' ');
  std::string row2 = "2          ";  // the empty memo writes nothing at all
  EXPECT_EQ(out, heading + "\r\n\r\n" + row1 + "\r\n" + row2 + "\r\n");
  // The same rows in the other order end on a memo that exists, so the code is TV_OK.
  EXPECT_EQ(Dump(f, {Record(f, {">2", ""}), Record(f, {">1", ">1"})}, &out, memo), TV_OK);
  // Only the very last field decides: an empty memo before another field is 0.
  std::vector<Field> g = {{"NOTES", 'M', 10}, {"ID", 'N', 2}};
  EXPECT_EQ(Dump(g, {Record(g, {"", ">1"})}, &out, memo), TV_OK);
}

TEST_F(DumpTest, StopsAtTheEndOfTheFilesRecords) {
  std::vector<Field> f = {{"NAME", 'C', 3}};
  TableSpec s;
  s.fields = f;
  s.records = {Record(f, {"A"})};
  // The header claims two billion records and the file holds one. The dump has to end at the first
  // failed read and not run through the count.
  s.record_count = 2000000000;
  WriteFile(dir_.Path("D.DBF"), TableBytes(s));
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, dir_.Path("D.DBF").c_str()), TV_OK);
  EXPECT_EQ(DBFDump(t, dir_.Path("out.txt").c_str()), TV_EREAD);
  EXPECT_EQ(DBFClose(t), TV_OK);
  // Record 1 is kept, and the failed step leaves one more line end behind it.
  EXPECT_EQ(ReadFile(dir_.Path("out.txt")), "NAME       \r\n\r\nA          \r\n\r\n");
  EXPECT_EQ(DBFDump(nullptr, "x"), TV_ENULLTABLE);
}

}  // namespace
