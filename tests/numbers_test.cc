// The number text conversions, against the C library where it is the
// reference, over many values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/numbers.h"
#include "common/record_view.h"

namespace {

std::string Printf(const char* fmt, double v) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

TEST(NumbersTest, SixDecimalsMatchTheCLibrary) {
  std::mt19937_64 rng(42);
  std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, 0.0000005, 0.0000015, 0.0000025, -0.0000005,
                                1e-300, 5e-324, 123456.1234565, 9007199254740993.0, 9.2e18, 1e19,
                                1e300, -46775.07, 0.125, 3.0000005, HUGE_VAL, -HUGE_VAL};
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isnan(v)) continue;
    values.push_back(v);
    values.push_back(double(int64_t(rng() % 2000000000) - 1000000000) / 1000.0);
    values.push_back(std::ldexp(double(rng() % 1000000), -int(rng() % 60)));
  }
  for (double v : values) {
    std::string ours;
    talvoro::FormatSixDecimals(v, &ours);
    ASSERT_EQ(ours, Printf("%.6f", v)) << v;
  }
}

TEST(NumbersTest, FixedRoundsExactTiesAwayFromZeroAndEverythingElseToNearest) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    double v = double(int64_t(rng() % 20000000) - 10000000) / 1000.0 * (rng() % 2 ? 1 : 0.001);
    unsigned d = unsigned(rng() % 6);
    std::string ours;
    ASSERT_TRUE(talvoro::FormatFixed(v, d, &ours));
    // Reference: exact digits of the value, then half away from zero.
    std::string exact = Printf("%.1100f", std::fabs(v));
    size_t dot = exact.find('.');
    bool up = exact[dot + 1 + d] >= '5';
    std::string digits = exact.substr(0, dot) + exact.substr(dot + 1, d);
    if (up) {
      int k = int(digits.size()) - 1;
      while (k >= 0 && digits[size_t(k)] == '9') digits[size_t(k--)] = '0';
      if (k < 0) digits.insert(digits.begin(), '1');
      else ++digits[size_t(k)];
    }
    size_t int_len = digits.size() - d;
    std::string ref = (v < 0 ? "-" : "") + digits.substr(0, int_len) + (d ? "." + digits.substr(int_len) : "");
    // strip leading zeros of the integer part except the last
    size_t start = v < 0 ? 1 : 0;
    while (ref.size() > start + 1 && ref[start] == '0' && ref[start + 1] != '.') ref.erase(start, 1);
    ASSERT_EQ(ours, ref) << v << " with " << d;
  }
}

}  // namespace

// The quick field text is the general one whenever it answers: random bit
// patterns, ties, cents, negative zero and values near the limits.
TEST(NumbersTest, QuickFieldTextIsTheGeneralOne) {
  std::mt19937_64 rng(99);
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 0.125, -0.125, 2.5, 0.005, -0.005, 1.005, 0.045,
                                1e-300, -1e-300, 5e-324, 9007199254740993.0, 9.2e18, -9.2e18, 9.3e18, 1e19,
                                -46775.07, 99999.995, 1234567.5, HUGE_VAL, -HUGE_VAL, NAN};
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    values.push_back(double(int64_t(rng() % 2000000000) - 1000000000) / 1000.0);
    values.push_back(std::ldexp(double(int64_t(rng() % 2000000) - 1000000), -int(rng() % 40)));
  }
  for (double v : values) {
    for (unsigned d : {0u, 1u, 2u, 3u, 6u, 15u, 18u, 19u}) {
      char quick[48];
      const size_t n = talvoro::FormatNumericField(v, d, quick);
      std::string general;
      const bool ok = d ? talvoro::FormatDecimalField(v, 0, d, &general) : talvoro::FormatIntegerField(v, 0, &general);
      if (n == 0) {
        // Left to the general text: only what the quick one cannot do.
        EXPECT_TRUE(!std::isfinite(v) || std::fabs(v) >= 9.2e18 || d > 18) << v << " " << d;
        continue;
      }
      ASSERT_TRUE(ok) << v;
      ASSERT_EQ(std::string(quick, n), general) << v << " with " << d << " decimals";
      // Written straight into a field: the same text right-aligned, or the
      // field untouched when it is one byte too narrow.
      for (unsigned width : {unsigned(n), unsigned(n) - 1, unsigned(n) + 3}) {
        char field[64];
        std::memset(field, '#', sizeof field);
        const int put = talvoro::PutNumericField(v, d, field, width);
        if (put < 0) {  // left to the general forms: never an everyday value
          ASSERT_FALSE(std::fabs(v) < 1e9 && d <= 6) << v;
          continue;
        }
        if (width < n) {
          ASSERT_EQ(put, 0) << v;
          ASSERT_EQ(std::string(field, width), std::string(width, '#')) << v;
        } else {
          ASSERT_EQ(put, 1) << v;
          ASSERT_EQ(std::string(field, width), std::string(width - n, ' ') + general) << v << " in " << width;
        }
      }
    }
  }
}

