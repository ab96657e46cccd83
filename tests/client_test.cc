// The layer every front door shares: value text both ways, CSV, JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include "common/record_view.h"
#include "client/encoding.h"
#include "client/journal.h"
#include "client/text.h"
#include "client/values.h"
#include "tests/testutil.h"

using namespace talvoro::client;

namespace {

TEST(ClientValuesTest, DatesAreCalendarDatesOfYearsOneToNineThousand) {
  struct Case {
    const char* text;
    bool ok;
    DbfDate date;
  } cases[] = {
      {"2024-02-29", true, {2024, 2, 29}}, {"20240229", true, {2024, 2, 29}},
      {"2000-2-29", true, {2000, 2, 29}},  {"0001-01-01", true, {1, 1, 1}},
      {"9999-12-31", true, {9999, 12, 31}}, {"2023-02-29", false, {}},
      {"1900-02-29", false, {}},           {"2023-13-01", false, {}},
      {"2023-04-31", false, {}},           {"0000-01-01", false, {}},
      {"-1-01-01", false, {}},             {"20241399", false, {}},
      {"2024-01-01x", false, {}},          {"24-01-01", false, {}},
      {"2024-001-01", false, {}},          {"", false, {}},
      {"2024-+1-01", false, {}},
  };
  for (const Case& c : cases) {
    DbfDate d{7, 7, 7};
    EXPECT_EQ(ParseDate(c.text, &d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d.year, c.date.year) << c.text;
      EXPECT_EQ(d.month, c.date.month) << c.text;
      EXPECT_EQ(d.day, c.date.day) << c.text;
    }
  }
}

TEST(ClientValuesTest, NumbersAndLogicalsMustBeTheWholeText) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } numbers[] = {{"12.5", true, 12.5}, {"+3", true, 3},   {"-0.125", true, -0.125}, {"1e3", true, 1000},
                 {"5abc", false, 0},   {"abc", false, 0}, {"", false, 0},           {"+", false, 0},
                 {"1,5", false, 0},    {" 1", false, 0}};
  for (const Case& c : numbers) {
    double v = -99;
    EXPECT_EQ(ParseNumber(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  for (const char* yes : {"true", "T", "Yes", "y", "1"}) {
    int32_t flag = 0;
    EXPECT_TRUE(ParseLogical(yes, &flag) && flag == 1) << yes;
  }
  for (const char* no : {"false", "F", "NO", "n", "0"}) {
    int32_t flag = 1;
    EXPECT_TRUE(ParseLogical(no, &flag) && flag == 0) << no;
  }
  int32_t flag;
  for (const char* bad : {"maybe", "", "2", "yess"}) EXPECT_FALSE(ParseLogical(bad, &flag)) << bad;
}

// A number is read as the C library's conversion reads the whole text (a
// '+' aside), to the last bit, whichever way it is read: random texts.
TEST(ClientValuesTest, NumbersReadAsTheLibraryConversionReadsThem) {
  testutil::Lcg next(17);
  size_t read = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string text = testutil::NumberLikeText(next, 18, "0123456789.-+e ");
    const char* b = text.data();
    const char* e = b + text.size();
    if (*b == '+') ++b;
    double want = 0;
    const auto r = std::from_chars(b, e, want);
    const bool ok = b != e && r.ec == std::errc() && r.ptr == e;
    double got = 0;
    ASSERT_EQ(ParseNumber(text, &got), ok) << '"' << text << '"';
    if (!ok) continue;
    ++read;
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << '"' << text << "\" " << got << " " << want;
  }
  EXPECT_GT(read, 20000u);
}

// A plainly written number checked and put in one reading is refused, or
// stored, exactly as CheckValue then PutText refuse or store it.
TEST(ClientValuesTest, NumbersCheckedAndPutAtOnceAsInTwoSteps) {
  testutil::TempDir dir;
  FieldSpec specs[] = {testutil::Spec("A", 'N', 10, 2), testutil::Spec("B", 'N', 8), testutil::Spec("C", 'N', 20, 6),
                       testutil::Spec("D", 'N', 4, 3)};
  DbfTable* once = nullptr;
  DbfTable* twice = nullptr;
  ASSERT_EQ(DBFCreate(&once, dir.Path("O.DBF").c_str(), 4, specs), TV_OK);
  ASSERT_EQ(DBFCreate(&twice, dir.Path("T.DBF").c_str(), 4, specs), TV_OK);
  const FieldInfo fields[] = {{1, "A", 'N', 10, 2}, {2, "B", 'N', 8, 0}, {3, "C", 'N', 20, 6}, {4, "D", 'N', 4, 3}};
  testutil::Lcg next(31);
  size_t stored = 0, refused = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string text = testutil::NumberLikeText(next, 20, "0123456789.-+e ");
    const FieldInfo& f = fields[next() % 4];
    Refusal why = Refusal::kNone;
    uint8_t code = TV_OK;
    if (!CheckAndPutNumber(once, f, text, &why, &code)) continue;
    const Refusal want = CheckValue(f, text);
    ASSERT_EQ(why, want) << '"' << text << "\" in " << f.name;
    if (want != Refusal::kNone) {
      ++refused;
      continue;
    }
    ASSERT_EQ(code, PutText(twice, f, text)) << '"' << text << '"';
    const char* a = nullptr;
    const char* b = nullptr;
    ASSERT_EQ(DBFRECView(once, &a), TV_OK);
    ASSERT_EQ(DBFRECView(twice, &b), TV_OK);
    ASSERT_EQ(std::string(a, 43), std::string(b, 43)) << '"' << text << '"';
    ++stored;
  }
  EXPECT_GT(stored, 5000u);
  EXPECT_GT(refused, 5000u);
  // Only dBASE number fields and plain texts are taken.
  Refusal why;
  uint8_t code;
  EXPECT_FALSE(CheckAndPutNumber(once, FieldInfo{1, "A", 'C', 10, 0}, "12", &why, &code));
  for (const char* text : {"", "+1", " 1", "1e3", "-", "1.2.3"}) {
    EXPECT_FALSE(CheckAndPutNumber(once, fields[0], text, &why, &code)) << text;
  }
  ASSERT_EQ(DBFClose(once), TV_OK);
  ASSERT_EQ(DBFClose(twice), TV_OK);
}

