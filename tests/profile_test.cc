/*
 * Exercises the PRF calls, which read and write ini-style profiles, against real files in a
 * temporary directory. PRFOpen parses the text into memory, the edits and queries work on that
 * copy, and PRFClose writes it back in the library's own layout, so what a test expects on disk is
 * checked after the close. Applications are addressed by number from 1 or by name without regard
 * to letter case. Reader tests compare the parsed profile as one rendered string; writer tests
 * compare the file's exact bytes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/testutil.h"

using namespace testutil;

namespace {

// Value-initialises the record, then copies without a length check, so the texts passed here must
// fit their arrays. Over-long input is built by hand in the tests that need it.
PrfTopic Topic(const char* name, const char* value, const char* comment = "", int32_t active = 1) {
  PrfTopic t{};
  std::strcpy(t.name, name);
  std::strcpy(t.value, value);
  std::strcpy(t.comment, comment);
  t.active = active;
  return t;
}

// The zeroed record has a topic_count of 0, so replacing an existing application with it also
// empties that application of topics.
PrfApp App(const char* name, const char* comment = "", int32_t active = 1) {
  PrfApp a{};
  std::strcpy(a.name, name);
  std::strcpy(a.comment, comment);
  a.active = active;
  return a;
}

// gtest builds a new fixture for each test, so dir_ and the files in it are not shared between
// tests.
class ProfileTest : public ::testing::Test {
 protected:
  // Reads `text` as a profile file and renders what was stored.
  std::string Parse(const std::string& text) {
    // Rewritten on each call because PRFClose below stores the profile over the same file; each
    // text is thus parsed from its own bytes.
    WriteFile(dir_.Path("p.ini"), text);
    PrfFile* p = nullptr;
    EXPECT_EQ(PRFOpen(&p, dir_.Path("p.ini").c_str()), TV_OK);
    std::string out = Describe(p);
    EXPECT_EQ(PRFClose(p), TV_OK);
    return out;
  }
  // Renders an application as [name|comment|active] and each topic as {name=value|comment|active},
  // in stored order, so one string comparison covers content, order and flags. "[A]\nx=1\n" gives
  // "[A||1] {x=1||1}".
  static std::string Describe(PrfFile* p) {
    std::string out;
    uint32_t apps = 0;
    EXPECT_EQ(PRFAPPCount(p, &apps), TV_OK);
    // Applications are located by number from 1, while the topics of the located record are a
    // plain array from 0.
    for (uint32_t i = 1; i <= apps; ++i) {
      PrfApp a;
      EXPECT_EQ(PRFAPPNLocate(p, i, &a), TV_OK);
      out += "[" + std::string(a.name) + "|" + a.comment + "|" + std::to_string(a.active) + "]";
      for (uint32_t k = 0; k < a.topic_count; ++k) {
        const PrfTopic& t = a.topics[k];
        out += " {" + std::string(t.name) + "=" + t.value + "|" + t.comment + "|" +
               std::to_string(t.active) + "}";
      }
    }
    return out;
  }
  TempDir dir_;
};

TEST_F(ProfileTest, ReaderRules) {
  // Each row gives a file text and the profile it must become in Describe's form. Where the
  // comment mark comes before the =, the topic's name is empty, and such topics share that one
  // name: "//one=1" then "//two=2" leaves only the second. The zero-byte row passes its length,
  // 15, because a string built from the bare literal would end at that byte.
  struct Case {
    const char* what;
    std::string text;
    std::string stored;
  } cases[] = {
      {"section and topics", "[Alpha] // main\r\nPath=C:\\DATA\r\n;Mode=fast // old\r\n",
       "[Alpha|main|1] {Path=C:\\DATA||1} {Mode=fast|old|0}"},
      {"LF only", "[A]\nx=1\n", "[A||1] {x=1||1}"},
      {"trailing white space", "[A]\nPath=C:\\DATA\\NEW \t\r\r\n", "[A||1] {Path=C:\\DATA\\NEW||1}"},
      {"inside white space stays", "[A]\nk = a  b \n", "[A||1] {k=a  b||1}"},
      {"line beginning with =", "[A]\n=\n", "[A||1] {=||1}"},
      {"// with = gives a nameless topic", "[A]\n// note=x\n", "[A||1] {=|note=x|1}"},
      {"/* with = gives an empty one", "[A]\n/* a=b\n", "[A||1] {=||1}"},
      {"comment lines without = are dropped", "[A]\n// note\n; note\n", "[A||1]"},
      {"the last nameless line wins", "[A]\n//one=1\n//two=2\n", "[A||1] {=|two=2|1}"},
      {"= only in the comment", "[A]\nName // a=b\n", "[A||1] {Name=|a=b|1}"},
      {"[ anywhere makes a section", "[A]\na=x[1]\n", "[A||1] [1||1]"},
      {"value loses text after //", "[A]\nurl=http://host\n", "[A||1] {url=http:|host|1}"},
      {"value loses text after /*", "[A]\nv=a/*b // c\n", "[A||1] {v=a||1}"},
      {"* marks inactive", "*[A]\n*k=v\n", "[A||0] {k=v||0}"},
      {"blank then ; is a name", "[A]\n ;k=v\n", "[A||1] {;k=v||1}"},
      {"same section again", "[Alpha] // main\na=1\n[B]\n[ALPHA]\nb=2\n", "[ALPHA||1] {b=2||1} [B||1]"},
      {"same topic again", "[A]\nk=1\nj=2\nK=3 // c\n", "[A||1] {K=3|c|1} {j=2||1}"},
      {"empty section name", "[]\nk=v\n[ ]\n", "[||1]"},
      {"lines before the first section", "k=v\n\n[A]\n", "[A||1]"},
      {"text after ]", "[A] trailing // c\n", "[A|c|1]"},
      {"value with =", "[A]\nk=a=b\n", "[A||1] {k=a=b||1}"},
      {"no value", "[A]\nk=\n", "[A||1] {k=||1}"},
      {"zero byte ends a line", std::string("[A]\nk=v\0tail=x\n", 15), "[A||1] {k=v||1}"},
  };
  for (const Case& c : cases) {
    std::string got = Parse(c.text);
    // Describe() separates applications by nothing; normalise for reading.
    std::string want = c.stored;
    // Each pass removes one space, so the loop ends. The space between an application and its
    // first topic stays, since "] {" does not match either pattern.
    for (size_t i; (i = want.find("] [")) != std::string::npos;) want.replace(i, 3, "][");
    for (size_t i; (i = want.find("} [")) != std::string::npos;) want.replace(i, 3, "}[");
    EXPECT_EQ(got, want) << c.what;
  }
}

// Many names met again in other letter cases replace their entries in
// place, in every application, however many there are.
TEST_F(ProfileTest, NamesMetAgainReplaceTheirEntriesAtAnyCount) {
  std::string text, want;
  for (int a = 0; a < 3; ++a) {
    text += "[App" + std::to_string(a) + "]\n";
    for (int k = 0; k < 1000; ++k) text += "key" + std::to_string(k) + "=first\n";
  }
  // The applications come back in the order 2, 1, 0. Entries deleted and appended again would end
  // up in that order, so finding 0, 1, 2 afterwards shows that each was replaced where it stood.
  for (int a = 2; a >= 0; --a) {
    text += "[APP" + std::to_string(a) + "]\n";  // replaces the application, its topics dropped
    for (int k = 0; k < 1000; ++k) text += "key" + std::to_string(k) + "=second\n";
    // Walks the odd keys from 999 down to 1, again against the stored order, and changes their
    // letter case.
    for (int k = 999; k >= 0; k -= 2) text += "KEY" + std::to_string(k) + "=third\n";
  }
  for (int a = 0; a < 3; ++a) {
    want += "[APP" + std::to_string(a) + "||1]";
    for (int k = 0; k < 1000; ++k) {
      // Even keys keep the second value and spelling; odd ones take the third. key1 goes from
      // first to second to third and ends as KEY1, still between key0 and key2.
      want += " {" + std::string(k % 2 ? "KEY" : "key") + std::to_string(k) + "=" + (k % 2 ? "third" : "second") + "||1}";
    }
  }
  EXPECT_EQ(Parse(text), want);
}

TEST_F(ProfileTest, LongLinesAreReadInPiecesOf2046) {
  // 252 characters of topic padded with blanks to exactly 2046, so the "[B]" after them opens a
  // new piece and is read as a line of its own. Read as one line, the bracket would have made the
  // whole of it a section and lost k.
  std::string first = "k=" + std::string(250, 'v');
  first.resize(2046, ' ');
  EXPECT_EQ(Parse("[A]\n" + first + "[B]\nj=1\n"), "[A||1] {k=" + std::string(250, 'v') + "||1}[B||1] {j=1||1}");
  std::string junk = "k=x";
  junk.resize(2046, ' ');
  // The second piece, "junk", has no = and is dropped instead of being joined to k's value.
  EXPECT_EQ(Parse("[A]\n" + junk + "junk\n"), "[A||1] {k=x||1}");
}

TEST_F(ProfileTest, WriterBytes) {
  PrfFile* p = nullptr;
  std::string path = dir_.Path("w.ini");
  ASSERT_EQ(PRFOpen(&p, path.c_str()), TV_OK);  // no file yet: an empty profile
  PrfApp alpha = App("Alpha", "main");
  ASSERT_EQ(PRFAPPReplace(p, &alpha, 0), TV_OK);
  PrfTopic path_topic = Topic("Path", "C:\\DATA"), mode = Topic("Mode", "fast", "old", 0);
  // The lookups ignore case, and the heading written is still the stored spelling, "Alpha".
  ASSERT_EQ(PRFTOPReplace(p, "alpha", &path_topic, 0), TV_OK);
  ASSERT_EQ(PRFTOPReplace(p, "ALPHA", &mode, 0), TV_OK);
  PrfApp beta = App("Beta", "", 0);
  ASSERT_EQ(PRFAPPReplace(p, &beta, 0), TV_OK);
  ASSERT_EQ(PRFClose(p), TV_OK);
  // An inactive entry gets a leading semicolon, an empty comment leaves out the " // ", and a
  // blank line stands between applications but not after the last.
  const std::string written = "[Alpha] // main\r\nPath=C:\\DATA\r\n;Mode=fast // old\r\n\r\n;[Beta]\r\n";
  EXPECT_EQ(ReadFile(path), written);
  // Once in the writer's layout, a profile round-trips byte for byte.
  ASSERT_EQ(PRFOpen(&p, path.c_str()), TV_OK);
  ASSERT_EQ(PRFClose(p), TV_OK);
  EXPECT_EQ(ReadFile(path), written);
}

// A profile opened only to be read is released without a write: comments
// and layout stay, edits made in memory are dropped, no file appears.
TEST_F(ProfileTest, DiscardLeavesTheFileAsItWas) {
  // The writer would change this text in three ways: the comment line is dropped on reading, "k =
  // 1" becomes "k=1", and LF becomes CR LF. Any write would therefore show in the comparison.
  const std::string text = "; kept comment\n[A]\nk = 1\n";
  WriteFile(dir_.Path("p.ini"), text);
  PrfFile* p = nullptr;
  ASSERT_EQ(PRFOpen(&p, dir_.Path("p.ini").c_str()), TV_OK);
  EXPECT_EQ(PRFTOPPutValue(p, "A", "k", "2"), TV_OK);
  EXPECT_EQ(PRFDiscard(p), TV_OK);
  EXPECT_EQ(ReadFile(dir_.Path("p.ini")), text);
  // PRFClose on a path without a file creates an empty one, so the absence of new.ini tells a
  // discard from a close.
  ASSERT_EQ(PRFOpen(&p, dir_.Path("new.ini").c_str()), TV_OK);
  EXPECT_EQ(PRFDiscard(p), TV_OK);
  EXPECT_FALSE(Exists(dir_.Path("new.ini")));
  EXPECT_EQ(PRFDiscard(nullptr), TV_ENULLPROFILE);
}

TEST_F(ProfileTest, EmptyProfilesWriteEmptyFiles) {
  PrfFile* p = nullptr;
  std::string path = dir_.Path("new.ini");
  ASSERT_EQ(PRFOpen(&p, path.c_str()), TV_OK);
  ASSERT_EQ(PRFClose(p), TV_OK);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "");
  WriteFile(path, "[A]\nk=v\n");
  ASSERT_EQ(PRFOpen(&p, path.c_str()), TV_OK);
  // Deletes the only application, so closing has to empty a file that had content.
  ASSERT_EQ(PRFAPPDelete(p, "a"), TV_OK);
  ASSERT_EQ(PRFClose(p), TV_OK);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(PRFOpen(nullptr, path.c_str()), TV_OK);
}

TEST_F(ProfileTest, CloseKeepsPermissionsAndLinks) {
  std::string path = dir_.Path("perm.ini");
  WriteFile(path, "[A]\r\n");
  // An unusual mode, unlikely to result from a new file's defaults, so finding it again means the
  // permissions were carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // The target is relative and resolves against the link's own directory, the one that holds
  // perm.ini.
  ASSERT_EQ(::symlink("perm.ini", dir_.Path("link.ini").c_str()), 0);
  PrfFile* p = nullptr;
  ASSERT_EQ(PRFOpen(&p, dir_.Path("link.ini").c_str()), TV_OK);
  PrfApp b = App("B");
  ASSERT_EQ(PRFAPPReplace(p, &b, 0), TV_OK);
  ASSERT_EQ(PRFClose(p), TV_OK);
  struct stat st;
  // lstat examines the link itself, where stat follows it. A writer that put a new file at the
  // opened path would leave a regular file here.
  ASSERT_EQ(::lstat(dir_.Path("link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(ReadFile(path), "[A]\r\n\r\n[B]\r\n");
}

TEST_F(ProfileTest, ReadOnlyFilesAreNotRewritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  std::string path = dir_.Path("ro.ini");
  WriteFile(path, "[A]\nk=v\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  PrfFile* p = nullptr;
  ASSERT_EQ(PRFOpen(&p, path.c_str()), TV_OK);
  EXPECT_EQ(PRFClose(p), TV_OK);
  // The LF line ends show that nothing was written: the writer would have stored CR LF. PRFClose
  // still answers TV_OK.
  EXPECT_EQ(ReadFile(path), "[A]\nk=v\n");
}

TEST_F(ProfileTest, TooLongTextsAreRefusedNeverCut) {
  std::string path = dir_.Path("long.ini");
  // 262 characters are one more than the longest value accepted, 261.
  std::string original = "[A]\nok=1\nlong=" + std::string(262, 'x') + "\n[B]\n";
  WriteFile(path, original);
  PrfFile* p = nullptr;
  // Although it reports an error, the open hands back a usable profile holding what was read so
  // far, and it still has to be closed.
  EXPECT_EQ(PRFOpen(&p, path.c_str()), TV_EREAD);
  uint32_t n = 0;
  EXPECT_EQ(PRFTOPCount(p, "A", &n), TV_OK);
  EXPECT_EQ(n, 1u);  // what came before the long line
  EXPECT_EQ(PRFClose(p), TV_EWRITE);
  EXPECT_EQ(ReadFile(path), original);  // not replaced by the part that was read

  WriteFile(path, "[A]\nk=" + std::string(261, 'x') + "\n");
  ASSERT_EQ(PRFOpen(&p, path.c_str()), TV_OK);
  char value[TV_VALUE_SIZE];
  EXPECT_EQ(PRFTOPGetValue(p, "A", "k", value), TV_OK);
  EXPECT_EQ(std::strlen(value), 261u);
  // A refused value leaves the old one in place, as the x read back below shows.
  EXPECT_EQ(PRFTOPPutValue(p, "A", "k", std::string(262, 'y').c_str()), TV_ETOOLONG);
  EXPECT_EQ(PRFTOPGetValue(p, "A", "k", value), TV_OK);
  EXPECT_EQ(value[0], 'x');
  PrfTopic t = Topic("n", "v");
  // Application names stop at 260 characters, one fewer than values. Mode 1 would create the
  // missing application, so only the length can refuse the first call.
  EXPECT_EQ(PRFTOPReplace(p, std::string(261, 'a').c_str(), &t, 1), TV_ETOOLONG);
  EXPECT_EQ(PRFTOPReplace(p, std::string(260, 'a').c_str(), &t, 1), TV_OK);
  PrfApp bad = App("x");
  std::memset(bad.name, 'n', sizeof bad.name);  // no terminator
  EXPECT_EQ(PRFAPPReplace(p, &bad, 1), TV_ETOOLONG);
  EXPECT_EQ(PRFClose(p), TV_OK);
  EXPECT_EQ(PRFOpen(&p, std::string(261, 'f').c_str()), TV_EOPEN);
  EXPECT_EQ(PRFClose(p), TV_EBADPROFILE);
}

// Mode 0 only adds, 1 adds or replaces, and 2 only replaces. Other modes answer TV_OK and change
// nothing, even for a missing topic, though a null profile is still refused first.
TEST_F(ProfileTest, StoreModes) {
  PrfFile* p = nullptr;
  ASSERT_EQ(PRFOpen(&p, dir_.Path("m.ini").c_str()), TV_OK);
  PrfApp db = App("Database");
  PrfTopic t1 = Topic("Path", "one"), t2 = Topic("Mode", "two");
  ASSERT_EQ(PRFAPPReplace(p, &db, 1), TV_OK);
  ASSERT_EQ(PRFTOPReplace(p, "DATABASE", &t1, 0), TV_OK);
  ASSERT_EQ(PRFTOPReplace(p, "database", &t2, 0), TV_OK);
  PrfApp upper = App("DATABASE");
  EXPECT_EQ(PRFAPPReplace(p, &upper, 0), TV_EAPPEXISTS);
  EXPECT_EQ(PRFTOPReplace(p, "Database", &t1, 0), TV_ETOPICEXISTS);
  EXPECT_EQ(PRFTOPReplace(p, "Nope", &t1, 0), TV_ENOAPP);
  EXPECT_EQ(PRFTOPReplace(p, "Nope", &t1, 2), TV_ENOAPP);
  PrfTopic missing = Topic("Other", "x");
  EXPECT_EQ(PRFTOPReplace(p, "Database", &missing, 2), TV_ENOTOPIC);
  EXPECT_EQ(PRFAPPReplace(p, &upper, 3), TV_OK);
  EXPECT_EQ(PRFTOPReplace(p, "Database", &missing, 7), TV_OK);
  EXPECT_EQ(PRFAPPReplace(nullptr, &upper, 9), TV_ENULLPROFILE);
  EXPECT_EQ(Describe(p), "[Database||1] {Path=one||1} {Mode=two||1}");

  // A record from PRFAPPNLocate, changed in its comment, keeps the topics.
  PrfApp copy;
  ASSERT_EQ(PRFAPPNLocate(p, 1, &copy), TV_OK);
  std::strcpy(copy.comment, "changed");
  std::strcpy(copy.name, "DATABASE");
  // The located record carries its topics along, so writing it back keeps them while the name's
  // spelling and the comment change.
  ASSERT_EQ(PRFAPPReplace(p, &copy, 2), TV_OK);
  EXPECT_EQ(Describe(p), "[DATABASE|changed|1] {Path=one||1} {Mode=two||1}");
  // A record without topics leaves the application without topics.
  ASSERT_EQ(PRFAPPReplace(p, &upper, 2), TV_OK);
  EXPECT_EQ(Describe(p), "[DATABASE||1]");
  // A caller's own topic array is copied, never kept.
  PrfTopic mine[2] = {Topic("a", "1"), Topic("b", "2")};
  PrfApp with = App("Mine");
  with.topics = mine;
  with.topic_count = 2;
  ASSERT_EQ(PRFAPPReplace(p, &with, 0), TV_OK);
  std::strcpy(mine[0].value, "changed after");
  // Mode 1 creates a missing application, inactive, and replaces a topic in place.
  PrfTopic x = Topic("x", "1");
  ASSERT_EQ(PRFTOPReplace(p, "New", &x, 1), TV_OK);
  PrfTopic bb = Topic("B", "3", "c", 0);
  // B matches the stored b and takes over its place with the new spelling, value, comment and
  // flag.
  ASSERT_EQ(PRFTOPReplace(p, "Mine", &bb, 1), TV_OK);
  EXPECT_EQ(Describe(p),
            "[DATABASE||1][Mine||1] {a=1||1} {B=3|c|0}[New||0] {x=1||1}");
  EXPECT_EQ(PRFClose(p), TV_OK);
}

TEST_F(ProfileTest, QueriesAndEdits) {
  WriteFile(dir_.Path("q.ini"), "[One]\na=1\nb=2\n[Two]\n[Three]\nc=3\n");
  PrfFile* p = nullptr;
  ASSERT_EQ(PRFOpen(&p, dir_.Path("q.ini").c_str()), TV_OK);
  PrfApp a;
  PrfTopic t;
  uint32_t n = 0;
  int32_t flag = 0;
  char value[TV_VALUE_SIZE];
  EXPECT_EQ(PRFAPPNLocate(p, 0, &a), TV_ERANGE);
  EXPECT_EQ(PRFAPPNLocate(p, 4, &a), TV_ERANGE);
  EXPECT_EQ(PRFAPPNLocate(p, 3, &a), TV_OK);
  EXPECT_STREQ(a.name, "Three");
  // Both the name and the number are wrong here; the application is checked first.
  EXPECT_EQ(PRFTOPNLocate(p, "nope", 0, &t), TV_ENOAPP);
  EXPECT_EQ(PRFTOPNLocate(p, "one", 3, &t), TV_ERANGE);
  EXPECT_EQ(PRFTOPNLocate(p, "one", 2, &t), TV_OK);
  EXPECT_STREQ(t.name, "b");
  PrfTopic probe{};
  // The name in the record is the search key. A hit overwrites the record with the stored topic,
  // spelling included; a miss leaves it as it was.
  std::strcpy(probe.name, "A");
  EXPECT_EQ(PRFTOPLocate(p, "ONE", &probe), TV_OK);
  EXPECT_STREQ(probe.name, "a");
  EXPECT_STREQ(probe.value, "1");
  std::strcpy(probe.name, "zz");
  std::strcpy(probe.value, "untouched");
  EXPECT_EQ(PRFTOPLocate(p, "ONE", &probe), TV_ENOTOPIC);
  EXPECT_STREQ(probe.value, "untouched");
  EXPECT_EQ(PRFTOPGetValue(p, "Three", "C", value), TV_OK);
  EXPECT_STREQ(value, "3");
  EXPECT_EQ(PRFTOPPutValue(p, "Three", "c", " [x] // y "), TV_OK);
  EXPECT_EQ(PRFTOPGetValue(p, "Three", "c", value), TV_OK);
  EXPECT_STREQ(value, " [x] // y ");
  // The flag is kept as given, 5, while the profile is open. The file only records active or
  // inactive, so after reopening it reads as 1.
  EXPECT_EQ(PRFAPPPutActive(p, "Two", 5), TV_OK);
  EXPECT_EQ(PRFAPPGetActive(p, "two", &flag), TV_OK);
  EXPECT_EQ(flag, 5);
  EXPECT_EQ(PRFTOPPutActive(p, "One", "b", 0), TV_OK);
  EXPECT_EQ(PRFTOPGetActive(p, "One", "B", &flag), TV_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(PRFTOPGetActive(p, "One", "zz", &flag), TV_ENOTOPIC);
  EXPECT_EQ(PRFTOPGetActive(p, "zz", "zz", &flag), TV_ENOAPP);
  EXPECT_EQ(PRFTOPDelete(p, "One", "a"), TV_OK);
  EXPECT_EQ(PRFTOPDelete(p, "One", "b"), TV_OK);
  EXPECT_EQ(PRFTOPCount(p, "One", &n), TV_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(PRFTOPGetValue(p, "One", "b", value), TV_ENOTOPIC);
  EXPECT_EQ(PRFAPPDelete(p, "One"), TV_OK);
  EXPECT_EQ(PRFAPPCount(p, &n), TV_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(PRFAPPNLocate(p, 1, &a), TV_OK);
  EXPECT_STREQ(a.name, "Two");
  // Deleting One moved Two and Three up to numbers 1 and 2; adding it again appends it as number 3
  // instead of restoring its old place.
  PrfApp again = App("One");
  EXPECT_EQ(PRFAPPReplace(p, &again, 0), TV_OK);
  EXPECT_EQ(PRFAPPNLocate(p, 3, &a), TV_OK);
  EXPECT_STREQ(a.name, "One");
  uint32_t ap = 0, tp = 0;
  // The application's number, counted from 1, is filled in even though the topic is not found.
  EXPECT_EQ(FindTopic(p, "Three", "nope", &ap, &tp), TV_ENOTOPIC);
  EXPECT_EQ(ap, 2u);
  // Names must match in full; a prefix is not enough.
  EXPECT_EQ(FindApplication(p, "Thre", &ap), TV_ENOAPP);
  EXPECT_EQ(PRFDump(p, dir_.Path("dump.txt").c_str()), TV_OK);
  // The dump has its own layout: no brackets or blank lines, and topics indented by three blanks.
  EXPECT_EQ(ReadFile(dir_.Path("dump.txt")), "Two\r\nThree\r\n   c= [x] // y \r\nOne\r\n");
  EXPECT_EQ(PRFClose(p), TV_OK);
  EXPECT_EQ(ReadFile(dir_.Path("q.ini")), "[Two]\r\n\r\n[Three]\r\nc= [x] // y \r\n\r\n[One]\r\n");
  ASSERT_EQ(PRFOpen(&p, dir_.Path("q.ini").c_str()), TV_OK);
  EXPECT_EQ(PRFAPPGetActive(p, "two", &flag), TV_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(PRFClose(p), TV_OK);
}

TEST_F(ProfileTest, HandleChecks) {
  uint32_t n;
  EXPECT_EQ(PRFAPPCount(nullptr, &n), TV_ENULLPROFILE);
  EXPECT_EQ(PRFClose(nullptr), TV_ENULLPROFILE);
  EXPECT_EQ(CheckPPRF(nullptr), TV_ENULLPROFILE);
  EXPECT_EQ(PRFDump(nullptr, "x"), TV_ENULLPROFILE);
  PrfFile* dead = nullptr;
  // A failed open still stores a handle that is not null. That is why the calls below answer
  // TV_EBADPROFILE and not TV_ENULLPROFILE.
  ASSERT_EQ(PRFOpen(&dead, nullptr), TV_EOPEN);
  EXPECT_EQ(PRFAPPCount(dead, &n), TV_EBADPROFILE);
  EXPECT_EQ(PRFTOPDelete(dead, "a", "b"), TV_EBADPROFILE);
}

}  // namespace
