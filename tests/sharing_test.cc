// Many handles and many programs on one table or profile: every write that
// answered 0 is there afterwards. The programs are child processes (fork) and
// the tool and the sqlite3 shell run side by side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/testutil.h"

using namespace testutil;

#ifndef SHELL_PREFIX
#define SHELL_PREFIX ""
#endif

namespace {

// Runs `body(i)` in n child processes at once; their exit statuses.
std::vector<int> InChildren(int n, const std::function<int(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int status = body(i);
      std::fflush(nullptr);
      ::_exit(status);
    }
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return statuses;
}

void MakeTable(const std::string& path, std::vector<FieldSpec> specs) {
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, path.c_str(), uint32_t(specs.size()), specs.data()), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
}

std::string Text(DbfTable* t, uint32_t field) {
  char buf[256] = "";
  DBFFLDNGetCharacter(t, field, buf);
  std::string s = buf;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Every record's first field, in record order, read by a fresh handle; the
// header's count must match the records in the file.
std::vector<std::string> FirstFields(const std::string& path) {
  std::vector<std::string> out;
  DbfTable* t = nullptr;
  EXPECT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  uint32_t n = 0;
  DBFRECCount(t, &n);
  for (uint32_t r = 1; r <= n; ++r) {
    EXPECT_EQ(DBFRECGo(t, r), TV_OK);
    out.push_back(Text(t, 1));
  }
  DbfTableInfo info{};
  DBFInfo(t, &info);
  EXPECT_EQ(DBFClose(t), TV_OK);
  struct stat st;
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, int64_t(info.header_length) + int64_t(n) * info.record_length + 1)
      << "the header counts every record the file holds";
  return out;
}

// An append that fills the record and writes it: 0 or the first failure.
int AppendNamed(DbfTable* t, const std::string& name) {
  uint32_t n = 0;
  if (uint8_t c = DBFRECAppend(t, &n)) return c;
  if (uint8_t c = DBFFLDNPutCharacter(t, 1, name.c_str())) return c;
  return DBFRECWrite(t, n);
}

// A table of two records, the first marked deleted: what a pack changes.
void MakeGoneAndKept(const std::string& path) {
  MakeTable(path, {Spec("NAME", 'C', 12)});
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  ASSERT_EQ(AppendNamed(t, "gone"), TV_OK);
  ASSERT_EQ(AppendNamed(t, "kept"), TV_OK);
  ASSERT_EQ(DBFRECDelete(t, 1), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
}

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.Path("T.DBF"); }
  TempDir dir_;
  std::string path_;
};

TEST_F(SharingTest, AppendsFromManyProcessesAreAllKept) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  constexpr int kWriters = 4, kLongLived = 300, kShort = 40;
  // Two writers keep one handle; two open, append and close each time.
  std::vector<int> statuses = InChildren(kWriters, [&](int w) -> int {
    if (w % 2 == 0) {
      DbfTable* t = nullptr;
      if (DBFOpen(&t, path_.c_str()) != TV_OK) return 100;
      for (int k = 0; k < kLongLived; ++k) {
        if (int c = AppendNamed(t, "w" + std::to_string(w) + "-" + std::to_string(k))) return c;
      }
      return DBFClose(t);
    }
    for (int k = 0; k < kShort; ++k) {
      DbfTable* t = nullptr;
      if (DBFOpen(&t, path_.c_str()) != TV_OK) return 100;
      if (int c = AppendNamed(t, "w" + std::to_string(w) + "-" + std::to_string(k))) return c;
      if (int c = DBFClose(t)) return c;
    }
    return 0;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  std::vector<std::string> names = FirstFields(path_);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(names.size(), size_t(2 * kLongLived + 2 * kShort));
  EXPECT_EQ(unique.size(), names.size()) << "no record was written twice or lost";
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < (w % 2 == 0 ? kLongLived : kShort); ++k) {
      EXPECT_TRUE(unique.count("w" + std::to_string(w) + "-" + std::to_string(k))) << w << " " << k;
    }
  }
}

