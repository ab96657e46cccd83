// TALVOR, driven end to end through talvoro-db2host as the database would,
// and directly for the calls the host never makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "tests/testutil.h"
#include "udf/udf.h"

using namespace testutil;

namespace {

using HostRun = Command;

class TalvorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Path("FUNCTION").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Path("data").c_str(), 0755), 0);
  }
  void Config(const std::string& text) { WriteFile(dir_.Path("FUNCTION/TALVOR.INI"), text); }
  HostRun Host(const std::string& args, bool with_db2path = true) {
    return RunCommand("cd " + dir_.dir() + " && " + (with_db2path ? "DB2PATH=" + dir_.dir() : "env -u DB2PATH") +
                      " " + BuildDir() + "/talvoro-db2host " + args);
  }
  // A table of every type through the library itself.
  void MakeTable(const std::string& path, bool with_rows = true) {
    FieldSpec specs[] = {Spec("NAME", 'C', 10), Spec("PRICE", 'N', 10, 2), Spec("QTY", 'N', 5),
                         Spec("BORN", 'D'), Spec("PAID", 'L'), Spec("NOTES", 'M')};
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFCreate(&t, path.c_str(), 6, specs), TV_OK);
    if (with_rows) {
      uint32_t r;
      double price = 3.5, qty = -7.9;
      DbfDate born{1969, 7, 20};
      int32_t yes = 1;
      ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
      ASSERT_EQ(DBFFLDPutCharacter(t, "NAME", "Ada"), TV_OK);
      ASSERT_EQ(DBFFLDPutNumeric(t, "PRICE", &price), TV_OK);
      ASSERT_EQ(DBFFLDPutNumeric(t, "QTY", &qty), TV_OK);
      ASSERT_EQ(DBFFLDPutDate(t, "BORN", &born), TV_OK);
      ASSERT_EQ(DBFFLDPutLogical(t, "PAID", &yes), TV_OK);
      ASSERT_EQ(DBFMEMWrite(t, "NOTES", "tab\there\nnew \\ line"), TV_OK);
      ASSERT_EQ(DBFRECWrite(t, r), TV_OK);
      ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);  // all blank
      ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
      ASSERT_EQ(DBFFLDPutCharacter(t, "NAME", "Gone"), TV_OK);
      ASSERT_EQ(DBFRECWrite(t, r), TV_OK);
      ASSERT_EQ(DBFRECDelete(t, r), TV_OK);
    }
    ASSERT_EQ(DBFClose(t), TV_OK);
  }
  TempDir dir_;
};

const char kRow1[] = "Ada\t3.500000\t-7\t1969-07-20\tY\ttab\\there\\nnew \\\\ line\n";
const char kRow2[] = "\t0.000000\t0\t1900-01-01\tN\t\n";
const char kRow3[] = "Gone\t0.000000\t0\t1900-01-01\tN\t\n";

TEST_F(TalvorTest, ServesEveryRecordAndEveryType) {
  MakeTable(dir_.Path("data/CUST.DBF"));
  const std::string config = "# the administrator's note\n[CUST]\nDIRECTORY=" + dir_.Path("data") + "\nDATA=CUST.DBF\n";
  Config(config);
  HostRun r = Host("--specific-name DB2INST.CUST");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kRow1) + kRow2 + kRow3);
  // The configuration is only read: its bytes stay, comment lines included.
  EXPECT_EQ(ReadFile(dir_.Path("FUNCTION/TALVOR.INI")), config);
}

