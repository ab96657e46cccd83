/*
 * Checks that DBFPack rewrites a table on disk with only its live records and leaves it untouched
 * when it cannot. The tests build the table's bytes, pack by path with no handle open, and compare
 * the whole file with the expected bytes. They also count the directory's files, since a pack must
 * leave no extra file behind whether it succeeds or fails.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/testutil.h"

using namespace testutil;

namespace {

const std::vector<Field> kFields = {{"NAME", 'C', 5}};

// Skips only "." and "..", so a leftover file with a hidden name is counted too.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

class PackTest : public ::testing::Test {
 protected:
  // The extra bytes go after the complete table, past what its header accounts for.
  std::string Make(const TableSpec& s, const std::string& extra = "") {
    path_ = dir_.Path("P.DBF");
    WriteFile(path_, TableBytes(s) + extra);
    return path_;
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(PackTest, KeepsLiveRecordsInOrder) {
  TableSpec s;
  s.fields = kFields;
  s.records = {Record(kFields, {"ONE"}), Record(kFields, {"TWO"}, '*'), Record(kFields, {"THREE"}),
               Record(kFields, {"ODD"}, 'x')};
  Make(s, "LEFTOVER");  // bytes after the marker are not carried over
  ASSERT_EQ(DBFPack(path_.c_str()), TV_OK);
  TableSpec want = s;
  // The record flagged 'x' is dropped like the one flagged '*', so an unknown flag does not count
  // as live.
  want.records = {s.records[0], s.records[2]};
  EXPECT_EQ(ReadFile(path_), TableBytes(want));  // last_update kept
  EXPECT_EQ(FilesIn(dir_.dir()), 1u);
}

TEST_F(PackTest, AllDeletedAndNoneDeleted) {
  TableSpec s;
  s.fields = kFields;
  s.records = {Record(kFields, {"A"}, '*'), Record(kFields, {"B"}, '*')};
  Make(s);
  ASSERT_EQ(DBFPack(path_.c_str()), TV_OK);
  TableSpec none = s;
  // A table whose records are all deleted becomes a valid table of none, not an error.
  none.records.clear();
  EXPECT_EQ(ReadFile(path_), TableBytes(none));

  FieldSpec spec[] = {Spec("NAME", 'C', 5), Spec("NOTES", 'M')};
  DbfTable* t = nullptr;
  // Replaces the packed table with a new one that has a memo field and no records. Packing it must
  // change neither the table nor its memo file.
  ASSERT_EQ(DBFCreate(&t, path_.c_str(), 2, spec), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  std::string fresh = ReadFile(path_);
  std::string memo = ReadFile(dir_.Path("P.DBT"));
  ASSERT_EQ(DBFPack(path_.c_str()), TV_OK);
  EXPECT_EQ(ReadFile(path_), fresh);
  EXPECT_EQ(ReadFile(dir_.Path("P.DBT")), memo);
}

TEST_F(PackTest, KeepsPermissionsAndReplacesTheTableWhereALinkPoints) {
  TableSpec s;
  s.fields = kFields;
  s.records = {Record(kFields, {"A"}, '*'), Record(kFields, {"B"})};
  Make(s);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  // The target is a relative name, resolved in the link's own directory.
  ASSERT_EQ(::symlink("P.DBF", dir_.Path("LINK.DBF").c_str()), 0);
  ASSERT_EQ(DBFPack(dir_.Path("LINK.DBF").c_str()), TV_OK);
  struct stat st;
  // lstat looks at the link itself. If the pack had put its result at the given path, a regular
  // file would stand here and P.DBF would still hold two records.
  ASSERT_EQ(::lstat(dir_.Path("LINK.DBF").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Bytes 4 to 7 of the header are the record count, low byte first.
  EXPECT_EQ(ReadFile(path_).substr(4, 4), U32(1));
}

TEST_F(PackTest, TablesItCannotPackStayUntouched) {
  EXPECT_EQ(DBFPack(dir_.Path("missing.dbf").c_str()), TV_EOPEN);
  // A null path gets the same code as a missing file, and neither attempt creates one.
  EXPECT_EQ(DBFPack(nullptr), TV_EOPEN);
  EXPECT_EQ(FilesIn(dir_.dir()), 0u);
  struct Case {
    const char* what;
    std::string bytes;
    uint8_t code;
  };
  TableSpec beyond;
  beyond.fields = kFields;
  beyond.records = {Record(kFields, {"A"})};
  // The header promises three records where the file holds one.
  beyond.record_count = 3;
  TableSpec wrapped = beyond;
  wrapped.record_count = 1;
  // The smallest header is 33 bytes, 32 and the terminator, so 20 would place the records inside
  // the header.
  wrapped.header_length = 20;
  TableSpec past_end = beyond;
  past_end.record_count = 1;
  past_end.header_length = 4000;
  // A memo file begins with its next free block, so the first byte is 9 where a table has its
  // version byte.
  std::string memo_file = MemoHeader(9) + std::string(4096 - 512, 'x');
  std::string foxpro = TableBytes(wrapped);
  // These bytes also carry the bad header length of 20. TV_EVERSION is expected all the same, so
  // the version is checked before the header length.
  foxpro[0] = '\x30';
  std::vector<Case> cases = {
      {"count beyond the file", TableBytes(beyond), TV_EREAD},
      {"a memo file given by mistake", memo_file, TV_EVERSION},
      {"version byte 0x30", foxpro, TV_EVERSION},
      {"header length past the end of the file", TableBytes(past_end), TV_EREAD},
      {"header length below 33", TableBytes(wrapped), TV_EREAD},
      {"short header", "\x03\x01\x02", TV_EREAD},
  };
  for (const Case& c : cases) {
    WriteFile(dir_.Path("P.DBF"), c.bytes);
    EXPECT_EQ(DBFPack(dir_.Path("P.DBF").c_str()), c.code) << c.what;
    EXPECT_EQ(ReadFile(dir_.Path("P.DBF")), c.bytes) << c.what;
    EXPECT_EQ(FilesIn(dir_.dir()), 1u) << c.what;
  }
}

TEST_F(PackTest, HeaderBytesBeyondTheDescriptorsAreKept) {
  TableSpec s;
  s.fields = kFields;
  s.header_length = 65 + 4;  // a writer that leaves room after the terminator
  s.records = {Record(kFields, {"A"}, '*'), Record(kFields, {"B"})};
  std::string bytes = TableBytes(s);
  // The descriptors end at byte 65 (32 + 32 + 1). The inserted bytes move the records to 69,
  // matching the header length set above; a pack that assumed 65 would read "EXTR" as record data.
  bytes.insert(65, "EXTR");
  WriteFile(dir_.Path("P.DBF"), bytes);
  ASSERT_EQ(DBFPack(dir_.Path("P.DBF").c_str()), TV_OK);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, dir_.Path("P.DBF").c_str()), TV_OK);
  // Five characters and the terminator; the padding blanks are not returned.
  char name[6];
  EXPECT_EQ(DBFFLDNGetCharacter(t, 1, name), TV_OK);
  EXPECT_STREQ(name, "B");
  EXPECT_EQ(DBFClose(t), TV_OK);
  // No whole descriptor, records of the deletion flag alone, and header bytes
  // after the terminator longer than a record: kept whole (they once went
  // into a buffer of a record's size).
  std::string none(32, '\0');
  none[0] = 0x03;
  none[4] = 2;       // two records
  // 33 + 20 = 53 is where the records start, so the first flag, '*', is byte 53 and the live one
  // byte 54.
  none[8] = 33 + 20; // the header: 32 bytes, the terminator, 20 more
  none[10] = 1;      // records of 1 byte
  none += '\r' + std::string(20, 'x') + "* " + '\x1A';
  WriteFile(dir_.Path("N.DBF"), none);
  ASSERT_EQ(DBFPack(dir_.Path("N.DBF").c_str()), TV_OK);
  std::string packed = none;
  packed[4] = 1;
  // The three bytes "*", " " and 0x1A become two, so the packed file is 55 bytes long instead of
  // 56, with the first 53 unchanged except for the count.
  packed.replace(53, 3, " \x1A");
  EXPECT_EQ(ReadFile(dir_.Path("N.DBF")), packed);
}

}  // namespace