TEST_F(SharingTest, HandlesOfOneProgramShareTheTable) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  DbfTable* a = nullptr;
  DbfTable* b = nullptr;
  ASSERT_EQ(DBFOpen(&a, path_.c_str()), TV_OK);
  ASSERT_EQ(DBFOpen(&b, path_.c_str()), TV_OK);
  // Interleaved: each handle's record goes behind the other's.
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(AppendNamed(a, "a" + std::to_string(k)), TV_OK);
    ASSERT_EQ(AppendNamed(b, "b" + std::to_string(k)), TV_OK);
  }
  uint32_t n = 0;
  DBFRECCount(b, &n);
  EXPECT_EQ(n, 6u);
  // The first handle to close writes a lower count than the file needs; the
  // second one's close brings it up, and a count never goes down.
  ASSERT_EQ(DBFClose(b), TV_OK);
  ASSERT_EQ(DBFClose(a), TV_OK);
  EXPECT_EQ(FirstFields(path_), (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
  // A pack while a handle of this program may write answers at once.
  ASSERT_EQ(DBFOpen(&a, path_.c_str()), TV_OK);
  EXPECT_EQ(DBFPack(path_.c_str()), TV_EBUSY);
  ASSERT_EQ(DBFClose(a), TV_OK);
  EXPECT_EQ(DBFPack(path_.c_str()), TV_OK);
}

// Another handle's records are in the file before its close counts them:
// whole records and the end marker past the header's count. An append goes
// behind them, and the close counts them.
TEST_F(SharingTest, RecordsPastTheCountThatEndInAMarkerAreKept) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  DbfTable* a = nullptr;
  ASSERT_EQ(DBFOpen(&a, path_.c_str()), TV_OK);
  ASSERT_EQ(AppendNamed(a, "first"), TV_OK);
  ASSERT_EQ(DBFFlush(a), TV_OK);  // in the file, not yet counted
  pid_t pid = ::fork();
  if (pid == 0) {
    DbfTable* b = nullptr;
    if (DBFOpen(&b, path_.c_str()) != TV_OK) ::_exit(100);
    uint32_t n = 0;
    if (DBFRECCount(b, &n) != TV_OK || n != 0) ::_exit(101);  // the header still says 0
    if (AppendNamed(b, "second") != TV_OK) ::_exit(102);
    ::_exit(DBFClose(b));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(DBFClose(a), TV_OK);
  EXPECT_EQ(FirstFields(path_), (std::vector<std::string>{"first", "second"}));
}

// A forked child finds its parent's handles in its copy of the library's
// memory: it must not release their locks nor write their buffers.
TEST_F(SharingTest, AForkedChildLeavesItsParentsHandlesAlone) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  DbfTable* a = nullptr;
  ASSERT_EQ(DBFOpen(&a, path_.c_str()), TV_OK);
  ASSERT_EQ(AppendNamed(a, "parent1"), TV_OK);  // holds the write lock, record buffered
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TALVORO_BUSY_TIMEOUT", "200", 1);
    DbfTable* b = nullptr;
    if (DBFOpen(&b, path_.c_str()) != TV_OK) ::_exit(100);
    uint32_t n = 0;
    const uint8_t code = DBFRECAppend(b, &n);  // waits for the parent, in vain
    DBFClose(b);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), TV_EBUSY);
  ASSERT_EQ(AppendNamed(a, "parent2"), TV_OK);
  ASSERT_EQ(DBFClose(a), TV_OK);
  EXPECT_EQ(FirstFields(path_), (std::vector<std::string>{"parent1", "parent2"}));
}

