/*
 * Checks the plain logger's line format by pointing its output at a captured stream through
 * SetPlainOutputForTesting, calling PlainLog and matching the text. Each line must be a local
 * "YYYY/MM/DD HH:MM:SS " stamp followed by the text, with a newline added only when the text lacks
 * one. A death test checks that PlainFatal writes the same form to standard error and exits with
 * status one. The fixture clears the redirect in TearDown.
 */
#include "log/plain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <utility>

#include "testutil/captured_output.h"

namespace velmor::log {
namespace {

using testing::CapturedOutput;

// Builds the stamp in the same form the logger writes, from the current local time. localtime_s
// and localtime_r take their arguments in opposite order, hence the platform branch; both fill a
// caller-owned tm rather than shared static storage.
std::string LocalStampNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  // 32 bytes holds the 19-character stamp plus its terminator. The zero-padded fixed-width fields
  // are what let two stamps compare correctly as plain strings.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

class PlainLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPlainOutputForTesting(out_.file()); }
  void TearDown() override { SetPlainOutputForTesting(nullptr); }
  CapturedOutput out_;
};

TEST_F(PlainLogTest, LineIsLocalDateAndTimeThenText) {
  // Stamps taken just before and just after the call bracket the logged stamp, so the check holds
  // even when the second changes during the call.
  const std::string before = LocalStampNow();
  PlainLog("velmor backend listening on http://127.0.0.1:4321/");
  const std::string after = LocalStampNow();

  const std::string text = out_.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) )"
                 R"(velmor backend listening on http://127\.0\.0\.1:4321/\n)")))
      << text;
  // The stamp is the local time of the call (this form sorts as text).
  EXPECT_LE(before, m[1].str());
  EXPECT_LE(m[1].str(), after);
}

TEST_F(PlainLogTest, LineBreakAddedOnlyWhenMissing) {
  const std::pair<std::string, std::string> cases[] = {
      {"startup: open config: permission denied", "startup: open config: permission denied\n"},
      {"already ends\n", "already ends\n"},
      {"two\nlines", "two\nlines\n"},
      {"", "\n"},
  };
  for (const auto& [in, want] : cases) {
    // Each case gets its own capture, overriding the fixture's redirect. The fixture's TearDown
    // still clears the redirect after the loop.
    CapturedOutput out;
    SetPlainOutputForTesting(out.file());
    PlainLog(in);
    const std::string text = out.Text();
    // The stamp plus its space is 20 characters (19 + 1), so substr(20) is exactly the logged
    // text. The size check keeps substr(20) from throwing on a short line.
    ASSERT_GE(text.size(), 20u) << in;
    EXPECT_TRUE(std::regex_match(text.substr(0, 20),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << text;
    EXPECT_EQ(text.substr(20), want) << in;
  }
}

TEST(PlainLogDeathTest, FatalWritesToStandardErrorAndExitsWithStatusOne) {
  // The "threadsafe" style runs the child by re-executing the test binary instead of forking the
  // running process. The anchored pattern allows nothing else on standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PlainFatal("listen: listen tcp 127.0.0.1:80: bind: address already in use"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "listen: listen tcp 127\\.0\\.0\\.1:80: bind: address already in use\n$");
}

}  // namespace
}  // namespace velmor::log