// The import builds its common rows without the puts; every record it
// builds is byte for byte the one CheckValue and PutText make of the same
// cells, and a row it does not take is left to them. PutQuick, the way of the
// rows it does not take, puts a cell as they do too.
TEST(ClientValuesTest, ComposedRecordsAreThoseThePutsMake) {
  testutil::TempDir dir;
  FieldSpec specs[] = {testutil::Spec("NAME", 'C', 12),      testutil::Spec("PRICE", 'N', 10, 2),
                       testutil::Spec("QTY", 'N', 8),        testutil::Spec("WIDE", 'N', 20, 6),
                       testutil::Spec("TINY", 'N', 6, 3),    testutil::Spec("BIG", 'N', 18, 4),
                       testutil::Spec("BORN", 'D'),          testutil::Spec("PAID", 'L')};
  constexpr uint32_t kFields = sizeof specs / sizeof specs[0];
  DbfTable* composed = nullptr;
  DbfTable* put = nullptr;
  ASSERT_EQ(DBFCreate(&composed, dir.Path("C.DBF").c_str(), kFields, specs), TV_OK);
  ASSERT_EQ(DBFCreate(&put, dir.Path("P.DBF").c_str(), kFields, specs), TV_OK);
  const std::vector<FieldInfo> fields = LoadSchema(put);
  RecordComposer composer(composed, fields);
  ASSERT_TRUE(composer.usable());
  std::vector<const FieldInfo*> columns;
  for (const FieldInfo& f : fields) columns.push_back(&f);
  ASSERT_TRUE(composer.SetColumns(columns));
  DbfTableInfo info{};
  ASSERT_EQ(DBFInfo(put, &info), TV_OK);

  testutil::Lcg next(77);
  const char* const logicals[] = {"true", "F", "yes", "n", "1", "0", "T", "maybe", ""};
  const std::string letters = std::string("Ab z-9,.'\xC3\xA9") + '\0';
  // Mostly cells the composer takes, now and then one it leaves.
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t k = 0; k < n; ++k) d += char('0' + (next() % 3 ? next() % 10 : 0));
    return d;
  };
  auto cell_for = [&](const FieldInfo& f) -> std::string {
    const bool odd = next() % 16 == 0;
    switch (f.type) {
      case 'C': {
        std::string text(next() % (odd ? 16 : 13), ' ');
        for (char& c : text) c = !odd || next() % 4 ? char('a' + next() % 26) : letters[next() % letters.size()];
        return text;
      }
      case 'N': {
        if (odd) return next() % 4 ? testutil::NumberLikeText(next, 20, "0.-+e ") : "";
        std::string text = next() % 4 ? "" : "-";
        text += digits(1 + next() % (next() % 4 ? 5 : 16));
        if (next() % 2) text += "." + digits(next() % (next() % 4 ? 4 : 8));
        return text;
      }
      case 'D': {
        if (odd && next() % 4 == 0) return "";
        char text[24];
        const unsigned year = odd ? next() % 10000 : 1 + next() % 9999;
        std::snprintf(text, sizeof text, next() % 2 ? "%04u-%02u-%02u" : "%04u%02u%02u", year,
                      odd ? next() % 14 : 1 + next() % 12, odd ? next() % 33 : 1 + next() % 28);
        return text;
      }
      default: return logicals[next() % (sizeof logicals / sizeof logicals[0])];
    }
  };
  size_t built = 0, left = 0, quick = 0;
  std::vector<char> record(info.record_length);
  for (int row = 0; row < 20000; ++row) {
    std::vector<std::string> texts;
    for (const FieldInfo& f : fields) texts.push_back(cell_for(f));
    const std::vector<std::string_view> cells(texts.begin(), texts.end());
    const bool taken = composer.Compose(cells, record.data());
    ASSERT_EQ(ClearRecord(put), TV_OK);
    bool puts_take = true;
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldInfo& f = fields[i];
      const bool checked = f.type == 'C' || f.numeric();
      const bool ok = (!checked || CheckValue(f, cells[i]) == Refusal::kNone) && PutText(put, f, cells[i]) == TV_OK;
      puts_take = puts_take && ok;
      if (!ok) continue;
      // PutQuick, where it takes the cell, leaves the field as PutText does.
      const char* want = nullptr;
      const char* got = nullptr;
      ASSERT_EQ(DBFRECView(put, &want), TV_OK);
      if (!PutQuick(composed, f, QuickPutOf(f), cells[i])) continue;
      ASSERT_EQ(DBFRECView(composed, &got), TV_OK);
      ASSERT_EQ(std::string(got + f.offset, f.width), std::string(want + f.offset, f.width))
          << f.name << " \"" << cells[i] << '"';
      ++quick;
    }
    if (!taken) {
      ++left;
      continue;
    }
    // A row the composer takes, the puts take, and they make the same record.
    std::string cells_shown;
    for (const std::string& c : texts) cells_shown += '"' + c + "\" ";
    ASSERT_TRUE(puts_take) << cells_shown;
    const char* want = nullptr;
    ASSERT_EQ(DBFRECView(put, &want), TV_OK);
    ASSERT_EQ(std::string(record.data(), record.size()), std::string(want, record.size())) << cells_shown;
    ++built;
  }
  EXPECT_GT(built, 300u);
  EXPECT_GT(left, 5000u);
  EXPECT_GT(quick, 50000u);
  // A deletion mark, a memo or a field of the other families is not composed.
  const FieldInfo memo{9, "NOTES", 'M', 10, 0};
  EXPECT_FALSE(composer.SetColumns({&fields[0], &memo}));
  EXPECT_FALSE(composer.Compose({"x", "y"}, record.data()));
  ASSERT_EQ(DBFClose(composed), TV_OK);
  ASSERT_EQ(DBFClose(put), TV_OK);
}