TEST_F(SharingTest, MemoTextsOfManyProcessesNeverShareBlocks) {
  MakeTable(path_, {Spec("ID", 'C', 4), Spec("TXT", 'M')});
  constexpr int kWriters = 2, kOwn = 4, kRounds = 60;
  {
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
    for (int r = 0; r < kWriters * kOwn; ++r) ASSERT_EQ(AppendNamed(t, std::to_string(r)), TV_OK);
    ASSERT_EQ(DBFClose(t), TV_OK);
  }
  auto text = [](int w, int r, int k) {
    // Lengths vary so that texts take one block or two.
    return "w" + std::to_string(w) + "r" + std::to_string(r) + "k" + std::to_string(k) +
           std::string(size_t((k * 37 + r * 101) % 700), 'x');
  };
  std::vector<int> statuses = InChildren(kWriters, [&](int w) -> int {
    DbfTable* t = nullptr;
    if (DBFOpen(&t, path_.c_str()) != TV_OK) return 100;
    for (int k = 0; k < kRounds; ++k) {
      for (int i = 0; i < kOwn; ++i) {
        const int r = w * kOwn + i + 1;
        if (int c = DBFRECGo(t, uint32_t(r))) return c;
        if (int c = DBFMEMWrite(t, "TXT", text(w, r, k).c_str())) return c;
        if (int c = DBFRECWrite(t, uint32_t(r))) return c;
      }
    }
    return DBFClose(t);
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
  std::set<int32_t> blocks;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kOwn; ++i) {
      const int r = w * kOwn + i + 1;
      ASSERT_EQ(DBFRECGo(t, uint32_t(r)), TV_OK);
      int32_t block = 0;
      ASSERT_EQ(FindMemo(t, 2, &block), TV_OK);
      EXPECT_TRUE(blocks.insert(block).second) << "block " << block << " is shared";
      std::vector<char> buf(70000);
      ASSERT_EQ(DBFMEMRead(t, "TXT", buf.data()), TV_OK);
      EXPECT_EQ(std::string(buf.data()), text(w, r, kRounds - 1)) << "record " << r;
    }
  }
  EXPECT_EQ(DBFClose(t), TV_OK);
}

TEST_F(SharingTest, PackWaitsForWritersOrGivesUpWithBusy) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  {
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
    ASSERT_EQ(AppendNamed(t, "gone"), TV_OK);
    ASSERT_EQ(DBFRECDelete(t, 1), TV_OK);
    ASSERT_EQ(DBFClose(t), TV_OK);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A writer that keeps its handle while it appends 100 records, slowly.
  auto writer = [&](int) -> int {
    DbfTable* t = nullptr;
    if (DBFOpen(&t, path_.c_str()) != TV_OK) return 100;
    char go = 1;
    if (::write(ready[1], &go, 1) != 1) return 101;
    for (int k = 0; k < 100; ++k) {
      if (int c = AppendNamed(t, "kept" + std::to_string(k))) return c;
      ::usleep(3000);
    }
    return DBFClose(t);
  };
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(writer(0));
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  // A short wait runs out while the writer works: nothing changes.
  const std::string before = ReadPrefix(path_, 32);
  ::setenv("TALVORO_BUSY_TIMEOUT", "50", 1);
  EXPECT_EQ(DBFPack(path_.c_str()), TV_EBUSY);
  ::unsetenv("TALVORO_BUSY_TIMEOUT");
  EXPECT_EQ(ReadPrefix(path_, 32), before);
  // The default wait outlasts the writer: its records are all packed in.
  EXPECT_EQ(DBFPack(path_.c_str()), TV_OK);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> names = FirstFields(path_);
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names.front(), "kept0");
  EXPECT_EQ(names.back(), "kept99");
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(SharingTest, AHandleWhoseFileWasReplacedWritesNothing) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
  ASSERT_EQ(AppendNamed(t, "first"), TV_OK);
  ASSERT_EQ(DBFFlush(t), TV_OK);
  // Another program replaces the file by a new one of the same name.
  const std::string copy = ReadFile(path_);
  WriteFile(dir_.Path("NEW.DBF"), copy);
  ASSERT_EQ(::rename(dir_.Path("NEW.DBF").c_str(), path_.c_str()), 0);
  uint32_t n = 0;
  EXPECT_EQ(DBFRECAppend(t, &n), TV_ESTALE);
  EXPECT_EQ(DBFRECWrite(t, 1), TV_ESTALE);
  EXPECT_EQ(DBFClose(t), TV_ESTALE);
  EXPECT_EQ(ReadFile(path_), copy);
}