TEST_F(TalvorTest, VisualFoxProTypesAsTheHostsColumnsCarryThem) {
  const std::vector<Desc> fields = {{"NAME", 'V', 6, 0, 2}, {"QTY", 'I', 4}, {"PRICE", 'Y', 8}, {"RATIO", 'B', 8},
                                    {"AT", 'T', 8},         {"PIC", 'G', 4, 0, 4}, {"_NullFlags", '0', 1, 0, 5}};
  auto record = [](const std::string& name, int32_t qty, int64_t price, double ratio, uint32_t day, uint32_t ms,
                   uint8_t nulls) {
    uint64_t bits;
    std::memcpy(&bits, &ratio, 8);
    return " " + name + Le32(uint32_t(qty)) + Le64(uint64_t(price)) + Le64(bits) + Le32(day) + Le32(ms) + Le32(0) +
           std::string(1, char(nulls));
  };
  // The varchar holds "Ada" (its length in its last byte), then a full one.
  WriteFile(dir_.Path("data/FOX.DBF"),
            FoxTable(0x30, fields,
                     {record(std::string("Ada") + std::string(2, '\0') + '\x03', -7, -123456, 0.5, 2460370, 49530250,
                             0x01),
                      record("Grace!", 42, 10000, -2.25, 0, 0, 0)}));
  WriteFile(dir_.Path("data/FOX.FPT"), FptFile(64, {}));
  Config("[FOX]\nDIRECTORY=" + dir_.Path("data") + "\nDATA=FOX.DBF\n");
  HostRun r = Host("--specific-name DB2INST.FOX");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Ada\t-7\t-12.3456\t0.500000\t2024-02-29-13.45.30.250000\t\n"
            "Grace!\t42\t1.0000\t-2.250000\t1900-01-01-00.00.00.000000\t\n");
}

TEST_F(TalvorTest, DbaseSevenTypes) {
  WriteDbase7Table(dir_.Path("data/D7.DBF"), dir_.Path("data/D7.DBT"));
  Config("[D7]\nDIRECTORY=" + dir_.Path("data") + "\nDATA=D7.DBF\n");
  HostRun r = Host("--specific-name DB2INST.D7");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "hello\t-42\t2\t-2.500000\t2024-02-29-13.45.30.250000\tmemo!\n"
            "\t0\t0\t0.000000\t1900-01-01-00.00.00.000000\t\n");
}

// Text is served byte for byte unless the table's section names its code
// page (ENCODING): then it is UTF-8.
TEST_F(TalvorTest, AnEncodingTopicServesUtf8) {
  std::vector<Field> f = {{"NAME", 'C', 6}, {"NOTES", 'M', 10}};
  TableSpec t;
  t.version = 0x83;
  t.fields = f;
  t.records = {Record(f, {"Lom\x82", ">1"})};
  WriteFile(dir_.Path("data/CP.DBF"), TableBytes(t));
  WriteFile(dir_.Path("data/CP.DBT"), MemoHeader(2) + std::string("\x80" "a va\x1A\x1A", 7));
  Config("[CP]\nDIRECTORY=" + dir_.Path("data") + "\nDATA=CP.DBF\n");
  HostRun raw = Host("--specific-name CP");
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, "Lom\x82\t\x80" "a va\n");
  Config("[CP]\nDIRECTORY=" + dir_.Path("data") + "\nDATA=CP.DBF\nENCODING=cp850\n");
  HostRun utf8 = Host("--specific-name CP");
  EXPECT_EQ(utf8.status, 0) << utf8.err;
  EXPECT_EQ(utf8.out, "Lomé\tÇa va\n");
  // Made UTF-8, a value may outgrow its VARCHAR: the row fails, it is not cut.
  t.records = {Record(f, {"\x82\x82\x82\x82\x82\x82", ""})};
  WriteFile(dir_.Path("data/CP.DBF"), TableBytes(t));
  HostRun wide = Host("--specific-name CP");
  EXPECT_NE(wide.err.find("SQLSTATE 38624"), std::string::npos) << wide.err;
  Config("[CP]\nDIRECTORY=" + dir_.Path("data") + "\nDATA=CP.DBF\nENCODING=klingon\n");
  HostRun bad = Host("--specific-name CP");
  EXPECT_NE(bad.err.find("SQLSTATE 38626 on the open call"), std::string::npos) << bad.err;
}

TEST_F(TalvorTest, PartialColumnListsFillOnlyThoseColumns) {
  MakeTable(dir_.Path("data/CUST.DBF"));
  Config("[CUST]\nDIRECTORY=\nDATA=data/CUST.DBF\n");  // empty directory: DATA alone
  HostRun r = Host("--specific-name CUST --columns 5,0,2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Y\t3.500000\nN\t0.000000\nN\t0.000000\n");
}

