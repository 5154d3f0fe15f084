/*
 * Table-driven tests of ParseFlags over full argument vectors whose first element is the program
 * name. Accepted forms must give kRun with the expected headless and port values. Error forms must
 * give kError with an exact message. Any help flag must give kHelp with usage text that names the
 * program from the first argument.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace velmor::app {
namespace {

using Outcome = FlagsResult::Outcome;

// The port rows show the number syntax that is accepted: "0x1F90" is hex for 8080, a leading zero
// reads "017" as octal 15, and "1_000" drops its underscore separator to give 1000.
TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
    std::int64_t port;
  } cases[] = {
      {{"velmor"}, false, 0},
      {{"velmor", "-headless"}, true, 0},
      {{"velmor", "--headless"}, true, 0},
      {{"velmor", "-headless=true"}, true, 0},
      {{"velmor", "-headless=false"}, false, 0},
      {{"velmor", "-headless=1"}, true, 0},
      {{"velmor", "-port", "8080"}, false, 8080},
      {{"velmor", "--port=0"}, false, 0},
      {{"velmor", "-port=0x1F90"}, false, 8080},
      {{"velmor", "-port", "1_000"}, false, 1000},
      {{"velmor", "-port", "017"}, false, 15},
      {{"velmor", "-port", "-1"}, false, -1},
      {{"velmor", "-headless", "-port", "9"}, true, 9},
      // A boolean takes its value only in the "=" form: "false" is the first
      // positional argument, which ends parsing.
      {{"velmor", "-headless", "false", "-port", "9"}, true, 0},
      {{"velmor", "extra", "-headless"}, false, 0},
      {{"velmor", "--", "-headless"}, false, 0},
      {{"velmor", "-", "-headless"}, false, 0},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The trace labels each failure with the space-joined arguments, so the failing table row can
    // be found.
    SCOPED_TRACE(joined);
    FlagsResult r = ParseFlags(c.args);
    // Asserting the outcome first stops this row before its flag values are read from a result
    // that did not run.
    ASSERT_EQ(r.outcome, Outcome::kRun) << r.message;
    EXPECT_EQ(r.flags.headless, c.headless);
    EXPECT_EQ(r.flags.port, c.port);
  }
}

// Each row pins the whole message text, including the quoted value and the reason after the colon.
TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"velmor", "-nope"}, "flag provided but not defined: -nope"},
      {{"velmor", "-port"}, "flag needs an argument: -port"},
      {{"velmor", "-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"velmor", "-port=1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"velmor", "-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"velmor", "-port=0o"}, "invalid value \"0o\" for flag -port: parse error"},
      {{"velmor", "-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"velmor", "-headless=yes"}, "invalid boolean value \"yes\" for -headless: parse error"},
      {{"velmor", "---port"}, "bad flag syntax: ---port"},
      {{"velmor", "-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    FlagsResult r = ParseFlags(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Flags, HelpAndUsage) {
  for (const char* help : {"-h", "--help", "-help"}) {
    // The help flag comes after a valid "-port 1" and before the undefined "-nope", so help must
    // win over that later error.
    FlagsResult r = ParseFlags({"/opt/velmor", "-port", "1", help, "-nope"});
    EXPECT_EQ(r.outcome, Outcome::kHelp) << help;
    EXPECT_EQ(r.usage,
              "Usage of /opt/velmor:\n"
              "  -headless\n"
              "    \trun only the local HTTP server (for development/CI)\n"
              "  -port int\n"
              "    \tlisten port on 127.0.0.1 (0 = random)\n");
  }
}

}  // namespace
}  // namespace velmor::app