TEST_F(SharingTest, ReadersNeverSeeHalfAWrittenRecord) {
  std::vector<FieldSpec> specs;
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("F" + std::to_string(i));
  for (const std::string& name : names) specs.push_back(Spec(name.c_str(), 'C', 250));
  MakeTable(path_, specs);
  const std::string a(250, 'A'), b(250, 'B');
  {
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
    // Records that straddle page boundaries.
    for (uint32_t k = 1; k <= 3; ++k) {
      uint32_t n = 0;
      ASSERT_EQ(DBFRECAppend(t, &n), TV_OK);
      for (uint32_t f = 1; f <= 16; ++f) DBFFLDNPutCharacter(t, f, a.c_str());
      ASSERT_EQ(DBFRECWrite(t, n), TV_OK);
    }
    ASSERT_EQ(DBFClose(t), TV_OK);
  }
  std::vector<int> statuses = InChildren(2, [&](int role) -> int {
    DbfTable* t = nullptr;
    if (DBFOpen(&t, path_.c_str()) != TV_OK) return 100;
    int torn = 0;
    for (int k = 0; k < 1500; ++k) {
      const uint32_t r = uint32_t(k % 3 + 1);
      if (role == 0) {
        if (DBFRECGo(t, r) != TV_OK) return 101;
        for (uint32_t f = 1; f <= 16; ++f) DBFFLDNPutCharacter(t, f, (k & 1 ? b : a).c_str());
        if (DBFRECWrite(t, r) != TV_OK) return 102;
        (void)DBFFlush(t);
      } else {
        (void)DBFFlush(t);  // reads come from the file, not from a cache
        if (DBFRECGo(t, r) != TV_OK) return 103;
        const std::string first = Text(t, 1);
        for (uint32_t f = 2; f <= 16; ++f) {
          if (Text(t, f)[0] != first[0]) ++torn;
        }
      }
    }
    DBFClose(t);
    return torn == 0 ? 0 : 104;
  });
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
}