TEST_F(TalvorTest, EmptyTableEndsAtOnce) {
  MakeTable(dir_.Path("data/E.DBF"), false);
  Config("[E]\nDIRECTORY=" + dir_.Path("data") + "\nDATA=E.DBF\n");
  HostRun r = Host("--specific-name E");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(TalvorTest, OpenFailuresGiveTheirStates) {
  MakeTable(dir_.Path("data/CUST.DBF"));
  struct Case {
    const char* what;
    std::string config;  // empty: no configuration file
    std::string args;
    bool db2path;
    const char* state;
  } cases[] = {
      {"no configuration", "", "--specific-name CUST", true, "38615"},
      {"no such application", "[OTHER]\nDATA=x\n", "--specific-name CUST", true, "38615"},
      {"no DATA topic", "[CUST]\nDIRECTORY=data\n", "--specific-name CUST", true, "38615"},
      {"no table", "[CUST]\nDIRECTORY=data\nDATA=NONE.DBF\n", "--specific-name CUST", true, "38610"},
      {"wrong field count", "[CUST]\nDIRECTORY=data\nDATA=CUST.DBF\n", "--specific-name CUST --n 3", true,
       "38617"},
      {"no DB2PATH", "[CUST]\nDATA=x\n", "--specific-name CUST", false, "38621"},
      {"path too long", "[CUST]\nDIRECTORY=" + std::string(200, 'd') + "\nDATA=" + std::string(70, 'f') + "\n",
       "--specific-name CUST", true, "38622"},
      {"unreadable configuration", "[CUST]\nDATA=" + std::string(300, 'x') + "\n", "--specific-name CUST",
       true, "38616"},
  };
  for (const Case& c : cases) {
    std::remove(dir_.Path("FUNCTION/TALVOR.INI").c_str());
    if (!c.config.empty()) Config(c.config);
    HostRun r = Host(c.args, c.db2path);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_NE(r.err.find(std::string("SQLSTATE ") + c.state + " on the open call"), std::string::npos)
        << c.what << ": " << r.err;
  }
  // A missing configuration file is not made.
  std::remove(dir_.Path("FUNCTION/TALVOR.INI").c_str());
  Host("--specific-name CUST");
  EXPECT_FALSE(Exists(dir_.Path("FUNCTION/TALVOR.INI")));
}

TEST_F(TalvorTest, FetchFailureNamesTheCall) {
  std::vector<Field> f = {{"NAME", 'C', 4}};
  TableSpec s;
  s.fields = f;
  s.records = {Record(f, {"A"})};
  s.record_count = 2;  // the second record is not in the file
  WriteFile(dir_.Path("data/B.DBF"), TableBytes(s));
  Config("[B]\nDIRECTORY=data\nDATA=B.DBF\n");
  HostRun r = Host("--specific-name B");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "A\n");
  EXPECT_NE(r.err.find("SQLSTATE 38611 on the fetch call"), std::string::npos) << r.err;
}

TEST_F(TalvorTest, ValuesWiderThanTheirColumnFailTheRow) {
  std::vector<Field> f = {{"AMOUNT", 'N', 6, 2}, {"DAY", 'D', 8}};
  TableSpec s;
  s.fields = f;
  s.records = {Record(f, {">1.5", "20240229"}), Record(f, {"1e99", ""}), Record(f, {">2", "-1  0101"})};
  WriteFile(dir_.Path("data/W.DBF"), TableBytes(s));
  Config("[W]\nDIRECTORY=data\nDATA=W.DBF\n");
  HostRun r = Host("--specific-name W");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1.500000\t2024-02-29\n");
  EXPECT_NE(r.err.find("SQLSTATE 38624 on the fetch call"), std::string::npos) << r.err;
  r = Host("--specific-name W --columns 2");  // the second row's date is blank
  EXPECT_EQ(r.out, "2024-02-29\n1900-01-01\n");
  EXPECT_NE(r.err.find("SQLSTATE 38624 on the fetch call"), std::string::npos) << r.err;
}

