/*
 * Tests the UTF-8 helpers against tables of cases: decoding a single rune, encoding runes,
 * trimming Unicode white space, ASCII-only case folding, counting and truncating code points, and
 * checking and repairing validity. Across the tables an invalid byte counts as a unit of its own,
 * so counting, truncation and replacement all step one byte at a time over bad input. Empty input
 * decodes to kRuneError with size 0. Valid text is kept byte for byte.
 */
#include "core/strings.h"

#include <string>

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

TEST(DecodeRuneTest, GoDecodingRules) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // Both a real U+FFFD and an error report kRuneError as the rune, so only the size tells them
  // apart: 3 for the encoded character, 1 for a rejected byte.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\u00e9x", U'\u00e9', 2},
      {"\u20ac", U'\u20ac', 3},
      {"\U0001f600", U'\U0001f600', 4},
      {"\U0010ffff", U'\U0010ffff', 4},
      {"\ufffd", kRuneError, 3},           // an encoded U+FFFD is valid
      {"\x80", kRuneError, 1},             // lone continuation
      {"\xc0\x80", kRuneError, 1},         // overlong
      {"\xc1\xbf", kRuneError, 1},         // overlong
      {"\xe0\x80\x80", kRuneError, 1},     // overlong
      {"\xf0\x80\x80\x80", kRuneError, 1}, // overlong
      {"\xed\xa0\x80", kRuneError, 1},     // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1},     // surrogate U+DFFF
      {"\xed\x9f\xbf", U'\ud7ff', 3},
      {"\xf4\x90\x80\x80", kRuneError, 1}, // U+110000
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},         // truncated
      {"\xe2\x82x", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

TEST(AppendRuneTest, EncodesAndReplacesInvalidValues) {
  // These values sit at the edges of the one-, two-, three- and four-byte forms, and decoding the
  // output must give back the same rune and consume every byte.
  for (char32_t r : {U'a', U'\u00e9', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, s.size());
  }
  std::string s;
  // A surrogate and a value above U+10FFFF cannot be encoded, so each appends the three-byte
  // U+FFFD instead of failing.
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\ufffd\ufffd");
}

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {"\u1680\u2000\u200a\u202f\u205f\u2029y", "y"},
      {"\u200bz\u200b", "\u200bz\u200b"},  // zero width space is not space
      {" \xff ", "\xff"},                   // invalid bytes are kept
      {"\xc2 ", "\xc2"},
      {" \x85", "\x85"},                    // lone byte, not U+0085
      {"x\u00a0", "x"},
  };
  // In the "\xc2 " case the space is not a continuation byte, so \xc2 stands alone as an invalid
  // byte that is kept, and only the space is trimmed. A lone \x85 is not the two-byte encoding of
  // U+0085, so it is not space.
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(EqualFoldTest, IgnoresOnlyASCIILetterCase) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Folding is byte by byte and touches only A-Z and a-z, so equal non-ASCII bytes such as \xff
  // still compare equal next to folded letters.
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"GZIP", "gzip", true},
      {"localhost:8080", "LOCALHOST:8080", true},
      {"gzip", "gzip ", false},       // lengths differ
      {"[", "{", false},              // 0x5B and 0x7B differ by 32 but are not letters
      {"@", "`", false},
      {"\u0416", "\u0436", false},  // Ж and ж: only ASCII letters fold
      {"a\xff", "A\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(CodePointsTest, CountAndTruncate) {
  struct Case {
    std::string in;
    size_t count;
    size_t n;
    std::string truncated;
  };
  const Case cases[] = {
      {"", 0, 3, ""},
      {"hello", 5, 3, "hel"},
      {"hello", 5, 0, ""},
      {"hello", 5, 9, "hello"},
      {"Привет", 6, 2, "Пр"},
      {"a😀b", 3, 2, "a😀"},
      {"a😀b", 3, 1, "a"},
      {"\xff\xfe" "a", 3, 2, "\xff\xfe"},
      {"\xe2\x82\xac\xe2\x82", 3, 2, "\xe2\x82\xac\xe2"},  // € then two stray bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodePointCount(c.in), c.count) << c.in;
    // Truncation keeps the first n units as CodePointCount counts them. "a😀b" at n=2 keeps the
    // four-byte emoji whole. In the last case, the stray \xe2 after € is one unit and is kept as a
    // single byte.
    EXPECT_EQ(TruncateCodePoints(c.in, c.n), c.truncated) << c.in;
  }
}

TEST(ValidUTF8Test, ValidityAndReplacementPerByte) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  };
  // The surrogate case shows replacement per byte: the three rejected bytes of \xed\xa0\x80 become
  // three U+FFFD before x. The NUL case is built with an explicit length so the string keeps its
  // zero byte, which is valid UTF-8.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"Привет 😀 \ufffd", true, "Привет 😀 \ufffd"},
      {"a\xff" "b", false, "a\ufffd" "b"},
      {"\xe2\x82", false, "\ufffd\ufffd"},
      {"\xc0\x80", false, "\ufffd\ufffd"},
      {"\xed\xa0\x80x", false, "\ufffd\ufffd\ufffdx"},
      {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << c.in;
    // Whatever the input, the repaired output must pass the validity check.
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace velmor::core