TEST(ClientValuesTest, ValuesReadAsUsersWriteThem) {
  EXPECT_EQ(NumberText(-0.4, 0), "0");
  EXPECT_EQ(NumberText(-7.9, 0), "-7");
  EXPECT_EQ(NumberText(3.5, 2), "3.50");
  EXPECT_EQ(NumberText(0.125, 3), "0.125");
  EXPECT_EQ(DateText({1815, 12, 10}), "1815-12-10");
  EXPECT_EQ(DateText({12345, 1, 2}), "12345-01-02");
  EXPECT_TRUE(IsBlankDate({1900, 1, 1}));
  EXPECT_FALSE(IsBlankDate({1900, 1, 2}));
}

TEST(ClientValuesTest, ChecksNameWhatWouldChange) {
  const FieldInfo c{1, "NAME", 'C', 10, 0}, n{2, "QTY", 'N', 5, 0}, d{3, "BORN", 'D', 8, 0},
      l{4, "PAID", 'L', 1, 0}, m{5, "NOTES", 'M', 10, 0}, n2{6, "PRICE", 'N', 10, 2}, n20{7, "BIG", 'F', 20, 6};
  struct Case {
    const FieldInfo* f;
    std::string text;
    Refusal want;
  } cases[] = {
      {&c, "Ada", Refusal::kNone},
      {&c, std::string("A\0B", 3), Refusal::kNul},
      {&n, "abc", Refusal::kKind},
      {&n, "", Refusal::kNone},
      {&d, "2023-02-30", Refusal::kKind},
      {&l, "maybe", Refusal::kKind},
      {&m, std::string(65534, 'x'), Refusal::kNone},
      {&m, std::string(65535, 'x'), Refusal::kMemoTooLong},
      {&m, "a\x1A\x1A" "b", Refusal::kMemoEndMark},
      {&m, std::string("a\0b", 3), Refusal::kNul},
      // A number is taken only when the field keeps every digit of it.
      {&n, "7.9", Refusal::kDecimals},
      {&n, "7.0", Refusal::kNone},
      {&n, "-12", Refusal::kNone},
      {&n, "1e3", Refusal::kNone},
      {&n, "1e-3", Refusal::kDecimals},
      {&n2, "0.001", Refusal::kDecimals},
      {&n2, "12.50", Refusal::kNone},
      {&n2, "12.5000", Refusal::kNone},
      {&n2, "1.005", Refusal::kDecimals},
      {&n2, "12345.67", Refusal::kNone},
      {&n20, "1234567890.123456", Refusal::kDigits},
      {&n20, "123456789012345", Refusal::kNone},
      {&n20, "1234567890123456", Refusal::kDigits},
      {&n20, "1000000000000000000", Refusal::kNone},
      {&n2, "-0.00", Refusal::kNone},
      {&n2, ".5", Refusal::kNone},
      {&n2, "5.", Refusal::kNone},
      {&n2, "000123.4500", Refusal::kNone},
      {&n2, "-000.0010", Refusal::kDecimals},
      {&n2, "1.2.3", Refusal::kKind},
      {&n2, "-", Refusal::kKind},
      {&n20, "00001234567890.1234500", Refusal::kNone},
      {&n20, "0.0000001234567890123456", Refusal::kDecimals},
  };
  for (const Case& k : cases) EXPECT_EQ(CheckValue(*k.f, k.text), k.want) << k.f->name << " " << k.text.size();
  EXPECT_EQ(Describe(Refusal::kDecimals, n2, "0.001"),
            "field PRICE: \"0.001\" has more decimals than the field keeps (2) and would be stored changed");
  // A double is checked through its shortest text.
  EXPECT_EQ(ShortestText(7.9), "7.9");
  EXPECT_EQ(CheckValue(n, ShortestText(7.9)), Refusal::kDecimals);
  EXPECT_EQ(CheckValue(n2, ShortestText(0.1 + 0.2)), Refusal::kDecimals);  // 0.30000000000000004
  EXPECT_EQ(CheckValue(n2, ShortestText(1.25)), Refusal::kNone);
  EXPECT_EQ(Describe(Refusal::kKind, d, "2023-02-30"),
            "field BORN: \"2023-02-30\" is not a calendar date as YYYY-MM-DD or YYYYMMDD (years 1 to 9999)");
}