TEST_F(SharingTest, ProfileEditsOfManyProcessesAreAllKept) {
  const std::string path = dir_.Path("P.INI");
  WriteFile(path, "; the administrator's note\r\n[APP]\r\nFIRST=1\r\n");
  constexpr int kWriters = 3, kEdits = 40;
  std::vector<int> statuses = InChildren(kWriters, [&](int w) -> int {
    for (int k = 0; k < kEdits; ++k) {
      for (int attempt = 0;; ++attempt) {
        if (attempt == 1000) return 100;
        PrfFile* p = nullptr;
        if (PRFOpen(&p, path.c_str()) != TV_OK) return 101;
        PrfTopic topic{};
        topic.active = 1;
        std::snprintf(topic.name, sizeof topic.name, "W%dK%d", w, k);
        std::snprintf(topic.value, sizeof topic.value, "%d", k);
        if (PRFTOPReplace(p, "APP", &topic, 1) != TV_OK) return 102;
        uint8_t c = PRFClose(p);
        if (c == TV_OK) break;
        if (c != TV_ECONFLICT) return c;
      }
    }
    return 0;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  PrfFile* p = nullptr;
  ASSERT_EQ(PRFOpen(&p, path.c_str()), TV_OK);
  uint32_t count = 0;
  ASSERT_EQ(PRFTOPCount(p, "APP", &count), TV_OK);
  EXPECT_EQ(count, uint32_t(1 + kWriters * kEdits));
  PRFDiscard(p);
}

TEST_F(SharingTest, ProfileCloseRefusesToWriteOverAnotherProgramsChange) {
  const std::string path = dir_.Path("P.INI");
  WriteFile(path, "[APP]\r\nA=1\r\n");
  PrfFile* mine = nullptr;
  ASSERT_EQ(PRFOpen(&mine, path.c_str()), TV_OK);
  ASSERT_EQ(PRFTOPPutValue(mine, "APP", "A", "mine"), TV_OK);
  const std::string theirs = "[APP]\r\nA=theirs\r\n; their comment\r\n";
  WriteFile(path, theirs);
  EXPECT_EQ(PRFClose(mine), TV_ECONFLICT);
  EXPECT_EQ(ReadFile(path), theirs);
  // A profile that did not exist at the open and exists at the close.
  std::remove(path.c_str());
  ASSERT_EQ(PRFOpen(&mine, path.c_str()), TV_OK);
  WriteFile(path, theirs);
  EXPECT_EQ(PRFClose(mine), TV_ECONFLICT);
  EXPECT_EQ(ReadFile(path), theirs);
  // Unchanged meanwhile: written as always.
  ASSERT_EQ(PRFOpen(&mine, path.c_str()), TV_OK);
  EXPECT_EQ(PRFClose(mine), TV_OK);
  EXPECT_EQ(ReadFile(path), "[APP]\r\nA=theirs\r\n");
}

// Pack and profile close keep the file's owner, group and other names.
TEST_F(SharingTest, ReplacingAFileKeepsItsOwnerAndItsHardLinks) {
  MakeGoneAndKept(path_);
  ASSERT_EQ(::link(path_.c_str(), dir_.Path("OTHER.DBF").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(DBFPack(path_.c_str()), TV_OK);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(ReadFile(dir_.Path("OTHER.DBF")), ReadFile(path_));
  EXPECT_EQ(FirstFields(path_), std::vector<std::string>{"kept"});
  ASSERT_EQ(::unlink(dir_.Path("OTHER.DBF").c_str()), 0);
  // A single name: the rename keeps owner and group too.
  const std::string ini = dir_.Path("P.INI");
  WriteFile(ini, "[A]\r\nB=1\r\n");
  if (root) {
    ASSERT_EQ(::chown(ini.c_str(), 65534, 65534), 0);
    PrfFile* p = nullptr;
    ASSERT_EQ(PRFOpen(&p, ini.c_str()), TV_OK);
    ASSERT_EQ(PRFTOPPutValue(p, "A", "B", "2"), TV_OK);
    ASSERT_EQ(PRFClose(p), TV_OK);
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

// Run as an unprivileged user (sharing_unprivileged): root writes anywhere.
TEST_F(SharingTest, PackInAReadOnlyDirectoryRewritesTheTableInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any directory";
  const std::string sub = dir_.Path("ro");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string path = sub + "/T.DBF";
  MakeGoneAndKept(path);
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  EXPECT_EQ(DBFPack(path.c_str()), TV_OK);
  EXPECT_EQ(FirstFields(path), std::vector<std::string>{"kept"});
  ::chmod(sub.c_str(), 0755);
}

TEST_F(SharingTest, ToolsRunSideBySideLoseNothing) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  const std::string talvoro = BuildDir() + "/talvoro";
  if (!Exists(talvoro)) GTEST_SKIP() << "the tool is not built";
  std::string cmd = "cd " + dir_.dir() + " || exit 1; ";
  for (int w = 0; w < 3; ++w) {
    cmd += "(for k in $(seq 25); do " + talvoro + " append T.DBF NAME=t" + std::to_string(w) +
           "-$k || echo FAILED; done > out" + std::to_string(w) + ") & ";
  }
  cmd += "wait; cat out0 out1 out2";
  Command c = RunCommand(cmd);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out.find("FAILED"), std::string::npos) << c.out << c.err;
  std::set<std::string> numbers;
  size_t lines = 0;
  for (size_t at = 0; at < c.out.size();) {
    size_t end = c.out.find('\n', at);
    numbers.insert(c.out.substr(at, end - at));
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 75u);
  EXPECT_EQ(numbers.size(), 75u) << "no record number was handed out twice";
  std::vector<std::string> names = FirstFields(path_);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 75u);
}

TEST_F(SharingTest, SqliteShellsInsertingSideBySideLoseNothing) {
  const std::string module = BuildDir() + "/libtalvoro_sqlite.so";
  if (!Exists(module) || RunCommand("command -v sqlite3").status != 0) GTEST_SKIP() << "no SQLite here";
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  std::string cmd = "cd " + dir_.dir() + " || exit 1; ";
  for (int w = 0; w < 2; ++w) {
    std::string sql = "CREATE VIRTUAL TABLE t USING dbf('T.DBF');";
    for (int k = 0; k < 30; ++k) sql += "INSERT INTO t(NAME) VALUES ('s" + std::to_string(w) + "-" + std::to_string(k) + "');";
    cmd += SHELL_PREFIX "sqlite3 -bail :memory: '.load " + BuildDir() + "/libtalvoro_sqlite' \"" + sql + "\" & ";
  }
  cmd += "wait";
  Command c = RunCommand(cmd);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  std::vector<std::string> names = FirstFields(path_);
  EXPECT_EQ(names.size(), 60u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 60u);
}

}  // namespace

// ---- transactions: the write lock held from the first change to the end ----

// The record count a new reader sees: the header's.
uint32_t CountReadersSee(const std::string& path) {
  DbfTable* reader = nullptr;
  uint32_t n = UINT32_MAX;
  if (DBFOpenWith(&reader, path.c_str(), TV_OPEN_READ_ONLY) == TV_OK) DBFRECCount(reader, &n);
  EXPECT_EQ(DBFClose(reader), TV_OK);
  return n;
}

// Sets TALVORO_BUSY_TIMEOUT for the life of the object.
class BusyTimeout {
 public:
  explicit BusyTimeout(const char* ms) { ::setenv("TALVORO_BUSY_TIMEOUT", ms, 1); }
  ~BusyTimeout() { ::unsetenv("TALVORO_BUSY_TIMEOUT"); }
};

TEST_F(SharingTest, ATransactionHoldsTheTableUntilItEnds) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  BusyTimeout busy("50");
  DbfTable* a = nullptr;
  DbfTable* b = nullptr;
  ASSERT_EQ(DBFOpen(&a, path_.c_str()), TV_OK);
  ASSERT_EQ(DBFOpen(&b, path_.c_str()), TV_OK);
  ASSERT_EQ(DBFLockWrite(a), TV_OK);
  EXPECT_EQ(DBFLockWrite(a), TV_OK) << "a handle that holds it may ask again";
  ASSERT_EQ(AppendNamed(a, "a1"), TV_OK);
  ASSERT_EQ(DBFFlush(a), TV_OK);  // keeps the lock
  ASSERT_EQ(AppendNamed(a, "a2"), TV_OK);
  // Another handle of this program waits, then gives up with nothing written.
  EXPECT_EQ(AppendNamed(b, "b1"), TV_EBUSY);
  EXPECT_EQ(DBFLockWrite(b), TV_EBUSY);
  // Readers count by the header: nothing of the transaction yet.
  EXPECT_EQ(CountReadersSee(path_), 0u);
  // The end of the hold counts the records, durably, and lets others in.
  ASSERT_EQ(DBFUnlockWrite(a), TV_OK);
  EXPECT_EQ(CountReadersSee(path_), 2u);
  EXPECT_EQ(AppendNamed(b, "b1"), TV_OK);
  ASSERT_EQ(DBFClose(b), TV_OK);
  ASSERT_EQ(DBFClose(a), TV_OK);
  EXPECT_EQ(FirstFields(path_), (std::vector<std::string>{"a1", "a2", "b1"}));
  DbfTable* ro = nullptr;
  ASSERT_EQ(DBFOpenWith(&ro, path_.c_str(), TV_OPEN_READ_ONLY), TV_OK);
  EXPECT_EQ(DBFLockWrite(ro), TV_EREADONLY);
  EXPECT_EQ(DBFUnlockWrite(ro), TV_OK) << "no hold, nothing to end";
  ASSERT_EQ(DBFClose(ro), TV_OK);
}

// A program killed inside a transaction (an import, a COPY) leaves records
// past the count without the end marker: the next writer does not count them
// but writes over them.
TEST_F(SharingTest, AKilledTransactionLeavesNothingTheNextWriterCounts) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
  ASSERT_EQ(AppendNamed(t, "before"), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  std::vector<int> statuses = InChildren(1, [&](int) -> int {
    DbfTable* c = nullptr;
    if (DBFOpen(&c, path_.c_str()) != TV_OK || DBFLockWrite(c) != TV_OK) return 100;
    for (int k = 0; k < 500; ++k) {
      if (AppendNamed(c, "half" + std::to_string(k)) != TV_OK) return 101;
      if (k % 100 == 99 && DBFFlush(c) != TV_OK) return 102;  // batches in the file
    }
    ::raise(SIGKILL);
    return 103;
  });
  EXPECT_EQ(statuses[0], 128 + SIGKILL);
  ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
  uint32_t recno = 0;
  ASSERT_EQ(DBFRECAppend(t, &recno), TV_OK);
  EXPECT_EQ(recno, 2u);
  ASSERT_EQ(DBFFLDNPutCharacter(t, 1, "after"), TV_OK);
  ASSERT_EQ(DBFRECWrite(t, recno), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(FirstFields(path_), (std::vector<std::string>{"before", "after"}));
}

TEST_F(SharingTest, DroppedAppendsLeaveTheTableAsItWas) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
  ASSERT_EQ(AppendNamed(t, "first"), TV_OK);
  EXPECT_EQ(DBFRECDropAppended(t), TV_ENOTFOUND) << "no hold";
  ASSERT_EQ(DBFLockWrite(t), TV_OK);
  ASSERT_EQ(AppendNamed(t, "dropped1"), TV_OK);
  ASSERT_EQ(DBFFlush(t), TV_OK);
  const char bytes[] = " dropped2    " " dropped3    ";  // two records of 13 bytes
  ASSERT_EQ(DBFRECAppendBytes(t, bytes, 2, nullptr), TV_OK);
  ASSERT_EQ(DBFRECDropAppended(t), TV_OK);
  uint32_t n = 0;
  EXPECT_EQ(DBFRECCount(t, &n), TV_OK);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(AppendNamed(t, "kept"), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  EXPECT_EQ(FirstFields(path_), (std::vector<std::string>{"first", "kept"}));
}

// A writer that keeps appending through one handle gives the lock to a
// program that waits for it, which then gets it (it used to take it back in
// the same call, and the waiter timed out).
TEST_F(SharingTest, AWaiterGetsTheLockFromABusyWriter) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  BusyTimeout busy("2000");
  std::vector<int> statuses = InChildren(2, [&](int w) -> int {
    DbfTable* t = nullptr;
    if (DBFOpen(&t, path_.c_str()) != TV_OK) return 100;
    if (w == 0) {
      // Busy: an append every millisecond for a second and a half.
      for (int k = 0; k < 1500; ++k) {
        if (int c = AppendNamed(t, "busy" + std::to_string(k))) return c;
        ::usleep(1000);
      }
    } else {
      ::usleep(200 * 1000);
      for (int k = 0; k < 5; ++k) {
        if (int c = AppendNamed(t, "waiter" + std::to_string(k))) return c;
        if (int c = DBFFlush(t)) return c;
      }
    }
    return DBFClose(t);
  });
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  EXPECT_EQ(FirstFields(path_).size(), 1505u);
}

// Every wait ends: a lock held for "a moment" by a stopped program (here the
// I/O byte, taken by hand) answers busy after the timeout, and the program's
// busy handler can end any wait at once.
TEST_F(SharingTest, EveryLockWaitEndsWithBusy) {
  MakeTable(path_, {Spec("NAME", 'C', 12)});
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path_.c_str()), TV_OK);
  ASSERT_EQ(AppendNamed(t, "one"), TV_OK);
  ASSERT_EQ(DBFClose(t), TV_OK);
  BusyTimeout busy("100");
  DbfTable* reader = nullptr;
  ASSERT_EQ(DBFOpenWith(&reader, path_.c_str(), TV_OPEN_READ_ONLY), TV_OK);
  const int fd = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock io = {};
  io.l_type = F_WRLCK;
  io.l_whence = SEEK_SET;
  io.l_start = 3000000002;  // the I/O byte
  io.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &io), 0);
  ASSERT_EQ(DBFFlush(reader), TV_OK);  // no cached bytes: the next move reads
  EXPECT_EQ(DBFRECGo(reader, 1), TV_EBUSY);
  DbfTable* late = nullptr;
  EXPECT_EQ(DBFOpenWith(&late, path_.c_str(), TV_OPEN_READ_ONLY), TV_EBUSY) << "the header is read under it too";
  // A busy handler that says stop ends the wait before the timeout.
  ::setenv("TALVORO_BUSY_TIMEOUT", "60000", 1);
  static int calls = 0;
  ASSERT_EQ(DBFBusyHandler([](void*) { return ++calls >= 3 ? 1 : 0; }, nullptr), TV_OK);
  ASSERT_EQ(DBFFlush(reader), TV_OK);
  EXPECT_EQ(DBFRECGo(reader, 1), TV_EBUSY);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(DBFBusyHandler(nullptr, nullptr), TV_OK);
  ::close(fd);  // the stopped program goes
  EXPECT_EQ(DBFRECGo(reader, 1), TV_OK);
  EXPECT_EQ(Text(reader, 1), "one");
  ASSERT_EQ(DBFClose(reader), TV_OK);
}
