/*
 * Checks the text-formatting helpers against the output of Go's standard library: Quote, IsPrint,
 * FormatDuration, FormatList and FormatFloat. Each test is table-driven and compares exact
 * strings.
 */
#include "core/gofmt.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, MatchesGoStrconvQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"\"Fran & Freddie's Diner\t\u263a\"",
       R"("\"Fran & Freddie's Diner\t☺\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string("\x00\x04\x1f", 3), R"("\x00\x04\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},              // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},              // truncated sequence
      {"\u00ff\u0100", "\"\u00ff\u0100\""},
      {"Привет, мир", "\"Привет, мир\""},
      {"日本語", "\"日本語\""},
      {"😀", "\"😀\""},
      {"e\u0301", "\"e\u0301\""},                 // combining mark
      {"\ufffd", "\"\ufffd\""},                   // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},                  // C1 control
      {"\u00a0", R"("\u00a0")"},                  // no-break space
      {"\u00ad", R"("\u00ad")"},                  // soft hyphen
      {"\u200b\u200d", R"("\u200b\u200d")"},      // zero width space, joiner
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},                  // private use
      {"\ufdd0\uffff", R"("\ufdd0\uffff")"},      // noncharacters
      {"\U0001fffe", R"("\U0001fffe")"},
      {"\U000e0001", R"("\U000e0001")"},          // language tag
      {"\U0010ffff", R"("\U0010ffff")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) {
    // On failure the raw input bytes are printed, since the escaped form is what is under test.
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(IsPrintTest, AsciiAndSelectedRanges) {
  // Across ASCII, only 0x20 through 0x7e count as printable; DEL and the control codes do not.
  for (char32_t r = 0; r < 0x80; ++r) {
    EXPECT_EQ(IsPrint(r), r >= 0x20 && r <= 0x7e) << static_cast<uint32_t>(r);
  }
  EXPECT_TRUE(IsPrint(U'\u00e9'));
  EXPECT_TRUE(IsPrint(U'\u20ac'));
  EXPECT_TRUE(IsPrint(U'\ufe0f'));       // variation selector (a mark)
  EXPECT_TRUE(IsPrint(U'\U000e0100'));  // variation selector supplement
  EXPECT_TRUE(IsPrint(U'\U00020000'));  // CJK extension B
  // A surrogate and the first value past U+10FFFF are never printable.
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x110000));
  EXPECT_FALSE(IsPrint(U'\U000f0000'));
}

struct DurationCase {
  std::chrono::nanoseconds d;
  std::string want;
};

TEST(FormatDurationTest, MatchesGoDurationString) {
  // Per the table, below 1µs the value prints in ns, below 1s as fractional µs or ms, and from a
  // minute up as h, m and s with zero units kept, as in "2h0m0s".
  const DurationCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {60s, "1m0s"},
      {5min, "5m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(FormatListTest, BracketsAndBlanks) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // Elements are joined by single spaces, so an empty last element leaves a space before the
  // bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

struct FloatCase {
  double f;
  std::string want;
};

TEST(FormatFloatTest, MatchesGoPercentV) {
  // Per the table, the shortest round-trip digits are used. Scientific form with an at least
  // two-digit exponent appears when the decimal exponent is below -4 or at least 6: 999999 stays
  // plain, 1e6 gives "1e+06" and 0.00001 gives "1e-05". Infinities carry a sign and NaN prints as
  // "NaN".
  const FloatCase cases[] = {
      {1, "1"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {-2.5, "-2.5"},
      {100, "100"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {12345.678, "12345.678"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f), c.want);
  }
}

}  // namespace
}  // namespace velmor::core