TEST(ClientTextTest, JsonEscapesWhatMustBeEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\tx", "\"l1\\nl2\\r\\tx\""},
      {std::string("\x01\x1F", 2), "\"\\u0001\\u001f\""},
      {"Lom\xC3\xA9", "\"Lom\xC3\xA9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(ClientTextTest, CsvCellsAndRecordsRoundTrip) {
  struct Case {
    std::string cell, written;
  } cells[] = {{"plain", "plain"},
               {"a,b", "\"a,b\""},
               {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"two\nlines", "\"two\nlines\""},
               {"", ""}};
  std::string file;
  for (const Case& c : cells) {
    EXPECT_EQ(CsvCell(c.cell), c.written);
    file += CsvCell(c.cell) + (&c == &cells[4] ? "\r\n" : ",");
  }
  file += "x;y\ry2\n";
  std::istringstream in(file);
  std::vector<std::string> record;
  ASSERT_TRUE(NextCsvRecord(in, &record));
  ASSERT_EQ(record.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(record[i], cells[i].cell);
  ASSERT_TRUE(NextCsvRecord(in, &record, ';'));
  EXPECT_EQ(record, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(NextCsvRecord(in, &record));
  EXPECT_EQ(record, (std::vector<std::string>{"y2"}));
  EXPECT_FALSE(NextCsvRecord(in, &record));
  EXPECT_EQ(CsvCell("a;b", ';'), "\"a;b\"");
  EXPECT_EQ(CsvCell("a,b", ';'), "a,b");
}

// The escapes, eight bytes at a time, agree with the plain byte-by-byte
// rules whatever byte stands at whatever place.
TEST(ClientTextTest, EscapesAgreeWithTheByteByByteRulesAtEveryPlace) {
  auto csv = [](const std::string& s, char delimiter) {
    bool quote = s.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string::npos;
    std::string out = quote ? "\"" : "";
    for (char c : s) out += c == '"' && quote ? std::string("\"\"") : std::string(1, c);
    return quote ? out + "\"" : out;
  };
  auto json = [](const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      char buf[8];
      if (c == '"' || c == '\\') out += std::string("\\") + char(c);
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20) out += (std::snprintf(buf, sizeof buf, "\\u%04x", c), buf);
      else out += char(c);
    }
    return out + "\"";
  };
  const char specials[] = {',', ';', '"', '\r', '\n', '\\', '\t', '\x01', '\x1F', ' ', '\x7F', '\x80', '\xFF', '\0'};
  for (size_t len = 0; len <= 24; ++len) {
    for (size_t at = 0; at < std::max<size_t>(len, 1); ++at) {
      for (char c : specials) {
        std::string s(len, 'a');
        for (size_t i = 0; i < len; ++i) s[i] = char('a' + i % 26) | char(i % 5 == 4 ? 0x80 : 0);
        if (len > 0) s[at] = c;
        for (char delimiter : {',', ';', '\t'}) ASSERT_EQ(CsvCell(s, delimiter), csv(s, delimiter)) << len << " " << at;
        ASSERT_EQ(JsonString(s), json(s)) << len << " " << at << " " << int(c);
      }
    }
  }
}

