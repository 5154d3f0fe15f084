// The Windows form of process.h: commands through the shell (a stand-in
// powershell.exe built with the tests, found first on PATH), their output
// read from the OEM code page, exit codes, and the job that ends a command
// with everything it started.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/process_internal.h"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

// The first call, with no buffer, only measures the UTF-16 length and the second fills a string of
// exactly that size; empty input returns first because a zero-length conversion is reported by the
// API as a failure.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Same two-call pattern as Widen, measuring the UTF-8 length first and then filling the buffer.
std::string Narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The folder of the stand-in shell, beside this test's executable.
std::string StandInDir() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  // The executable's name is cut after its last separator, so "C:\b\tests.exe" becomes "C:\b\" and
  // the folder macro is then appended directly.
  path.resize(path.find_last_of(L"\\/") + 1);
  return Narrow(path) + VELMOR_TEST_STANDIN_DIR;
}

// Both paths are made full first, so relative parts and separators do not matter, and
// CompareStringOrdinal with TRUE ignores case.
bool SamePath(const std::string& a, const std::string& b) {
  wchar_t fa[MAX_PATH], fb[MAX_PATH];
  GetFullPathNameW(Widen(a).c_str(), MAX_PATH, fa, nullptr);
  GetFullPathNameW(Widen(b).c_str(), MAX_PATH, fb, nullptr);
  return CompareStringOrdinal(fa, -1, fb, -1, TRUE) == CSTR_EQUAL;
}

// PATH with the stand-in's folder first, for one test; the output code
// page back at the system's after it.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept for TearDown; nullopt means PATH was not set at all.
    old_path_ = LookupEnv("PATH");
    // With PATH unset, value_or("") leaves the test folder followed by a bare ';'.
    const std::string path = StandInDir() + ";" + old_path_.value_or("");
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", Widen(path).c_str()));
    // The commands must reach the stand-in, never a powershell that would
    // print nothing and pass for anything.
    auto shell = LookPath(ShellCommand("")[0]);
    ASSERT_TRUE(shell.has_value());
    ASSERT_TRUE(SamePath(*shell, StandInDir() + "\\powershell.exe")) << *shell;
  }
  void TearDown() override {
    // 0 brings back the system's code page, so a case that reads output as 866 or 932 does not
    // affect the tests that follow.
    detail::SetOutputCodePageForTesting(0);
    if (old_path_) {
      SetEnvironmentVariableW(L"PATH", Widen(*old_path_).c_str());
    } else {
      // A null value removes PATH, matching a PATH that was absent before SetUp.
      SetEnvironmentVariableW(L"PATH", nullptr);
    }
  }

  struct Run {
    std::string out, err;
    ExitStatus status;
  };
  // Runs one command to its end, as the exec tool does.
  static Run RunCommand(const std::string& command) {
    SpawnOptions options;
    options.argv = ShellCommand(command);
    auto child = Spawn(options);
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return {};
    Run run;
    // Both pipes are read to their end before the wait starts, so the command's output is complete
    // by the time WaitEndingGroup returns.
    std::tie(run.out, run.err) = DrainBoth(child->StdoutFd(), child->StderrFd());
    auto st = child->WaitEndingGroup(5s);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) run.status = *st;
    return run;
  }

 private:
  std::optional<std::string> old_path_;
};

struct OutputCase {
  std::string name;
  std::string command;
  unsigned code_page;  // output read in this code page; 0: the system's
  std::string out;
  std::string err;
};

class ShellOutputTest : public ShellTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(ShellOutputTest, GivesTheCommandsOutputInUTF8) {
  const OutputCase& c = GetParam();
  // Set before Spawn so the command's output is decoded with this code page.
  detail::SetOutputCodePageForTesting(c.code_page);
  Run run = RunCommand(c.command);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.status.signal, 0);
}