// A memo text is served whole up to the column's 32672 bytes; a longer one
// is a value too long (it used to be cut without a word).
TEST_F(TalvorTest, MemoTextsLongerThanTheirColumnFailTheRow) {
  FieldSpec specs[] = {Spec("NAME", 'C', 4), Spec("NOTES", 'M')};
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, dir_.Path("data/L.DBF").c_str(), 2, specs), TV_OK);
  for (size_t n : {32672u, 32673u}) {
    uint32_t r = 0;
    ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
    ASSERT_EQ(DBFFLDPutCharacter(t, "NAME", std::to_string(n % 100).c_str()), TV_OK);
    ASSERT_EQ(DBFMEMWrite(t, "NOTES", std::string(n, 'm').c_str()), TV_OK);
    ASSERT_EQ(DBFRECWrite(t, r), TV_OK);
  }
  ASSERT_EQ(DBFClose(t), TV_OK);
  Config("[L]\nDIRECTORY=data\nDATA=L.DBF\n");
  HostRun r = Host("--specific-name L");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out == "72\t" + std::string(32672, 'm') + "\n") << r.out.size();
  EXPECT_NE(r.err.find("SQLSTATE 38624 on the fetch call"), std::string::npos) << r.err;
}

// A dBASE IV table with an F field is served as other front doors read it.
TEST_F(TalvorTest, ServesDbaseFourTablesAndFloatFields) {
  std::vector<Field> f = {{"NAME", 'C', 4}, {"RATE", 'F', 12, 5}, {"NOTES", 'M', 10}};
  TableSpec s;
  s.version = 0x8B;
  s.fields = f;
  s.records = {Record(f, {"Ada", ">1.50000", ">1"})};
  WriteFile(dir_.Path("data/iv.dbf"), TableBytes(s));
  WriteFile(dir_.Path("data/iv.dbt"), MemoHeader(2, 512) + std::string("\xFF\xFF\x08\x00", 4) + U32(4) + "note");
  Config("[IV]\nDIRECTORY=data\nDATA=iv.dbf\n");
  HostRun r = Host("--specific-name IV");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ada\t1.500000\tnote\n");
}

