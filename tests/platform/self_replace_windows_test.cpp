// Replacing the running program's file on Windows, where that file can be
// renamed but not deleted, starting a program with a command line that
// reads back as the arguments given, and the quoting that makes it.
#ifdef _WIN32  // built on Windows only (tests/CMakeLists.txt: WINDOWS_SOURCES)

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/self_replace.h"
#include "platform/wide.h"
#include "windows_temp_dir.h"

namespace velmor::platform {
namespace {

using testutil::WinListNames;
using testutil::WinReadAll;
using testutil::WinTempDir;
using testutil::WinWriteAll;

const std::string kOld = "old program\n";
const std::string kNew = "new program\n" + std::string(10000, 'n');

// Turns each byte that is not a letter or digit into '_', since test names allow only these.
std::string caseName(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// ---- Quoting -------------------------------------------------------------

struct QuoteCase {
  std::string name;
  std::string arg;
  std::string want;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.arg; }

// The command line's own parser reads the quoted argument back unchanged.
std::vector<std::string> parsedArguments(const std::string& line) {
  int argc = 0;
  // CommandLineToArgvW splits the line by the Windows rules and returns null on failure, leaving
  // the vector empty so the comparison fails. The array must be released with LocalFree.
  wchar_t** argv = CommandLineToArgvW(Widen(line).c_str(), &argc);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

class QuoteArgumentTable : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgumentTable, QuotesAndReadsBack) {
  const QuoteCase& c = GetParam();
  const std::string quoted = QuoteArgument(c.arg);
  EXPECT_EQ(quoted, c.want);
  // Read back at the end of a line and again between arguments, so the quoting must end cleanly
  // and not run into what follows.
  EXPECT_EQ(parsedArguments("prog.exe " + quoted),
            (std::vector<std::string>{"prog.exe", c.arg}));
  // And between other arguments.
  EXPECT_EQ(parsedArguments("prog.exe x " + quoted + " y"),
            (std::vector<std::string>{"prog.exe", "x", c.arg, "y"}));
}

// Quotes are added only for an empty argument or one with blanks. Backslashes are doubled only
// before a quote or the closing quote. In "backslashes before a quote", a, two backslashes, a
// quote and b become a quoted string with five backslashes, two doubled plus one escaping the
// quote. Without quotes, a trailing backslash stays single.
INSTANTIATE_TEST_SUITE_P(
    Arguments, QuoteArgumentTable,
    ::testing::Values(
        QuoteCase{"plain", "--flag=value", "--flag=value"},
        QuoteCase{"empty", "", "\"\""},
        QuoteCase{"space", "two words", "\"two words\""},
        QuoteCase{"tab", "a\tb", "\"a\tb\""},
        QuoteCase{"newline", "a\nb", "\"a\nb\""},
        QuoteCase{"quotes", "say \"hi\"", "\"say \\\"hi\\\"\""},
        QuoteCase{"lone quote", "\"", "\"\\\"\""},
        QuoteCase{"backslashes without quotes stay", "C:\\dir\\file", "C:\\dir\\file"},
        QuoteCase{"trailing backslash without blanks", "C:\\dir\\", "C:\\dir\\"},
        QuoteCase{"trailing backslash in quotes doubled", "C:\\my dir\\",
                  "\"C:\\my dir\\\\\""},
        QuoteCase{"backslashes before a quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        QuoteCase{"backslashes inside stay", "a\\\\b c", "\"a\\\\b c\""},
        QuoteCase{"share path with space", "\\\\host\\share\\my file",
                  "\"\\\\host\\share\\my file\""},
        QuoteCase{"cyrillic", "Мои документы", "\"Мои документы\""},
        QuoteCase{"cyrillic without blanks", "отчёт.txt", "отчёт.txt"}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) { return caseName(info.param.name); });

TEST(CommandLineWindows, ProgramAndArgumentsReadBack) {
  const std::vector<std::string> args = {"", "a b", "c\\\"d", "e\\", "f g\\"};
  // The program path has a space, so it is quoted too. The empty argument and the trailing
  // backslashes must still read back one for one.
  const std::string line = CommandLine("C:\\Program Files\\Velmor\\velmor.exe", args);
  std::vector<std::string> want = {"C:\\Program Files\\Velmor\\velmor.exe"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(parsedArguments(line), want);
}

// ---- ReplaceExecutable ---------------------------------------------------

class ReplaceWindows : public ::testing::Test {
 protected:
  void SetUp() override { WinWriteAll(target_, kOld); }
  WinTempDir dir_;
  std::string target_ = dir_ / "velmor.exe";
};

TEST_F(ReplaceWindows, NewFileTakesThePlace) {
  auto st = ReplaceExecutable(target_, kNew);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(WinReadAll(target_), kNew);
  EXPECT_EQ(WinListNames(dir_.path()), std::vector<std::string>{"velmor.exe"});
}

TEST_F(ReplaceWindows, ReadOnlyAttributeCarriesOver) {
  ASSERT_TRUE(SetFileAttributesW(Widen(target_).c_str(), FILE_ATTRIBUTE_READONLY));
  auto st = ReplaceExecutable(target_, kNew);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(WinReadAll(target_), kNew);
  // The new file takes the old file's read-only attribute.
  EXPECT_TRUE(GetFileAttributesW(Widen(target_).c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(WinListNames(dir_.path()), std::vector<std::string>{"velmor.exe"});
}

// A .old copy left by an earlier replace is removed, not kept beside the new one.
TEST_F(ReplaceWindows, CopyLeftByAnEarlierReplaceGoes) {
  WinWriteAll(target_ + ".old", "older program");
  ASSERT_TRUE(ReplaceExecutable(target_, kNew));
  EXPECT_EQ(WinReadAll(target_), kNew);
  EXPECT_EQ(WinListNames(dir_.path()), std::vector<std::string>{"velmor.exe"});
}

TEST_F(ReplaceWindows, RemoveReplacedExecutableAtTheNextStart) {
  // Succeeds when there is nothing to remove.
  EXPECT_TRUE(RemoveReplacedExecutable(target_));  // nothing to remove
  WinWriteAll(target_ + ".old", "older program");
  WinWriteAll(target_ + ".old-12345678", "an older one still");
  // Names the replace never uses stay.
  for (const char* name : {"other.old", "velmor.exe.older", "velmor.exe.old-x", "velmor.exe.old-"}) {
    WinWriteAll(dir_ / name, "someone else's");
  }
  ASSERT_TRUE(RemoveReplacedExecutable(target_));
  EXPECT_EQ(WinListNames(dir_.path()),
            (std::vector<std::string>{"other.old", "velmor.exe", "velmor.exe.old-",
                                      "velmor.exe.old-x", "velmor.exe.older"}));
  // The target itself is never touched.
  EXPECT_EQ(WinReadAll(target_), kOld);
}

TEST_F(ReplaceWindows, OldCopyStillRunningTakesNothingAway) {
  // The program an earlier replace moved aside still runs (its file is
  // held open): this replace keeps its own old file under a second name.
  WinWriteAll(target_ + ".old", "older program");
  // Holding .old open stands in for the earlier program still running from it.
  HANDLE running = CreateFileW(Widen(target_ + ".old").c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  auto st = ReplaceExecutable(target_, kNew);
  // Fails while the .old copy is held open, without removing anything else.
  EXPECT_FALSE(RemoveReplacedExecutable(target_));  // still held
  CloseHandle(running);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(WinReadAll(target_), kNew);
  // The held copy is untouched, so this replace put its own old file under another name.
  EXPECT_EQ(WinReadAll(target_ + ".old"), "older program");
  ASSERT_TRUE(RemoveReplacedExecutable(target_));
  EXPECT_EQ(WinListNames(dir_.path()), std::vector<std::string>{"velmor.exe"});
}

TEST_F(ReplaceWindows, RunningProgramIsMovedAsideAndRemovedLater) {
  // A copy of this test program, mapped as an image the way a running
  // program's file is: it can be renamed, not deleted or written.
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().Message();
  ASSERT_TRUE(CopyFileW(Widen(*self).c_str(), Widen(target_).c_str(), FALSE));
  const std::string image = WinReadAll(target_);
  // DONT_RESOLVE_DLL_REFERENCES maps the file as an image without running its code, which holds
  // the file the way a running program's image does.
  HMODULE running = LoadLibraryExW(Widen(target_).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(running, nullptr) << GetLastError();

  auto st = ReplaceExecutable(target_, kNew);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(WinReadAll(target_), kNew);
  // The mapped image still has its bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(running), 2), "MZ");
  for (const std::string& name : WinListNames(dir_.path())) {
    EXPECT_TRUE(name == "velmor.exe" || name == "velmor.exe.old") << name;
  }
  // The moved-aside copy may already be gone; if it is still there, it must hold the original
  // bytes.
  if (testutil::WinExists(target_ + ".old")) {
    EXPECT_EQ(WinReadAll(target_ + ".old"), image);
  }

  FreeLibrary(running);
  // Once the mapping is freed, the aside copy can be removed.
  ASSERT_TRUE(RemoveReplacedExecutable(target_));
  EXPECT_EQ(WinListNames(dir_.path()), std::vector<std::string>{"velmor.exe"});
}

// Each step failing: the old file is back in its place and nothing else is
// left in the folder.
class ReplaceStepFailsWindows : public ReplaceWindows,
                                public ::testing::WithParamInterface<ReplaceStep> {};

TEST_P(ReplaceStepFailsWindows, OldFileStaysWhole) {
  const ReplaceStep failing = GetParam();
  std::vector<ReplaceStep> seen;
  auto st = ReplaceExecutable(target_, kNew, [&](ReplaceStep step) -> core::Status {
    seen.push_back(step);
    if (step == failing) return core::Fail("injected failure");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "injected failure");
  EXPECT_FALSE(st.error().Is(ErrRollbackFailed));
  EXPECT_EQ(seen.back(), failing);
  // Steps are called one each, in order, up to the failing one. This count holds only if the
  // enumerators run from zero in that order; a failing kRename, for example, gives 3.
  EXPECT_EQ(seen.size(), static_cast<size_t>(failing) + 1);
  EXPECT_EQ(WinReadAll(target_), kOld);
  EXPECT_EQ(WinListNames(dir_.path()), std::vector<std::string>{"velmor.exe"});
}

INSTANTIATE_TEST_SUITE_P(Steps, ReplaceStepFailsWindows,
                         ::testing::Values(ReplaceStep::kWrite, ReplaceStep::kBackup,
                                           ReplaceStep::kRename, ReplaceStep::kSyncDir),
                         [](const ::testing::TestParamInfo<ReplaceStep>& info) {
                           switch (info.param) {
                             case ReplaceStep::kWrite: return "Write";
                             case ReplaceStep::kBackup: return "Backup";
                             case ReplaceStep::kRename: return "Rename";
                             case ReplaceStep::kSyncDir: return "SyncDir";
                           }
                           return "Unknown";
                         });

TEST_F(ReplaceWindows, LostBackupIsReportedAsAFailedRollback) {
  auto st = ReplaceExecutable(target_, kNew, [&](ReplaceStep step) -> core::Status {
    if (step != ReplaceStep::kSyncDir) return {};
    // On Windows the kept old file is target plus ".old".
    DeleteFileW(Widen(target_ + ".old").c_str());
    return core::Fail("injected failure");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRollbackFailed));
  EXPECT_TRUE(st.error().Message().starts_with("rename ")) << st.error().Message();
  EXPECT_EQ(WinReadAll(target_), kNew);
}

TEST_F(ReplaceWindows, NameTakenWhileTheOldFileIsAsideFailsTheRollback) {
  // Something else takes the target's name while the old file is aside: a
  // folder, which the new file cannot replace.
  auto st = ReplaceExecutable(target_, kNew, [&](ReplaceStep step) -> core::Status {
    // A folder now holds the target's name while the old file is aside. The new file cannot be
    // renamed onto it, and the old file cannot be put back either.
    if (step == ReplaceStep::kRename) CreateDirectoryW(Widen(target_).c_str(), nullptr);
    return {};
  });
  ASSERT_FALSE(st);
  // Putting the old file back fails the same way: the folder has the name.
  EXPECT_TRUE(st.error().Is(ErrRollbackFailed)) << st.error().Message();
  // The old bytes are not lost; they stay under the .old name.
  EXPECT_EQ(WinReadAll(target_ + ".old"), kOld);
}

TEST_F(ReplaceWindows, MissingTarget) {
  auto st = ReplaceExecutable(dir_ / "none.exe", kNew);
  ASSERT_FALSE(st);
  // A missing target fails as not-exist and leaves no temporary file.
  EXPECT_TRUE(core::IsNotExist(st.error()));
  EXPECT_EQ(WinListNames(dir_.path()), std::vector<std::string>{"velmor.exe"});
}

// ---- This process, and starting a program --------------------------------

TEST(ExecutableWindows, PathAndArgumentsOfThisProcess) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(exe->ends_with("\\test_platform.exe")) << *exe;
  EXPECT_EQ(WinReadAll(*exe).substr(0, 2), "MZ");
  EXPECT_TRUE(CheckExecutable(*exe));
  const std::vector<std::string> args = ProcessArguments();
  const auto argv = ::testing::internal::GetArgvs();
  EXPECT_EQ(args, std::vector<std::string>(argv.begin() + 1, argv.end()));

  WinTempDir dir;
  WinWriteAll(dir / "plain.exe", "not a program");
  // plain.exe has the right extension but no program in it, so the extension alone is not enough.
  for (const std::string& path : {dir / "missing.exe", dir.path(), dir / "plain.exe"}) {
    EXPECT_FALSE(CheckExecutable(path)) << path;
  }
}

// Names the child's output file. The child test skips itself unless this variable is set.
constexpr const char* kArgsOut = "VELMOR_TEST_ARGS_OUT";

// Run only as the child StartProgramWindows starts: writes what it was
// given, then its arguments, to the file named in the environment.
TEST(StartProgramChild, WritesItsArguments) {
  const char* out = std::getenv(kArgsOut);
  if (out == nullptr) GTEST_SKIP() << "runs only when started by StartProgramWindows";
  wchar_t cwd[MAX_PATH + 1];
  GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  std::string text = Narrow(cwd);
  for (const std::string& arg : ProcessArguments()) text += "\n" + arg;
  // Written under a .part name and then moved into place, so the parent, which waits for the final
  // name, never reads a half-written file.
  const std::string part = std::string(out) + ".part";
  WinWriteAll(part, text);
  MoveFileExW(Widen(part).c_str(), Widen(out).c_str(), MOVEFILE_REPLACE_EXISTING);
}

TEST(StartProgramWindows, ArgumentsArriveWhole) {
  WinTempDir dir;
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  const std::string out = dir / "args.txt";
  // Set in this process so the child inherits it; it is reset right after the start, so later
  // tests here do not see it.
  ASSERT_EQ(_putenv_s(kArgsOut, out.c_str()), 0);
  // The first two flags make the child run only the child test. The rest test the quoting: blanks,
  // an empty argument, a quote, trailing backslashes and non-ASCII text.
  const std::vector<std::string> args = {"--gtest_filter=StartProgramChild.*", "--gtest_brief=1",
                                         "two words", "", "quote\"inside", "trail\\",
                                         "C:\\my dir\\", "Привет, мир"};
  auto st = StartProgram(*exe, args, dir.path());
  _putenv_s(kArgsOut, "");
  ASSERT_TRUE(st) << st.error().Message();
  // The child writes its answer once; wait for it (bounded).
  for (int i = 0; i < 600 && !testutil::WinExists(out); ++i) Sleep(50);
  ASSERT_TRUE(testutil::WinExists(out)) << "the child never answered";
  std::vector<std::string> got;
  std::string text = WinReadAll(out);
  size_t start = 0;
  // Splits on newlines. The first line is the child's working folder and each later line is one
  // argument, so the empty argument gives an empty line.
  for (;;) {
    const size_t nl = text.find('\n', start);
    got.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), dir.path());  // started in the folder given
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);

  // A missing program fails with a message starting "fork/exec ".
  auto missing = StartProgram(dir / "none.exe", {}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("fork/exec ")) << missing.error().Message();
}

}  // namespace
}  // namespace velmor::platform

#endif  // _WIN32
