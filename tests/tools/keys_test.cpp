/*
 * Checks how key names become the bytes a terminal expects, and how the cursor-key mode is read
 * from terminal output. Each table case gives a token, a mode and either the wanted bytes or the
 * exact error text. A sequence stops at its first bad token. Mode detection follows the last mode
 * switch seen within one chunk of output.
 */
#include "tools/keys.h"

#include <gtest/gtest.h>

namespace velmor::tools {
namespace {

TEST(KeysTest, EncodeTokens) {
  struct Case {
    std::string token;
    PtyKeyMode mode;
    std::string want;   // bytes
    std::string error;  // or the error
  };
  // The two modes differ only for cursor and home keys here: "up" gives ESC [A in normal mode and
  // ESC O A in application mode. "end" and the page keys keep their tilde form in both modes, and
  // a shifted arrow ("s-up") keeps the normal form even in application mode.
  const auto N = PtyKeyMode::kNormal;
  const auto A = PtyKeyMode::kApplication;
  std::vector<Case> cases = {
      {"enter", N, "\r", ""},
      {" Return ", N, "\r", ""},
      {"tab", N, "\t", ""},
      {"esc", N, "\x1b", ""},
      {"space", N, " ", ""},
      {"bspace", N, "\x7f", ""},
      {"ctrl-c", N, "\x03", ""},
      {"C-D", N, "\x04", ""},
      {"ctrl-z", N, "\x1a", ""},
      {"ctrl-cx", N, "\x03", ""},
      {"ctrl-1", N, "", "invalid ctrl key: ctrl-1"},
      {"c-", N, "", "invalid ctrl key: c-"},
      {"alt-x", N, "\x1bx", ""},
      {"M-.", N, "\x1b.", ""},
      {"alt-enter", N, "", "invalid alt key: alt-enter"},
      {"shift-tab", N, "\t", ""},
      {"s-up", A, "\x1b[A", ""},
      {"s-a", N, "", "unknown key with shift: a"},
      {"up", N, "\x1b[A", ""},
      {"up", A, "\x1bOA", ""},
      {"home", A, "\x1bOH", ""},
      {"end", N, "\x1b[4~", ""},
      {"pgdn", N, "\x1b[6~", ""},
      {"pagedown", A, "\x1b[6~", ""},
      {"f1", N, "\x1bOP", ""},
      {"F12", N, "\x1b[24~", ""},
      {"btab", N, "\x1b[Z", ""},
      {"", N, "", ""},
      {"hello", N, "", "unknown key: hello (use write action for text input)"},
  };
  for (const auto& c : cases) {
    auto got = encodeKeyToken(c.token, c.mode);
    // An empty error field marks a case that must succeed; the empty token succeeds and yields no
    // bytes.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.token << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.token;
    } else {
      ASSERT_FALSE(got) << c.token;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The bytes of each token are joined in order: "\r" then "\t".
  EXPECT_EQ(encodeKeySequence({"enter", "tab"}, N).value(), "\r\t");
  // "bogus" fails first, so the later "ctrl-1" error is never reported.
  EXPECT_EQ(encodeKeySequence({"enter", "bogus", "ctrl-1"}, N).error().Message(),
            "unknown key: bogus (use write action for text input)");
}

TEST(KeysTest, DetectKeyMode) {
  EXPECT_EQ(detectPtyKeyMode("plain text"), std::nullopt);
  EXPECT_EQ(detectPtyKeyMode("a\x1b[?1hb"), PtyKeyMode::kApplication);
  // Both switches are in one chunk, so the later one decides the mode.
  EXPECT_EQ(detectPtyKeyMode("\x1b[?1h then \x1b[?1l"), PtyKeyMode::kNormal);
  EXPECT_EQ(detectPtyKeyMode("\x1b[?1l then \x1b[?1h"), PtyKeyMode::kApplication);
  EXPECT_EQ(detectPtyKeyMode("\x1b[?1l"), PtyKeyMode::kNormal);
  // A sequence cut between two chunks is not recognised.
  EXPECT_EQ(detectPtyKeyMode("\x1b[?1"), std::nullopt);
}

}  // namespace
}  // namespace velmor::tools