// The buffered reader gives the records the byte-by-byte one gives, records
// across its buffer's edges included: quoted cells over line ends, a CR just
// before an edge, lone CRs, empty lines, no line end at the end.
TEST(ClientTextTest, BufferedCsvReaderAgreesWithTheByteByByteOne) {
  const std::string pieces[] = {"plain,cells,here\r\n", "\"quoted, with \"\"quotes\"\"\",x\n", "lone\rcr\n", "\n",
                                "\"multi\nline\r\ncell\",y\r\n", "a\"b,\"\"c\n", "\"x\"tail,z\n", ",,\n",
                                std::string(3000, 'w') + ",long\n"};
  std::string text;
  testutil::Lcg next(7);
  while (text.size() < 3 * (size_t(1) << 20)) {
    text += pieces[next() % (sizeof pieces / sizeof pieces[0])];
  }
  text += "last,without,end";
  testutil::TempDir dir;
  for (char delimiter : {',', ';'}) {
    const std::string path = dir.Path("r.csv");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    CsvReader reader(f, delimiter);
    std::istringstream in(text);
    std::vector<std::string> want;
    std::vector<std::string_view> got;
    size_t records = 0;
    while (NextCsvRecord(in, &want, delimiter)) {
      ASSERT_TRUE(reader.Next(&got)) << "record " << records;
      ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << "record " << records;
      ++records;
    }
    EXPECT_FALSE(reader.Next(&got));
    EXPECT_FALSE(reader.failed());
    std::fclose(f);
    EXPECT_GT(records, 5000u);
  }
}

TEST(ClientTextTest, ShownCutsLongValues) {
  EXPECT_EQ(Shown(std::string(64, 'x')), "\"" + std::string(64, 'x') + "\"");
  const std::string shown = Shown(std::string(50 * 1000 * 1000, 'y'));
  EXPECT_EQ(shown, "\"" + std::string(64, 'y') + "...\" (50000000 bytes)");
  // Never inside a character.
  EXPECT_EQ(Shown(std::string(63, 'a') + "\xC3\xA9" + "tail"), "\"" + std::string(63, 'a') + "...\" (69 bytes)");
}

TEST(ClientTextTest, ShownMakesInvisibleBytesVisible) {
  EXPECT_EQ(Shown("NAME"), "\"NAME\"");
  EXPECT_EQ(Shown("\xEF\xBB\xBFNAME"), "\"\\xEF\\xBB\\xBFNAME\"");
  EXPECT_EQ(Shown("QTY\r"), "\"QTY\\x0D\"");
}

// The values the listings read straight from a record are those the C API
// gives, on well-formed and stray bytes alike; whatever they do not decide
// is left to the C API.
TEST(ClientRecordViewTest, QuickValuesAreThoseOfTheCApi) {
  namespace rv = talvoro::record_view;
  struct Field {
    uint32_t width, decimals;
    char type;
  };
  const Field fields[] = {{9, 2, 'N'}, {7, 0, 'N'}, {20, 4, 'N'}, {4, 1, 'N'}, {8, 0, 'D'}, {10, 0, 'D'}, {1, 0, 'L'}};
  const char alphabet[] = " 0123456789.-+eE*TNYF?";
  testutil::Lcg next(4242);
  const char* canned[] = {"  1234.50", "-0.00", "0.10", "00.10", "-12", "  -0", "1e3", "123456789012.5678",
                          "20240229", "2024022", "        ", "T", "\0\0\0"};
  uint32_t quick = 0;
  testutil::TempDir dir;
  DbfTable* tables[sizeof fields / sizeof fields[0]] = {};
  for (int round = 0; round < 200000; ++round) {
    const Field& f = fields[next() % (sizeof fields / sizeof fields[0])];
    std::string bytes(f.width, ' ');
    if (next() % 4 == 0) {
      const std::string c = canned[next() % (sizeof canned / sizeof canned[0])];
      bytes.replace(0, std::min<size_t>(c.size(), f.width), c.substr(0, f.width));
    } else {
      for (char& b : bytes) b = next() % 3 ? char('0' + next() % 10) : alphabet[next() % (sizeof alphabet - 1)];
    }
    // The C API's reading of the same bytes: a one-field table's record.
    const size_t k = size_t(&f - fields);
    if (tables[k] == nullptr) {
      FieldSpec spec{};
      std::strcpy(spec.name, "F");
      spec.type = f.type;
      spec.length = uint8_t(f.width);
      spec.decimals = uint8_t(f.decimals);
      ASSERT_EQ(DBFCreate(&tables[k], dir.Path("V" + std::to_string(k) + ".DBF").c_str(), 1, &spec), TV_OK);
      uint32_t r = 0;
      ASSERT_EQ(DBFRECAppend(tables[k], &r), TV_OK);
    }
    DbfTable* t = tables[k];
    ASSERT_EQ(DBFRECPutBytes(t, (" " + bytes).c_str()), TV_OK);
    // The field as the table has it (a D field is 8 wide whatever was asked).
    uint32_t width = 0;
    ASSERT_EQ(DBFFLDNLength(t, 1, &width), TV_OK);
    FieldInfo info{1, "F", f.type, width, f.decimals, 1};
    std::vector<char> scratch;
    uint8_t code = 0;
    const Value want = ReadValue(t, info, &scratch, &code);
    const std::string shown = "\"" + bytes + "\" " + f.type + std::to_string(f.width) + "." + std::to_string(f.decimals);
    const char* p = bytes.data();
    if (f.type == 'N') {
      uint32_t start = 0, len = 0;
      if (rv::CanonicalNumber(p, f.width, f.decimals, &start, &len)) {
        ++quick;
        ASSERT_TRUE(want.text) << shown;
        EXPECT_EQ(std::string(p + start, len), *want.text) << shown;
      }
      if (rv::NoValue(p, f.width)) {
        EXPECT_FALSE(want.text) << shown;
      }
    } else if (f.type == 'D') {
      char text[10];
      if (rv::DateText(p, f.width, text)) {
        ++quick;
        ASSERT_TRUE(want.text) << shown;
        EXPECT_EQ(std::string(text, 10), *want.text) << shown;
      }
      if (rv::NoValue(p, f.width)) {
        EXPECT_FALSE(want.text) << shown;
      }
    } else {
      const int flag = rv::Logical(p, f.width);
      EXPECT_EQ(flag < 0 ? "none" : flag ? "true" : "false", want.text.value_or("none")) << shown;
    }
  }
  for (DbfTable* t : tables) EXPECT_EQ(DBFClose(t), TV_OK);
  EXPECT_GT(quick, 10000u);  // the quick paths were taken
}