// Six decimals straight from a number's text are those of the value the
// text is read as, on plain texts and stray ones alike.
TEST(NumbersTest, SixDecimalsFromTheTextAreThoseOfItsValue) {
  std::mt19937_64 rng(5);
  const char alphabet[] = "0123456789 .-+e";
  const char* canned[] = {"-0", "-0.00", "000.50", "0", "999999999.999999", "1000000000.5", "  -12.5  ", "5.",
                          ".5", "-", "1.1234567", "0000000000001.25", "12 3"};
  size_t quick = 0;
  for (int i = 0; i < 300000; ++i) {
    std::string text;
    if (i < int(sizeof canned / sizeof canned[0])) {
      text = canned[i];
    } else {
      const size_t n = 1 + rng() % 14;
      for (size_t k = 0; k < n; ++k) {
        text += rng() % 4 ? char('0' + rng() % 10) : alphabet[rng() % (sizeof alphabet - 1)];
      }
    }
    char out[32];
    const size_t len = talvoro::record_view::SixDecimals(text.data(), uint32_t(text.size()), out);
    if (len == 0) continue;
    ++quick;
    double v = 0;
    ASSERT_TRUE(talvoro::ParseNumber(text.data(), text.size(), &v)) << text;
    char want[420];
    talvoro::FormatSixDecimals(v, want);
    ASSERT_EQ(std::string(out, len), want) << '"' << text << '"';
    ASSERT_EQ(out[len], '\0');
  }
  EXPECT_GT(quick, 20000u);
}

// A plainly written number is read as " %lf" reads it, to the last bit.
TEST(NumbersTest, PlainNumbersReadAsTheGeneralReaderReadsThem) {
  std::mt19937_64 rng(11);
  const char alphabet[] = "0123456789 .-";
  size_t plain = 0, padded = 0;
  for (int i = 0; i < 300000; ++i) {
    std::string text;
    const size_t n = 1 + rng() % 20;
    // Half the texts lead with blanks, as block numbers and numbers do.
    const size_t blanks = rng() % 2 ? rng() % (n + 1) : 0;
    for (size_t k = 0; k < n; ++k) {
      text += k < blanks ? ' ' : rng() % 4 ? char('0' + rng() % 10) : alphabet[rng() % (sizeof alphabet - 1)];
    }
    double quick = 0, general = 0;
    uint64_t whole = 0;
    if (talvoro::record_view::PaddedShortNumber(text.data(), uint32_t(text.size()), &whole)) {
      ++padded;
      ASSERT_TRUE(talvoro::ParseNumber(text.data(), text.size(), &general)) << text;
      ASSERT_EQ(double(whole), general) << '"' << text << '"';
    }
    if (!talvoro::record_view::PlainNumber(text.data(), uint32_t(text.size()), &quick)) continue;
    ++plain;
    ASSERT_TRUE(talvoro::ParseNumber(text.data(), text.size(), &general)) << text;
    ASSERT_EQ(std::memcmp(&quick, &general, sizeof quick), 0) << '"' << text << "\" " << quick << " " << general;
  }
  EXPECT_GT(plain, 20000u);
  EXPECT_GT(padded, 5000u);
  // What the quick reader leaves to the general one.
  uint64_t v = 0;
  for (const char* text : {"        ", "12345678", "       -5", "5        ", "   1 2   ", "  +12345", "    1.5 ", "1234567"}) {
    EXPECT_FALSE(talvoro::record_view::PaddedShortNumber(text, uint32_t(std::strlen(text)), &v)) << text;
  }
  EXPECT_TRUE(talvoro::record_view::PaddedShortNumber("   0000000", 10, &v));
  EXPECT_EQ(v, 0u);
}