// The values served are those the C API's getters give, on well-formed and
// stray field bytes alike (the function reads ordinary values straight from
// the record).
TEST_F(TalvorTest, ValuesAreThoseTheGettersGiveOnAnyBytes) {
  FieldSpec specs[] = {Spec("NAME", 'C', 8), Spec("PRICE", 'N', 10, 2), Spec("QTY", 'N', 7), Spec("BORN", 'D'),
                       Spec("PAID", 'L'), Spec("RATE", 'N', 12, 7)};
  const std::string path = dir_.Path("data/RAND.DBF");
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, path.c_str(), 6, specs), TV_OK);
  const char alphabet[] = " 0123456789.-+*TNYFnf?\0";
  // Some fill their field exactly, as writers lay numbers out.
  const char* canned[] = {"   12.50",   "-0.00",      "007.5",      "20240229", "00000000", "123456789.5",
                          "   -0",      "     12.50", "     -0.00", "  -1234.05", "-000000.01", "     -0",
                          "   1234",    "-123456",    "  -0001"};
  testutil::Lcg next(99);
  std::string want;
  for (uint32_t r = 1; r <= 3000; ++r) {
    uint32_t n = 0;
    ASSERT_EQ(DBFRECAppend(t, &n), TV_OK);
    std::string bytes(1 + 8 + 10 + 7 + 8 + 1 + 12, ' ');
    for (size_t i = 1; i < bytes.size(); ++i) {
      bytes[i] = next() % 3 ? char('0' + next() % 10) : alphabet[next() % (sizeof alphabet - 1)];
    }
    if (r % 3 == 0) {
      const std::string c = canned[next() % (sizeof canned / sizeof canned[0])];
      const size_t at[] = {1, 9, 19, 26, 34, 35};
      const size_t width[] = {8, 10, 7, 8, 1, 12};
      const size_t k = next() % 6;
      bytes.replace(at[k], width[k], (c + std::string(12, ' ')).substr(0, width[k]));
    }
    // A date with a sign in it reads as a part too wide for a DATE column,
    // which fails the row (a case of its own above).
    for (size_t i = 26; i < 34; ++i) {
      if (bytes[i] == '-' || bytes[i] == '+') bytes[i] = ' ';
    }
    ASSERT_EQ(DBFRECPutBytes(t, bytes.data()), TV_OK);
    ASSERT_EQ(DBFRECWrite(t, n), TV_OK);
    // What the getters give, in the function's forms.
    char name[9], line[400];
    double price, qty, rate;
    DbfDate d;
    int32_t paid;
    DBFFLDNGetCharacter(t, 1, name);
    DBFFLDNGetNumeric(t, 2, &price);
    DBFFLDNGetNumeric(t, 3, &qty);
    DBFFLDNGetDate(t, 4, &d);
    DBFFLDNGetLogical(t, 5, &paid);
    DBFFLDNGetNumeric(t, 6, &rate);
    std::snprintf(line, sizeof line, "%s\t%f\t%d\t%04u-%02u-%02u\t%s\t%f\n", name, price,
                  int32_t(int64_t(std::trunc(qty))), d.year, d.month, d.day, paid ? "Y" : "N", rate);
    want += line;
  }
  ASSERT_EQ(DBFClose(t), TV_OK);
  Config("[RAND]\nDIRECTORY=data\nDATA=RAND.DBF\n");
  HostRun r = Host("--specific-name RAND");
  EXPECT_EQ(r.status, 0) << r.err;
  // The first line that differs, with its record number.
  std::istringstream got_lines(r.out), want_lines(want);
  std::string got_line, want_line;
  for (int record = 1; std::getline(want_lines, want_line); ++record) {
    ASSERT_TRUE(std::getline(got_lines, got_line)) << "record " << record << " missing";
    ASSERT_EQ(got_line, want_line) << "record " << record;
  }
  EXPECT_FALSE(std::getline(got_lines, got_line)) << "more rows than records";
}

// The function works out its columns once for the statement's column list,
// and follows a list that a caller changes between fetches.
TEST_F(TalvorTest, AColumnListThatChangesBetweenFetchesIsFollowed) {
  MakeTable(dir_.Path("data/CUST.DBF"));
  Config("[CUST]\nDIRECTORY=" + dir_.Path("data") + "\nDATA=CUST.DBF\n");
  ASSERT_EQ(::setenv("DB2PATH", dir_.dir().c_str(), 1), 0);
  char name[11], price[19], born[11], paid[2];
  int32_t qty = 0;
  std::vector<char> notes(32673);
  int16_t ind[7] = {};
  char state[6], msg[71] = "";
  UdfScratchpad pad{};
  pad.length = kUdfScratchpadSize;
  uint16_t cols[6] = {1, 2, 3, 4, 5, 6};
  UdfDbInfo info{6, cols};
  const int32_t n = 6;
  auto call = [&](int32_t type) {
    TALVOR(&n, name, price, &qty, born, paid, notes.data(), &ind[0], &ind[1], &ind[2], &ind[3], &ind[4], &ind[5],
           &ind[6], state, "Q", "S.CUST", msg, &pad, &type, &info);
  };
  call(kUdfOpenCall);
  ASSERT_STREQ(state, "00000");
  // Each fetch asks, through the same array, for its own columns; a column
  // not asked for keeps what its place held ("k").
  struct Fetch {
    std::vector<uint16_t> asked;
    const char *name, *price, *paid;
  };
  const Fetch fetches[] = {
      {{1, 2, 3, 4, 5, 6}, "Ada", "3.500000", "Y"},
      {{2}, "k", "0.000000", "k"},
      {{5, 1}, "Gone", "k", "N"},
  };
  for (const Fetch& f : fetches) {
    std::strcpy(name, "k");
    std::strcpy(price, "k");
    std::strcpy(paid, "k");
    std::copy(f.asked.begin(), f.asked.end(), cols);
    info.tf_column_count = uint16_t(f.asked.size());
    call(kUdfFetchCall);
    ASSERT_STREQ(state, "00000");
    EXPECT_STREQ(name, f.name);
    EXPECT_STREQ(price, f.price);
    EXPECT_STREQ(paid, f.paid);
  }
  call(kUdfFetchCall);
  EXPECT_STREQ(state, "02000");
  call(kUdfCloseCall);
  EXPECT_STREQ(state, "00000");
  // Scanned again, with DBINFO holding a count but no column list: a row
  // with no column written.
  call(kUdfOpenCall);
  ASSERT_STREQ(state, "00000");
  std::strcpy(name, "k");
  info.tf_columns = nullptr;
  call(kUdfFetchCall);
  EXPECT_STREQ(state, "00000");
  EXPECT_STREQ(name, "k");
  call(kUdfCloseCall);
  EXPECT_STREQ(state, "00000");
  ::unsetenv("DB2PATH");
}