// A text field's bytes are served as they stand only when they hold no NUL
// and no byte of 0x80 or above, and then without their trailing blanks; the
// widths take the eight- and sixteen-byte steps, their overlapping ends, and
// the word of blank bits up to 64 bytes and beyond. The copying form gives
// the same answer with the text's bytes copied.
TEST(ClientRecordViewTest, PlainTextLengthIsTheTrimmedLengthOfPlainBytesOnly) {
  const char alphabet[] = {' ', ' ', ' ', 'a', 'Z', '~', '\x01', '\x7f', '\0', '\x80', '\xff', '\xc3'};
  testutil::Lcg next(77);
  for (size_t width = 0; width <= 100; ++width) {
    for (int round = 0; round < 400; ++round) {
      std::string bytes(width, ' ');
      // Mostly plain text, so both answers come up at every width.
      const uint32_t odd = next() % 4 == 0 ? 12 : 8;
      for (char& b : bytes) b = next() % 3 ? ' ' : alphabet[next() % odd];
      if (next() % 2) bytes.replace(0, std::min<size_t>(width, 5), std::string(std::min<size_t>(width, 5), 'x'));
      ptrdiff_t want = 0;
      for (size_t i = 0; i < width; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0 || c >= 0x80) {
          want = -1;
          break;
        }
        if (c != ' ') want = ptrdiff_t(i + 1);
      }
      EXPECT_EQ(talvoro::record_view::PlainTextLength(bytes.data(), width), want)
          << "width " << width << ": " << Shown(bytes);
      std::string copy(width, '?');
      ASSERT_EQ(talvoro::record_view::PlainText<true>(bytes.data(), width, copy.data()), want) << width;
      if (want > 0) {
        EXPECT_EQ(copy.substr(0, size_t(want)), bytes.substr(0, size_t(want))) << width;
      }
    }
  }
}

}  // namespace

namespace journal_test {

using talvoro::client::Journal;

std::string Name(DbfTable* t, uint32_t r) {
  char buf[16] = "";
  EXPECT_EQ(DBFRECGo(t, r), TV_OK);
  DBFFLDNGetCharacter(t, 1, buf);
  return buf;
}

std::string Bytes(DbfTable* t) {
  std::string b(6, ' ');
  DBFRECGetBytes(t, b.data());
  return b;
}

void Set(DbfTable* t, uint32_t r, const char* name) {
  ASSERT_EQ(DBFRECGo(t, r), TV_OK);
  ASSERT_EQ(DBFFLDNPutCharacter(t, 1, name), TV_OK);
  ASSERT_EQ(DBFRECWrite(t, r), TV_OK);
}

// The one undo rule of both SQL front doors: old bytes go back only where the
// record still holds what the change left; appended records are marked
// deleted, newest first; a mark undoes only what came after it.
TEST(ClientJournalTest, UndoRestoresOnlyWhatItChangedAndKeepsOthersChanges) {
  testutil::TempDir dir;
  const std::string path = dir.Path("J.DBF");
  FieldSpec spec[] = {testutil::Spec("NAME", 'C', 5)};
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, path.c_str(), 1, spec), TV_OK);
  for (const char* n : {"one", "two"}) {
    uint32_t r = 0;
    ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
    Set(t, r, n);
  }
  Journal j;
  // Change both records, then append 1000 (one entry, however many).
  for (uint32_t r : {1u, 2u}) {
    ASSERT_EQ(DBFRECGo(t, r), TV_OK);
    const std::string before = Bytes(t);
    Set(t, r, "mine");
    j.NoteChange(0, r, before, Bytes(t));
  }
  for (int k = 0; k < 500; ++k) {
    uint32_t r = 0;
    ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
    j.NoteAppend(0, r);
  }
  const size_t mark = j.Mark();
  for (int k = 0; k < 500; ++k) {
    uint32_t r = 0;
    ASSERT_EQ(DBFRECAppend(t, &r), TV_OK);
    j.NoteAppend(0, r);
  }
  Journal::Outcome out;
  j.UndoTo(mark, [&](uint32_t) { return t; }, &out);
  EXPECT_EQ(out.code, TV_OK);
  for (uint32_t r : {502u, 503u, 1000u}) {
    ASSERT_EQ(DBFRECGo(t, r), TV_OK);
    EXPECT_EQ(DBFRECDeleted(t), r > 502 ? TV_DELETED : TV_NOTDELETED) << r;
  }
  // Record 2 is changed again by someone else: the undo leaves it.
  Set(t, 2, "their");
  j.UndoTo(0, [&](uint32_t) { return t; }, &out);
  EXPECT_EQ(out.code, TV_OK);
  EXPECT_EQ(out.skipped, 1u);
  EXPECT_EQ(Name(t, 1), "one");
  EXPECT_EQ(Name(t, 2), "their");
  ASSERT_EQ(DBFRECGo(t, 3), TV_OK);
  EXPECT_EQ(DBFRECDeleted(t), TV_DELETED);
  EXPECT_TRUE(j.empty());
  // A table that cannot be reached stops the undo and keeps the entry.
  j.NoteAppend(0, 3);
  j.UndoTo(0, [&](uint32_t) { return nullptr; }, &out);
  EXPECT_EQ(out.code, TV_ENOTOPEN);
  EXPECT_FALSE(j.empty());
  ASSERT_EQ(DBFClose(t), TV_OK);
}

}  // namespace journal_test

