/*
 * Checks the logger's entry layout, level names, field order, value formatting, colour choice and
 * fatal exit. The fixture tests send output to a temporary file from CapturedOutput and read it
 * back, either whole or split into lines. SetUp and TearDown clear any forced colour, and TearDown
 * restores the default output. A line reads: time, three-letter level, component, source file and
 * line, ">", message, then fields sorted by name. The tests without a fixture call
 * formatFieldValue and PackageOf directly, each with a table of inputs and wanted outputs.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/captured_output.h"

namespace velmor::log {
namespace {

using testing::CapturedOutput;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nullopt removes any forced colour, so the output decides. The temporary file is not a
    // terminal, so lines come out plain.
    SetColorForTesting(std::nullopt);
    SetOutputForTesting(out_.file());
  }
  void TearDown() override {
    // Puts back the default output before out_ closes its file in the destructor.
    SetOutputForTesting(nullptr);
    SetColorForTesting(std::nullopt);
  }

  // Splits on newlines. The final newline adds no empty last line, two newlines in a row give an
  // empty line, and empty output gives no lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = out_.Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  CapturedOutput out_;
};

TEST_F(LoggerTest, DebugEntriesAreDropped) {
  // Debug is dropped both through DebugCF and through logMessage, so nothing at all is written.
  DebugCF("agent", "not shown", {{"k", 1}});
  logMessage(Level::kDebug, "agent", "not shown either");
  EXPECT_EQ(out_.Text(), "");

  InfoCF("agent", "shown");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("> shown"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, LineShowsTimeLevelComponentCallSiteMessageAndQuotedError) {
  // The call on the next line is the call site the entry must name, so a moved call changes the
  // expected number.
  const int line = __LINE__ + 1;
  WarnCF("agent", "LLM call failed", {{"error", core::Error::New("Status: 400")}});

  const std::string text = out_.Text();
  std::smatch m;
  // regex_match over the whole text proves there is exactly one line. The error text contains a
  // blank, so it is quoted.
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"(\d\d:\d\d:\d\d WRN agent log/logger_test\.cpp:(\d+) > )"
                 R"(LLM call failed error="Status: 400"\n)")))
      << text;
  EXPECT_EQ(m[1].str(), std::to_string(line));
}

TEST_F(LoggerTest, LevelsHaveShortNames) {
  const std::pair<Level, std::string> cases[] = {
      {Level::kInfo, "INF"}, {Level::kWarn, "WRN"}, {Level::kError, "ERR"}};
  for (const auto& [level, name] : cases) logMessage(level, "http", "m");
  ErrorCF("http", "m");

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    // The time "HH:MM:SS " takes 9 characters. For example, in "12:00:00 INF http log/…",
    // characters 9 to 17 are "INF http ".
    EXPECT_EQ(lines[i].substr(9, 9), cases[i].second + " http ") << lines[i];
  }
  EXPECT_EQ(lines[3].substr(9, 9), "ERR http ") << lines[3];
}

TEST_F(LoggerTest, EmptyComponentShowsCallerPackage) {
  // An empty component is replaced by the package of the calling file: log/logger_test.cpp gives
  // "log".
  InfoCF("", "hello");
  const std::string text = out_.Text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d\d:\d\d:\d\d INF log log/logger_test\.cpp:\d+ > hello\n)")))
      << text;
}

TEST_F(LoggerTest, FieldsAreSortedByNameAndComponentIsNotRepeated) {
  // A field named "component" is dropped rather than overriding "chat", and the remaining fields
  // are written as alpha, mid, zeta.
  InfoCF("chat", "turn done",
         {{"zeta", 1}, {"alpha", true}, {"component", "other"}, {"mid", 2.5}});
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string suffix = "> turn done alpha=true mid=2.5 zeta=1";
  ASSERT_GE(lines[0].size(), suffix.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix) << lines[0];
  EXPECT_EQ(lines[0].find("other"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" INF chat "), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, MultiLineValueStartsOnNewLine) {
  // A value with a line break starts on its own line right after "=", so its first line is not
  // shifted by the prefix.
  InfoCF("tool", "output", {{"stdout", "line one\nline two"}});
  const std::string text = out_.Text();
  const std::string want = "> output stdout=\nline one\nline two\n";
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
}

TEST_F(LoggerTest, NoColourWhenOutputIsNotTerminal) {
  InfoCF("agent", "plain");
  const std::string text = out_.Text();
  // The temporary file is not a terminal, so no escape byte appears.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST_F(LoggerTest, ComponentIsYellowWhenColourIsOn) {
  // Forcing colour wraps only the component in ESC[33m and ESC[0m. The second entry shows that a
  // component filled in from the package is coloured too.
  SetColorForTesting(true);
  InfoCF("agent", "coloured", {{"k", "v"}});
  InfoCF("", "package coloured");

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("\\d\\d:\\d\\d:\\d\\d INF \x1b\\[33magent\x1b\\[0m "
                           "log/logger_test\\.cpp:\\d+ > coloured k=v")))
      << lines[0];
  EXPECT_NE(lines[1].find(" INF \x1b[33mlog\x1b[0m log/"), std::string::npos) << lines[1];
}

TEST_F(LoggerTest, DefaultOutputIsStandardOutput) {
  // nullptr restores standard output. CaptureStdout sends it to a file, which is why this line has
  // no colour.
  SetOutputForTesting(nullptr);
  ::testing::internal::CaptureStdout();
  InfoCF("http", "to stdout");
  const std::string text = ::testing::internal::GetCapturedStdout();
  // Standard output is a file here, so no colour either.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d\d:\d\d:\d\d INF http log/logger_test\.cpp:\d+ > to stdout\n)")))
      << text;
}

// A pseudo-terminal as output: the logger finds out by itself that colours
// are wanted.
TEST_F(LoggerTest, ColourTurnsOnForTerminalOutput) {
  // A pseudo-terminal pair: the logger writes to the slave end through a FILE, and the test reads
  // the master end.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::FILE* terminal = ::fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);

  SetOutputForTesting(terminal);
  InfoCF("agent", "on a terminal");
  // Switches back before reading, so nothing else is written to the terminal while it is drained
  // and closed.
  SetOutputForTesting(out_.file());

  std::string got;
  // Reads until a newline has arrived, since the line may come in pieces. Each wait is capped at 5
  // seconds, so a logger that never writes fails the test instead of hanging.
  while (got.find('\n') == std::string::npos) {
    pollfd pfd{master, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "no output on the terminal: " << got;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  std::fclose(terminal);
  ::close(master);
  EXPECT_NE(got.find(" INF \x1b[33magent\x1b[0m log/logger_test.cpp:"), std::string::npos)
      << got;
}

TEST_F(LoggerTest, ConcurrentEntriesAreWholeLines) {
  // 4 threads × 200 entries gives 800 lines. The jthreads join when the inner block ends, before
  // the output is read.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Longer than a stdio buffer, so one entry cannot be a single buffered write.
  const std::string pad(6000, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &pad] {
        for (int i = 0; i < kPerThread; ++i) {
          InfoCF("worker", "tick", {{"thread", t}, {"n", i}, {"pad", pad}});
        }
      });
    }
  }

  // Fields appear in name order, n, pad, thread, whichever order the call listed them in.
  const std::regex shape(R"(\d\d:\d\d:\d\d INF worker log/logger_test\.cpp:\d+ > tick )"
                         R"(n=(\d+) pad=x{6000} thread=(\d+))");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : Lines()) {
    std::smatch m;
    // Stops at the first torn or merged line and prints only its first 200 characters, since each
    // line holds a 6000-character pad.
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
    // Keys are (thread, n). A duplicate entry makes emplace return false, and the count of 800
    // below shows none was lost.
    EXPECT_TRUE(seen.emplace(std::stoi(m[2].str()), std::stoi(m[1].str())).second);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(LoggerDeathTest, FatalWritesTheEntryAndExitsWithStatusOne) {
  // The threadsafe style runs each death statement in a freshly started copy of the test program,
  // which matters after the threaded test above.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetOutputForTesting(stderr);
        FatalCF("update", "cannot continue", {{"code", 7}});
      },
      ::testing::ExitedWithCode(1),
      "FTL update log/logger_test\\.cpp:[0-9]+ > cannot continue code=7");
  EXPECT_EXIT(
      {
        SetOutputForTesting(stderr);
        logMessage(Level::kFatal, "", "through logMessage");
      },
      ::testing::ExitedWithCode(1), "FTL log log/logger_test\\.cpp:[0-9]+ > through logMessage");
}

// ---- Value formatting ---------------------------------------------------------

struct FieldCase {
  // Label printed when a case fails.
  const char* what;
  Field field;
  std::string want;
};

TEST(FormatFieldValueTest, FieldKinds) {
  const core::Error refused = core::Error::New("connection refused");
  // Text is quoted only when it contains a blank. Inside quotes, quote characters and tabs are
  // escaped. Text with a line break starts on a new line. Text starting with { or [ stays
  // unquoted. Doubles switch to exponent form at 1e6 and at 0.00001, but not at 100000.
  // Field::Json strings are decoded first.
  const FieldCase cases[] = {
      {"true", true, "true"},
      {"false", false, "false"},
      {"int", 42, "42"},
      {"negative int64", std::int64_t{-9000000000}, "-9000000000"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"double", 2.5, "2.5"},
      {"double tenth", 0.1, "0.1"},
      {"double whole", 3.0, "3"},
      {"double million", 1e6, "1e+06"},
      {"double small", 0.00001, "1e-05"},
      {"double large mantissa", 123456789.0, "1.23456789e+08"},
      {"double below million", 100000.0, "100000"},
      {"plain text", "ok", "ok"},
      {"empty text", "", ""},
      {"text with blank", "Status: 400", "\"Status: 400\""},
      {"text with quote and blank", "say \"hi\" now", R"("say \"hi\" now")"},
      {"text with tab and blank", "a\tb c", R"("a\tb c")"},
      {"text with quote, no blank", "\"hello\"", "\"hello\""},
      {"text with backslash", "C:\\x", "C:\\x"},
      {"non-ASCII with blank", "Привет мир", "\"Привет мир\""},
      {"non-ASCII without blank", "Привет", "Привет"},
      {"multi-line text", "a\nb c", "\na\nb c"},
      {"JSON object text with blanks", "{\"a\": 1, \"b\": \"x y\"}",
       "{\"a\": 1, \"b\": \"x y\"}"},
      {"list text with blanks", "[a b]", "[a b]"},
      {"error", core::Error::Prefix("send request: ", refused),
       "\"send request: connection refused\""},
      {"error without blank", core::Error::New("EOF"), "EOF"},
      {"JSON string", Field::Json("\"a b\""), "\"a b\""},
      {"JSON string without blank", Field::Json("\"abc\""), "abc"},
      {"JSON string with escaped line break", Field::Json(R"("one\ntwo")"), "\none\ntwo"},
      {"JSON object", Field::Json(R"({"k":"v"})"), R"({"k":"v"})"},
      {"JSON list with blanks", Field::Json("[1, 2]"), "[1, 2]"},
      {"JSON number", Field::Json("12.5"), "12.5"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(formatFieldValue(c.field), c.want) << c.what;
  }
}

TEST(FormatFieldValueTest, TextAsItReachesTheWriter) {
  // A valid double-quoted, single-quoted or backtick literal is unquoted first and then laid out
  // like plain text. A single-quoted literal must hold one character, and the backtick form drops
  // carriage returns. Invalid literals are kept whole, so one with a blank is quoted again with
  // its quotes and backslashes escaped. Inside quotes, control bytes and the invalid byte 0xff are
  // written as escapes.
  const std::pair<std::string, std::string> cases[] = {
      // Quoted literals are unquoted first.
      {R"("abc")", "abc"},
      {R"("a b")", R"("a b")"},
      {R"("line\nbreak")", "\nline\nbreak"},
      {R"("\u00e9t\u00e9")", "été"},
      {R"("\x41\101")", "AA"},
      {"`raw text`", R"("raw text")"},
      {"'x'", "x"},
      {R"('\'')", "'"},
      {"`carriage\rreturn`", "carriagereturn"},
      {R"("")", ""},
      // Not valid literals: taken as they are.
      {R"("unterminated)", R"("unterminated)"},
      {R"("bad \q escape")", R"("\"bad \\q escape\"")"},
      {R"("inner " quote")", R"("\"inner \" quote\"")"},
      {"'ab'", "'ab'"},
      {"\"a\nb\"", "\n\"a\nb\""},
      // Layout of unquoted text.
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"[a b]", "[a b]"},
      {"{a b", "\"{a b\""},
      {"a b]", "\"a b]\""},
      {"no-blank", "no-blank"},
      {"tab\there x", R"("tab\there x")"},
      {"bell\a x", R"("bell\a x")"},
      {"nul\x01 x", R"("nul\x01 x")"},
      {"bad\xff utf8", R"("bad\xff utf8")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(formatFieldValue(std::string_view(in)), want) << in;
  }
}

TEST(PackageOfTest, LastFolderOfTheSourceFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"/work/main/src/agent/loop.cpp", "agent"},
      {"src/tools/exec.cpp", "tools"},
      {"C:\\velmor\\src\\server\\router.cpp", "server"},
      {"src\\mixed/net\\client.cpp", "net"},
      {"src/a/../b/x.cpp", "b"},
      {"src/webtools/./fetch.cpp", "webtools"},
      {"main.cpp", "<main>"},
      {"./main.cpp", "<main>"},
      {"", "<unknown>"},
      {"/main.cpp", "<unknown>"},
  };
  for (const auto& [file, want] : cases) {
    EXPECT_EQ(PackageOf(file), want) << file;
  }
}

}  // namespace
}  // namespace velmor::log