// A statement that passes the wrong n moves every argument the function looks
// for. It must neither crash nor write anywhere; the host sees that no call
// set an SQL-state.
TEST_F(TalvorTest, AnInputThatDisagreesWithTheDeclarationWritesNothing) {
  MakeTable(dir_.Path("data/CUST.DBF"));
  Config("[CUST]\nDIRECTORY=data\nDATA=CUST.DBF\n");
  for (const char* input : {"4", "5", "7", "8"}) {
    HostRun r = Host(std::string("--specific-name CUST --input ") + input);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.out, "") << input;
    EXPECT_NE(r.err.find("no SQLSTATE set by the open call"), std::string::npos) << input << ": " << r.err;
  }
  // The matching n still serves every row.
  EXPECT_EQ(Host("--specific-name CUST --input 6").out, std::string(kRow1) + kRow2 + kRow3);
}

// The calls the host never makes, straight into the function.
TEST(TalvorDirectTest, OtherCallTypesAndBadInputsTouchNothing) {
  char place[8] = "keep";
  int16_t ind[2] = {0, 0};
  char state[6] = "xxxxx";
  char msg[71] = "";
  UdfScratchpad pad{};
  uint16_t cols[1] = {1};
  UdfDbInfo info{1, cols};
  const int32_t one = 1;
  for (int32_t type : {2, -2, 7}) {
    TALVOR(&one, place, &ind[0], &ind[1], state, "Q", "S", msg, &pad, &type, &info);
    EXPECT_STREQ(state, "xxxxx");
  }
  const int32_t zero = 0;
  int32_t open = kUdfOpenCall, close = kUdfCloseCall, fetch = kUdfFetchCall;
  TALVOR(&zero, &ind[0], state, "Q", "S", msg, &pad, &open, &info);
  EXPECT_STREQ(state, "38620");
  TALVOR(&zero, &ind[0], state, "Q", "S", msg, &pad, &fetch, &info);
  EXPECT_STREQ(state, "38620");
  TALVOR(&zero, &ind[0], state, "Q", "S", msg, &pad, &close, &info);
  EXPECT_STREQ(state, "00000");
  // n = 2 with the argument list of n = 1 (followed by two empty slots, so
  // that the call itself reads no further than it was given): the
  // scratchpad is looked for where DBINFO is, and nothing is written.
  const int32_t two = 2;
  std::strcpy(state, "xxxxx");
  TALVOR(&two, place, &ind[0], &ind[1], state, "Q", "S", msg, &pad, &open, &info, nullptr, nullptr);
  EXPECT_STREQ(state, "xxxxx");
  EXPECT_STREQ(msg, "");
  // The layout found, but DBINFO asks for more columns than n.
  uint16_t many[3] = {1, 1, 1};
  UdfDbInfo too_many{3, many};
  pad.length = kUdfScratchpadSize;
  TALVOR(&one, place, &ind[0], &ind[1], state, "Q", "S", msg, &pad, &fetch, &too_many);
  EXPECT_STREQ(state, "38625");
  const int32_t negative = -1;
  std::strcpy(state, "xxxxx");
  TALVOR(&negative, state);
  EXPECT_STREQ(state, "xxxxx");
  EXPECT_STREQ(place, "keep");
}

}  // namespace