// The code page: a .cpg file is read only when it is a regular file, and only
// its start; code pages that write letters as ASCII bytes are refused.
TEST(ClientEncodingTest, CodePagesAndCpgFilesThatCannotBeTrusted) {
  testutil::TempDir dir;
  const std::string path = dir.Path("E.DBF");
  FieldSpec spec[] = {testutil::Spec("NAME", 'C', 5)};
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFCreate(&t, path.c_str(), 1, spec), TV_OK);
  Encoding e;
  std::string error;
  for (const char* name : {"ISO-2022-JP", "UTF-7", "CP037"}) {
    Encoding x;
    EXPECT_FALSE(DecideEncoding(path, t, name, &x, &error)) << name;
    EXPECT_NE(error.find("ASCII"), std::string::npos) << error;
  }
  for (const char* name : {"cp850", "UTF-8", "cp1252", "ISO-8859-1", "SHIFT_JIS"}) {
    Encoding x;
    EXPECT_TRUE(DecideEncoding(path, t, name, &x, &error)) << name << ": " << error;
  }
  ::alarm(20);
  // A FIFO and a device as the .cpg: left alone, the header decides.
  ASSERT_EQ(::mkfifo(dir.Path("E.cpg").c_str(), 0644), 0);
  EXPECT_TRUE(DecideEncoding(path, t, "", &e, &error)) << error;
  EXPECT_EQ(e.name, "CP1252");
  ::unlink(dir.Path("E.cpg").c_str());
  ASSERT_EQ(::symlink("/dev/zero", dir.Path("E.cpg").c_str()), 0);
  Encoding z;
  EXPECT_TRUE(DecideEncoding(path, t, "", &z, &error)) << error;
  EXPECT_EQ(z.name, "CP1252");
  ::alarm(0);
  ::unlink(dir.Path("E.cpg").c_str());
  // A huge .cpg is read by its start, and the message stays short.
  testutil::WriteFile(dir.Path("E.cpg"), std::string(50 * 1000 * 1000, 'Q'));
  Encoding q;
  EXPECT_FALSE(DecideEncoding(path, t, "", &q, &error));
  EXPECT_LT(error.size(), 300u) << error.substr(0, 300);
  ASSERT_EQ(DBFClose(t), TV_OK);
}