// The quote and backslash cases check that the command text reaches the shell unchanged; in the
// 932 cases a lead byte written before a 50 ms pause must still join its trail byte, while a lead
// byte left at the very end becomes U+FFFD (EF BF BD in UTF-8); in the UTF-16 case the shell
// prints its argument as UTF-16 units in hex.
INSTANTIATE_TEST_SUITE_P(
    Commands, ShellOutputTest,
    ::testing::Values(
        OutputCase{"Plain", "say hello", 0, "hello", ""},
        OutputCase{"Quotes", "say He said \"hi\" and \"\"", 0, "He said \"hi\" and \"\"", ""},
        OutputCase{"BackslashesBeforeQuoteAndEnd", "say C:\\dir\\\" x\\\\", 0,
                   "C:\\dir\\\" x\\\\", ""},
        OutputCase{"SpacesAndTabs", "say two  spaces\tand a tab ", 0, "two  spaces\tand a tab ",
                   ""},
        OutputCase{"ErrorOutputApart", "say out; warn err; say more", 0, "outmore", "err"},
        OutputCase{"CyrillicFrom866", "hex 8fe0a8a2a5e2 2c20 aca8e0", 866, "Привет, мир", ""},
        OutputCase{"CyrillicFrom1251", "hex cff0e8e2e5f2", 1251, "Привет", ""},
        OutputCase{"DoubleByteCutBetweenWrites", "hex 41 93; sleep 50; hex fa 96 7b", 932,
                   "A日本", ""},
        OutputCase{"CutCharacterAtTheEnd", "hex 41 93", 932, "A\xEF\xBF\xBD", ""},
        OutputCase{"CommandLineInUTF16", "wide Привет ё", 0,
                   "041f 0440 0438 0432 0435 0442 0020 0451", ""},
        OutputCase{"Nothing", "sleep 1", 0, "", ""}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

struct ExitCase {
  std::string name;
  std::string command;
  int code;
  std::string text;
};

class ShellExitTest : public ShellTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ShellExitTest, GivesTheExitCode) {
  const ExitCase& c = GetParam();
  Run run = RunCommand(c.command);
  // "done" is printed before each exit, so the output must survive every exit code.
  EXPECT_EQ(run.out, "done");
  EXPECT_EQ(run.status.code, c.code);
  EXPECT_EQ(run.status.signal, 0);
  EXPECT_EQ(ExitText(run.status), c.text);
}

// 3221225477 is above INT_MAX, so static_cast<int> of 0xC0000005u gives a negative code, while
// ExitText must still write it as the unsigned 3221225477.
INSTANTIATE_TEST_SUITE_P(
    Codes, ShellExitTest,
    ::testing::Values(ExitCase{"Zero", "say done", 0, "exit status 0"},
                      ExitCase{"One", "say done; exit 1", 1, "exit status 1"},
                      ExitCase{"TwoHundredFiftyFive", "say done; exit 255", 255,
                               "exit status 255"},
                      ExitCase{"KilledCodeOfItsOwn", "say done; exit 137", 137,
                               "exit status 137"},
                      ExitCase{"AccessViolationStatus", "say done; exit 3221225477",
                               static_cast<int>(0xC0000005u), "exit status 3221225477"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// How a command that started a grandchild is ended.
enum class Ending {
  kKillOnTimeOut,     // the sync run's time-out: KillProcessGroup while the output is read
  kKillInBackground,  // a background session ended: KillProcessGroups while ReadStreams reads
  kLeaderExits,       // the command exits; WaitEndingGroup ends what it left
};

struct TreeCase {
  std::string name;
  std::string command;
  Ending ending;
};

class ProcessTreeTest : public ShellTest, public ::testing::WithParamInterface<TreeCase> {
 protected:
  // Runs before ShellTest::TearDown, so a grandchild the test failed to end is killed while the
  // PATH is still the test's.
  void TearDown() override {
    // A grandchild the test failed to see ended goes now.
    if (grandchild_ != nullptr) {
      TerminateProcess(grandchild_, 1);
      CloseHandle(grandchild_);
    }
    ShellTest::TearDown();
  }
  // Stays null until the grandchild's pid has been read, so TearDown touches only a process this
  // test opened.
  HANDLE grandchild_ = nullptr;
};

TEST_P(ProcessTreeTest, NoGrandchildOutlivesTheCommand) {
  const TreeCase& c = GetParam();
  SpawnOptions options;
  options.argv = ShellCommand(c.command);
  auto spawned = Spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().Message();
  auto child = std::make_shared<ChildProcess>(std::move(*spawned));

  // The line that names the grandchild.
  std::string head;
  char buf[256];
  // Reads until the first full line, which names the grandchild as "grandchild <pid>".
  while (head.find('\n') == std::string::npos) {
    auto n = ReadFd(child->StdoutFd(), buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    // A read of zero bytes means the output has ended.
    ASSERT_GT(*n, 0u) << "the output ended before the grandchild was named: " << head;
    head.append(buf, *n);
  }
  ASSERT_TRUE(head.starts_with("grandchild ")) << head;
  // Bytes that arrived in the same read after the newline are kept here, because the leader-exits
  // case checks them against "leaving".
  std::string rest = head.substr(head.find('\n') + 1);  // what came with the line
  // substr(11) skips the 11 characters of "grandchild ", and stoul stops at the newline after the
  // digits.
  const DWORD grandchild_pid = std::stoul(head.substr(11));
  // SYNCHRONIZE allows the waits below, the query right allows GetExitCodeProcess, and the
  // terminate right lets TearDown kill it.
  grandchild_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                            FALSE, grandchild_pid);
  ASSERT_NE(grandchild_, nullptr) << "grandchild " << grandchild_pid << " not found";
  // A zero time-out only polls: WAIT_TIMEOUT means the process is still running.
  ASSERT_EQ(WaitForSingleObject(grandchild_, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the grandchild should still be running here";

  std::optional<ExitStatus> status;
  switch (c.ending) {
    case Ending::kKillOnTimeOut: {
      // This waker is never notified, so the drain in the thread ends only because the kill ends
      // every process that holds the pipes.
      Waker stop;
      std::thread waiter([&] {
        rest += DrainBoth(child->StdoutFd(), child->StderrFd(), &stop).first;
        if (auto st = child->WaitEndingGroup(5s)) status = *st;
      });
      KillProcessGroup(child->Pid(), 5s);
      waiter.join();
      break;
    }
    case Ending::kKillInBackground: {
      std::thread reader([&] {
        // Output arrives in chunks of at most 4096 bytes; stream 0 is standard output, and error
        // output and the end callback are ignored.
        ReadStreams(child->StdoutFd(), child->StderrFd(), 4096,
                    [&](int stream, std::string_view bytes) {
                      if (stream == 0) rest.append(bytes);
                    },
                    [](int) {});
        if (auto st = child->WaitEndingGroup(5s)) status = *st;
      });
      KillProcessGroups({child->Pid()}, 5s);
      reader.join();
      break;
    }
    case Ending::kLeaderExits: {
      // No kill here: the command ends by itself, and WaitEndingGroup then has to end the
      // grandchild it left behind.
      rest += DrainBoth(child->StdoutFd(), child->StderrFd()).first;
      if (auto st = child->WaitEndingGroup(5s)) status = *st;
      break;
    }
  }
  ASSERT_TRUE(status.has_value());
  if (c.ending == Ending::kLeaderExits) {
    // 4 comes from the command's own "exit 4", and "leaving" is everything it wrote after the
    // grandchild line.
    EXPECT_EQ(status->code, 4);
    EXPECT_EQ(rest, "leaving");
  } else {
    // A killed command reports code -1, which ExitText writes as "signal: killed".
    EXPECT_EQ(status->code, -1);
    EXPECT_EQ(ExitText(*status), "signal: killed");
  }
  // Ended with its job (whose processes get 137), not by its own end a
  // minute later.
  EXPECT_EQ(WaitForSingleObject(grandchild_, 0), static_cast<DWORD>(WAIT_OBJECT_0))
      << "grandchild " << grandchild_pid << " survived";
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(grandchild_, &code));
  EXPECT_EQ(code, 137u);
  // The command is forgotten once waited for: a later kill reaches nothing.
  KillProcessGroup(child->Pid(), 0ms);
  EXPECT_FALSE(child->Wait());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ProcessTreeTest,
    ::testing::Values(TreeCase{"KilledOnTimeOut", "grandchild; sleep 60000", Ending::kKillOnTimeOut},
                      TreeCase{"KilledInBackground", "grandchild; sleep 60000",
                               Ending::kKillInBackground},
                      TreeCase{"LeaderExitsFirst", "grandchild-detached; say leaving; exit 4",
                               Ending::kLeaderExits}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// The exec tool's last resort when something keeps the output open: the
// waker ends the reading while the writer still runs.
TEST_F(ShellTest, WakerStopsTheReadingOfARunningCommand) {
  SpawnOptions options;
  options.argv = ShellCommand("say started; sleep 60000");
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().Message();
  Waker stop;
  std::string out;
  std::thread reader([&] { out = DrainBoth(child->StdoutFd(), child->StderrFd(), &stop).first; });
  // The stop may come before the command has printed anything, so the check at the end accepts any
  // prefix of "started", including the empty one.
  stop.Notify();
  reader.join();
  // The command was still running: its wait ends only with the kill.
  KillProcessGroup(child->Pid(), 5s);
  auto st = child->WaitEndingGroup(5s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ExitText(*st), "signal: killed");
  // What was read before the stop is whole text, at most what was said.
  EXPECT_TRUE(std::string("started").starts_with(out)) << out;
}

TEST_F(ShellTest, StandardInputReachesTheCommand) {
  SpawnOptions options;
  options.argv = ShellCommand("echo-stdin");
  options.stdin_pipe = true;
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(WriteFd(child->StdinFd(), "line one\nline two\n"));
  // Closing the pipe gives the command end of input; without it echo-stdin would keep waiting for
  // more.
  child->CloseStdin();
  auto [out, err] = DrainBoth(child->StdoutFd(), child->StderrFd());
  EXPECT_EQ(out, "line one\nline two\n");
  EXPECT_EQ(err, "");
  auto st = child->WaitEndingGroup(5s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->code, 0);
}

TEST_F(ShellTest, WithoutAnInputPipeTheCommandReadsNothing) {
  // Without stdin_pipe the command's input ends at once, so echo-stdin returns at once and the
  // command goes on to "say end".
  Run run = RunCommand("echo-stdin; say end");
  EXPECT_EQ(run.out, "end");
  EXPECT_EQ(run.status.code, 0);
}

TEST_F(ShellTest, WritingToAnEndedCommandFails) {
  SpawnOptions options;
  options.argv = ShellCommand("exit 0");
  options.stdin_pipe = true;
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().Message();
  // The command has already ended before the write, so no reader is left on its input pipe and the
  // write must fail with "write: broken pipe".
  auto st = child->WaitEndingGroup(5s);
  ASSERT_TRUE(st);
  auto written = WriteFd(child->StdinFd(), "too late");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "write: broken pipe");
}

TEST_F(ShellTest, RunsInTheGivenFolder) {
  wchar_t temp[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, temp);
  std::wstring dir(temp, n);
  while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  SpawnOptions options;
  options.argv = ShellCommand("cwd");
  options.dir = Narrow(dir);
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().Message();
  auto [out, err] = DrainBoth(child->StdoutFd(), child->StderrFd());
  ASSERT_TRUE(child->WaitEndingGroup(5s));
  std::string expected;
  char unit[8];
  // "cwd" prints each UTF-16 unit of the folder as four hex digits separated by spaces, so the
  // expected text is built the same way, for example L"C:" becomes "0043 003a".
  for (wchar_t c : dir) {
    if (!expected.empty()) expected += ' ';
    std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
    expected += unit;
  }
  EXPECT_EQ(out, expected);
}

TEST_F(ShellTest, CommandsSeeThePersonsEnvironmentNotTheProgramsOwn) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMOR_TEST_PERSONS", L"да"));
  // Set as the program's own variable, which commands must not see: the expected output gives the
  // hex units of the first variable and "unset" for this one.
  SetOwnVariable("VELMOR_TEST_PROGRAMS", "ours", true);
  Run run = RunCommand("env VELMOR_TEST_PERSONS; say |; env VELMOR_TEST_PROGRAMS");
  // Removed straight after the run so later tests do not inherit it.
  SetEnvironmentVariableW(L"VELMOR_TEST_PERSONS", nullptr);
  EXPECT_EQ(run.out, "0434 0430|unset");
}

struct StartFailureCase {
  std::string name;
  std::vector<std::string> argv;
  std::string dir;
  std::string message;
};

class StartFailureTest : public ShellTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, NamesTheProgram) {
  const StartFailureCase& c = GetParam();
  SpawnOptions options;
  options.argv = c.argv;
  options.dir = c.dir;
  auto child = Spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Message(), c.message);
  // Both a program missing from PATH and a folder that does not exist must count as not-exist
  // errors, and the message names the program, not the folder.
  EXPECT_TRUE(core::IsNotExist(child.error()));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"ProgramNotOnPath", {"velmor-no-such-program", "x"}, "",
                         "fork/exec velmor-no-such-program: no such file or directory"},
        StartFailureCase{"FolderMissing", {"powershell", "-NoProfile", "-NonInteractive",
                                           "-Command", "say x"},
                         "C:\\velmor-no-such-folder", "fork/exec powershell: no such file or directory"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return info.param.name; });

TEST(PtyTest, RefusedWithTheToolsText) {
  // Spawn with pty set must fail with ErrCreatePTY and the text in kPtyUnsupported.
  EXPECT_FALSE(PtyAvailable());
  SpawnOptions options;
  options.argv = ShellCommand("say x");
  options.pty = true;
  auto child = Spawn(options);
  ASSERT_FALSE(child);
  EXPECT_TRUE(core::Is(child.error(), ErrCreatePTY));
  EXPECT_EQ(child.error().Message(), kPtyUnsupported);
}

TEST(ProcessTest, UnknownProcessIsNotWaitedFor) {
  // A default ChildProcess stands for no started process, so Wait must fail.
  ChildProcess none;
  auto st = none.Wait();
  ASSERT_FALSE(st);
  KillProcessGroups({-1, 0, 1}, 0ms);  // nothing started here: nothing to end
}

}  // namespace
}  // namespace velmor::platform