// A table that names no code page is taken for UTF-8 when the text of its
// first records, a megabyte at most, holds multi-byte sequences and nothing
// else outside ASCII; with memo fields or without (two ways of reading),
// and with a character field past the record length (blanks).
TEST(ClientEncodingTest, TextOfNoNamedCodePageIsGuessedFromItsFirstMegabyte) {
  testutil::TempDir dir;
  struct Case {
    const char* what;
    bool memo;
    uint32_t records;    // of ASCII text, then one with `last`
    const char* last;
    const char* name;    // the code page decided
    const char* looked;  // the bytes looked at, as the decision says
  };
  const Case cases[] = {
      {"UTF-8 text", false, 2, "Lom\xc3\xa9", "UTF-8", "(30 bytes looked at)"},
      {"a cp1252 letter", false, 2, "Lom\xe9", "CP1252", nullptr},
      {"only ASCII", false, 2, "Lome", "CP1252", nullptr},
      {"UTF-8 just past the first megabyte", false, 104858, "Lom\xc3\xa9", "CP1252", nullptr},
      {"UTF-8 text, memo fields", true, 2, "Lom\xc3\xa9", "UTF-8", "(30 bytes looked at)"},
      {"UTF-8 in the first megabyte's last record", false, 104857, "Lom\xc3\xa9", "UTF-8", "(1048580 bytes looked at)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Path(std::string(c.memo ? "M" : "C") + std::to_string(c.records) + ".DBF");
    std::vector<FieldSpec> spec = {testutil::Spec("NAME", 'C', 10), testutil::Spec("QTY", 'N', 5)};
    if (c.memo) spec.push_back(testutil::Spec("NOTE", 'M'));
    DbfTable* t = nullptr;
    ASSERT_EQ(DBFCreate(&t, path.c_str(), uint32_t(spec.size()), spec.data()), TV_OK);
    for (uint32_t r = 0; r <= c.records; ++r) {
      uint32_t n = 0;
      ASSERT_EQ(DBFRECAppend(t, &n), TV_OK);
      ASSERT_EQ(DBFFLDNPutCharacter(t, 1, r == c.records ? c.last : "Paris"), TV_OK);
      ASSERT_EQ(DBFRECWrite(t, n), TV_OK);
    }
    ASSERT_EQ(DBFClose(t), TV_OK);
    ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
    Encoding e;
    std::string error;
    ASSERT_TRUE(DecideEncoding(path, t, "", &e, &error)) << error;
    EXPECT_EQ(e.name, c.name) << e.source;
    EXPECT_EQ(e.guessed, std::string(c.name) == "UTF-8");
    if (c.looked) {
      EXPECT_NE(e.source.find(c.looked), std::string::npos) << e.source;
    }
    // The handle is left on record 1.
    uint32_t at = 0;
    EXPECT_EQ(DBFRECNumber(t, &at), TV_OK);
    EXPECT_EQ(at, 1u);
    ASSERT_EQ(DBFClose(t), TV_OK);
  }
  // A field past the record length reads as blanks: looked at, never read
  // from the file.
  testutil::TableSpec short_records;
  short_records.fields = {{"A", 'C', 10}, {"WIDE", 'C', 250}};
  short_records.record_length = 11;
  for (const char* text : {"Paris     ", "Lom\xc3\xa9     "}) short_records.records.push_back(std::string(" ") + text);
  const std::string path = dir.Path("SHORT.DBF");
  testutil::WriteFile(path, testutil::TableBytes(short_records));
  DbfTable* t = nullptr;
  ASSERT_EQ(DBFOpen(&t, path.c_str()), TV_OK);
  Encoding e;
  std::string error;
  ASSERT_TRUE(DecideEncoding(path, t, "", &e, &error)) << error;
  EXPECT_EQ(e.name, "UTF-8") << e.source;
  EXPECT_NE(e.source.find("(520 bytes looked at)"), std::string::npos) << e.source;
  ASSERT_EQ(DBFClose(t), TV_OK);
}

// The calendar check and the day count at once give what the two give
// apart, for every year, month and day around the calendar's ends.
TEST(ClientRecordViewTest, CalendarDaysIsTheCalendarCheckAndTheDayCount) {
  namespace rv = talvoro::record_view;
  for (uint32_t year : {0u, 10000u, 4294967295u}) {
    int32_t days = 0;
    EXPECT_FALSE(rv::CalendarDays(year, 1, 1, &days)) << year;
  }
  for (uint32_t year = 1; year <= 9999; ++year) {
    for (uint32_t month = 0; month <= 13; ++month) {
      for (uint32_t day = 0; day <= 32; ++day) {
        int32_t days = 0;
        const bool calendar = rv::IsCalendarDate(year, month, day);
        ASSERT_EQ(rv::CalendarDays(year, month, day, &days), calendar) << year << "-" << month << "-" << day;
        if (calendar) {
          ASSERT_EQ(days, rv::DaysFromCivil(year, month, day)) << year << "-" << month << "-" << day;
        }
      }
    }
  }
}

// The digit check of eight bytes at once marks exactly the bytes that are
// not digits, each in its own byte: every byte value in every lane, among
// neighbours that are digits and among ones that are not (a carry from one
// lane into the next would show there).
TEST(ClientRecordViewTest, NotDigitBitsMarksEachByteThatIsNotADigitAndNoOther) {
  namespace rv = talvoro::record_view;
  constexpr uint64_t kZeros = 0x3030303030303030ull;
  for (const char neighbour : {'5', '0', '9', ' ', '/', ':', '\xFF', '\x7F', '\x80', '\0'}) {
    for (int lane = 0; lane < 8; ++lane) {
      for (int b = 0; b < 256; ++b) {
        char bytes[8];
        std::memset(bytes, neighbour, 8);
        bytes[lane] = char(b);
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        const uint64_t bits = rv::NotDigitBits(word ^ kZeros);
        for (int i = 0; i < 8; ++i) {
          const bool marked = (bits >> (8 * i) & 0xFF) != 0;
          ASSERT_EQ(marked, !rv::IsDigit(bytes[i])) << "byte " << b << " in lane " << lane << " beside "
                                                    << int(uint8_t(neighbour)) << ", lane " << i;
        }
      }
    }
  }
}
