// The file-system primitives on Windows: "\" paths with drives and shares,
// UTF-8 names, Windows errors read as errno, atomic replacing.
#ifdef _WIN32  // built on Windows only (tests/CMakeLists.txt: WINDOWS_SOURCES)

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/wide.h"
#include "windows_temp_dir.h"

namespace velmor::platform {
namespace {

using testutil::WinExists;
using testutil::WinListNames;
using testutil::WinReadAll;
using testutil::WinTempDir;
using testutil::WinWriteAll;

// A cleaning case: a description for the test name, the input path, and its expected cleaned form.
struct PathCase {
  std::string name;
  std::string in;
  std::string want;
};

// Failures print the input path rather than the bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.in; }

// Turns a description into a valid gtest name by replacing each byte that is not a letter or digit
// with "_".
std::string caseName(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

class CleanPathWindows : public ::testing::TestWithParam<PathCase> {};

TEST_P(CleanPathWindows, LexicalCleaning) { EXPECT_EQ(CleanPath(GetParam().in), GetParam().want); }

// Either slash is accepted on input, and backslashes are written out. A drive root or a share
// stops dot-dot from climbing above it. "C:" with no separator is relative to that drive's current
// folder, so dot-dots that climb past its start are kept after the drive ("C:..\\b"), and a bare
// "C:" becomes "C:.".
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathWindows,
    ::testing::Values(PathCase{"empty", "", "."},
                      PathCase{"trailing separator", "a/b/", "a\\b"},
                      PathCase{"doubled separators", "a//b\\\\c", "a\\b\\c"},
                      PathCase{"dots", "./a/./b", "a\\b"},
                      PathCase{"dot-dot", "a\\..\\b", "b"},
                      PathCase{"leading dot-dot kept", "../a", "..\\a"},
                      PathCase{"dot-dot above the root dropped", "/../a", "\\a"},
                      PathCase{"drive root", "C:\\", "C:\\"},
                      PathCase{"drive root with slash", "c:/", "c:\\"},
                      PathCase{"drive path", "C:/x/../y/", "C:\\y"},
                      PathCase{"dot-dot above a drive root", "C:\\..\\..\\x", "C:\\x"},
                      PathCase{"bare drive", "C:", "C:."},
                      PathCase{"drive-relative", "C:a\\..\\..\\b", "C:..\\b"},
                      PathCase{"share", "\\\\host\\share\\a\\..\\b", "\\\\host\\share\\b"},
                      PathCase{"share with slashes", "//host/share/x", "\\\\host\\share\\x"},
                      PathCase{"cyrillic", "папка/./файл.txt", "папка\\файл.txt"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return caseName(info.param.name); });

// DirName and BaseName split at the last separator. The root of a drive or a share keeps its
// trailing separator in the folder part, a path ending in a separator has an empty base, and "C:f"
// splits into "C:." and "f".
TEST(PathPartsWindows, DirBaseAndJoin) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"C:\\a\\b.txt", "C:\\a", "b.txt"}, {"C:/a/b.txt", "C:\\a", "b.txt"},
      {"C:\\b.txt", "C:\\", "b.txt"},     {"b.txt", ".", "b.txt"},
      {"a\\b\\", "a\\b", ""},             {"\\\\host\\share\\f", "\\\\host\\share\\", "f"},
      {"C:f", "C:.", "f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
  // JoinPath writes backslashes whichever slash its input used, and two empty sides give an empty
  // string, not ".".
  EXPECT_EQ(JoinPath("C:\\Users\\u", ".velmor"), "C:\\Users\\u\\.velmor");
  EXPECT_EQ(JoinPath("C:/Users/u/", "x"), "C:\\Users\\u\\x");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(FsWindows, ReadFileErrorsCarryTheSystemCause) {
  WinTempDir dir;
  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": no such file or directory");
  // A missing parent folder counts as not-exist too, not just a missing final name.
  auto below_missing = ReadFile(dir / "none\\x");
  ASSERT_FALSE(below_missing);
  EXPECT_TRUE(core::IsNotExist(below_missing.error()));

  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(core::IsNotExist(folder.error()));
  // Opening a folder is reported with errno EISDIR, which keeps it apart from the not-exist case.
  EXPECT_EQ(folder.error().Errno(), EISDIR) << folder.error().Message();
}

TEST(FsWindows, Utf8NamesReachTheSystemAsUtf16) {
  WinTempDir dir;
  const std::string name = dir / "отчёт за 2026 год.txt";
  auto file = CreateExclusive(name, 0600);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write("данные"));
  ASSERT_TRUE(file->Close());
  // The expected wide name is spelled with code-point escapes, independent of the UTF-8 conversion
  // under test, so a match shows the name reached the system as the same UTF-16 text.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(
      Widen(dir.path()) + L"\\\x043e\x0442\x0447\x0451\x0442 \x0437\x0430 2026 \x0433\x043e\x0434.txt")));
  auto data = ReadFile(name);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, "данные");
  // Listing converts names back to UTF-8, so the round trip gives the same bytes.
  EXPECT_EQ(WinListNames(dir.path()), std::vector<std::string>{"отчёт за 2026 год.txt"});
}

TEST(FsWindows, MkdirAllRefusesAFileOnThePath) {
  WinTempDir dir;
  WinWriteAll(dir / "f", "x");
  auto st = MkdirAll(dir / "f\\sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR) << st.error().Message();
  // Mixed slashes and a trailing separator are accepted, and repeating the call on an existing
  // folder still succeeds.
  EXPECT_TRUE(MkdirAll(dir / "a/b\\c/", 0700));
  EXPECT_TRUE(MkdirAll(dir / "a/b\\c", 0700));  // already there
  EXPECT_TRUE(IsDir(dir / "a\\b\\c"));
  EXPECT_FALSE(IsDir(dir / "f"));
  // Exists is true for a plain file even though IsDir is false.
  EXPECT_TRUE(Exists(dir / "f"));
  EXPECT_FALSE(Exists(dir / "g"));
}

TEST(FsWindows, CreateExclusiveFailsOnAnExistingName) {
  WinTempDir dir;
  auto first = CreateExclusive(dir / "x", 0600);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Write("data"));
  ASSERT_TRUE(first->Sync());
  ASSERT_TRUE(first->Close());
  EXPECT_FALSE(first->IsOpen());
  // Once Close has run, IsOpen is false and a second Close reports failure.
  EXPECT_FALSE(first->Close());
  auto second = CreateExclusive(dir / "x", 0600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Errno(), EEXIST);
  EXPECT_EQ(WinReadAll(dir / "x"), "data");
}

// What the atomic writers do: a temporary file written, then renamed over
// the old one in one step while nothing else is left.
TEST(FsWindows, RenameReplacesAnExistingFile) {
  WinTempDir dir;
  WinWriteAll(dir / "config.json", "old");
  auto tmp = CreateExclusive(dir / ".tmp-1", 0600);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("new"));
  ASSERT_TRUE(tmp->Close());
  // The rename has to succeed even though config.json already exists. Afterwards only the target
  // is left, holding the new bytes.
  auto st = Rename(dir / ".tmp-1", dir / "config.json");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(WinReadAll(dir / "config.json"), "new");
  EXPECT_EQ(WinListNames(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(SyncDir(dir.path()));

  // A rename from a missing source fails as not-exist, with a message that starts with the
  // operation name, and leaves the target's contents as they were.
  auto missing = Rename(dir / "none", dir / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  EXPECT_TRUE(missing.error().Message().starts_with("rename ")) << missing.error().Message();
  EXPECT_EQ(WinReadAll(dir / "config.json"), "new");
}

// A target another program holds open without letting it be deleted (an
// editor, a virus scanner): the replace fails, the target keeps its bytes,
// and the temporary file can be removed, leaving nothing behind.
TEST(FsWindows, FailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  WinTempDir dir;
  WinWriteAll(dir / "config.json", "old");
  // The handle shares read access only, with no delete sharing, so replacing the file is denied
  // while the handle stays open.
  HANDLE held = CreateFileW(Widen(dir / "config.json").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto tmp = CreateExclusive(dir / ".tmp-1", 0600);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("new"));
  ASSERT_TRUE(tmp->Close());
  auto st = Rename(dir / ".tmp-1", dir / "config.json");
  // The handle is closed before the ASSERTs, so a failed check cannot leave the file held open
  // while the temporary folder is cleaned up.
  CloseHandle(held);
  ASSERT_FALSE(st);
  // A refusal caused by another open handle is reported as EACCES.
  EXPECT_EQ(st.error().Errno(), EACCES) << st.error().Message();
  EXPECT_EQ(WinReadAll(dir / "config.json"), "old");
  // The temporary file is still there and can be removed, so a caller can clean up after a failed
  // replace.
  ASSERT_TRUE(Remove(dir / ".tmp-1"));
  EXPECT_EQ(WinListNames(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(FsWindows, RenameOfAnOpenFile) {
  // The atomic writers may rename the temporary file before closing it.
  WinTempDir dir;
  auto tmp = CreateExclusive(dir / "tmp", 0600);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("data"));
  // The rename succeeds while the handle is still open, and the bytes written before it appear
  // under the new name after Close.
  ASSERT_TRUE(Rename(dir / "tmp", dir / "final"));
  ASSERT_TRUE(tmp->Close());
  EXPECT_EQ(WinReadAll(dir / "final"), "data");
}

TEST(FsWindows, RemoveTakesFilesAndEmptyFolders) {
  WinTempDir dir;
  WinWriteAll(dir / "f", "x");
  ASSERT_TRUE(MkdirAll(dir / "empty", 0700));
  ASSERT_TRUE(MkdirAll(dir / "full\\sub", 0700));
  EXPECT_TRUE(Remove(dir / "f"));
  EXPECT_TRUE(Remove(dir / "empty"));
  auto full = Remove(dir / "full");
  ASSERT_FALSE(full);
  // A folder with contents is refused with ENOTEMPTY: Remove takes a single file or an empty
  // folder, not a whole tree.
  EXPECT_EQ(full.error().Errno(), ENOTEMPTY) << full.error().Message();
  auto missing = Remove(dir / "f");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  // Of the four names, only the non-empty folder remains.
  EXPECT_EQ(WinListNames(dir.path()), std::vector<std::string>{"full"});
}

// Modes map onto the read-only attribute. A mode without owner write (0400, 0444) sets it and 0600
// clears it, whether it comes from CreateExclusive, Chmod on a path, or Chmod on an open file.
TEST(FsWindows, ModeWithoutOwnerWriteMakesTheFileReadOnly) {
  WinTempDir dir;
  auto file = CreateExclusive(dir / "ro", 0400);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("x"));  // the handle was opened for writing
  ASSERT_TRUE(file->Close());
  EXPECT_TRUE(GetFileAttributesW(Widen(dir / "ro").c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(Chmod(dir / "ro", 0600));
  EXPECT_FALSE(GetFileAttributesW(Widen(dir / "ro").c_str()) & FILE_ATTRIBUTE_READONLY);

  auto rw = CreateExclusive(dir / "rw", 0600);
  ASSERT_TRUE(rw);
  EXPECT_FALSE(GetFileAttributesW(Widen(dir / "rw").c_str()) & FILE_ATTRIBUTE_READONLY);
  // Chmod on the open file takes effect, and it is still in place after Close.
  ASSERT_TRUE(rw->Chmod(0444));
  ASSERT_TRUE(rw->Close());
  EXPECT_TRUE(GetFileAttributesW(Widen(dir / "rw").c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(Chmod(dir / "none", 0600));
}

// StatFile follows a link to its target and fails when the target is missing, while NameExists
// only asks whether the name itself is present.
TEST(FileInfoWindows, StatFollowsAndNameExistsLooksAtTheName) {
  WinTempDir dir;
  WinWriteAll(dir / "f.txt", std::string(1234, 'x'));
  auto f = StatFile(dir / "f.txt");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->is_dir);
  EXPECT_EQ(f->size, 1234);
  auto d = StatFile(dir.path());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);
  auto missing = StatFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  // The message has the same form as the open errors: operation, path, then the system text.
  EXPECT_EQ(missing.error().Message(), "stat " + (dir / "none") + ": no such file or directory");
  EXPECT_TRUE(NameExists(dir / "f.txt"));
  EXPECT_FALSE(NameExists(dir / "none"));
  EXPECT_TRUE(StatPath(dir / "f.txt"));
  EXPECT_TRUE(core::IsNotExist(StatPath(dir / "none").error()));
  EXPECT_FALSE(SyncDir(dir / "none"));

  // A dangling link is the only case that separates NameExists from StatFile. Where no such link
  // can be made, the checks above still count and only the rest is skipped.
  if (!testutil::WinSymlink(dir / "dangling", dir / "none", false)) {
    GTEST_SKIP() << "no link that leads nowhere can be made here (Wine 8 makes no Windows "
                    "links and does not show a Unix one that leads nowhere)";
  }
  EXPECT_TRUE(NameExists(dir / "dangling"));
  EXPECT_FALSE(StatFile(dir / "dangling"));
}

class ResolvePathWindows : public ::testing::Test {
 protected:
  // Resolves top_ through a folder handle, since FILE_FLAG_BACKUP_SEMANTICS is what lets
  // CreateFileW open a folder. It then builds a\\b, out\\deep and a\\f.txt under that name, so the
  // expected paths match what ResolvePath returns.
  void SetUp() override {
    // The folder as the system names it once links are resolved.
    HANDLE h = CreateFileW(Widen(dir_.path()).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // FinalPathOf reads the name of the open folder with any links resolved.
    auto top = FinalPathOf(h, dir_.path());
    CloseHandle(h);
    ASSERT_TRUE(top);
    top_ = *top;
    ASSERT_TRUE(MkdirAll(top_ + "\\a\\b", 0700));
    ASSERT_TRUE(MkdirAll(top_ + "\\out\\deep", 0700));
    WinWriteAll(top_ + "\\a\\f.txt", "f");
  }
  WinTempDir dir_;
  std::string top_;
};

// A dot-dot inside a missing tail removes that missing element, so new\\..\\f.txt has nothing
// missing, while new\\dir\\x.txt counts three missing elements.
TEST_F(ResolvePathWindows, PlainPathsAndMissingTails) {
  struct Case {
    std::string path;
    std::string want;
    size_t missing;
  } cases[] = {
      {top_ + "\\a\\b", top_ + "\\a\\b", 0},
      {top_ + "/a//./b/", top_ + "\\a\\b", 0},
      {top_ + "\\a\\b\\..\\f.txt", top_ + "\\a\\f.txt", 0},
      {top_ + "\\a\\new\\dir\\x.txt", top_ + "\\a\\new\\dir\\x.txt", 3},
      {top_ + "\\a\\new\\..\\f.txt", top_ + "\\a\\f.txt", 0},
      {top_ + "\\a\\new\\x\\..\\..\\..\\out", top_ + "\\out", 0},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->path, c.want) << c.path;
    EXPECT_EQ(got->missing, c.missing) << c.path;
  }
  // A name below a file gives ENOTDIR, and the empty path gives ENOENT.
  auto below_file = ResolvePath(top_ + "\\a\\f.txt\\x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().Errno(), ENOTDIR);
  EXPECT_EQ(ResolvePath("").error().Errno(), ENOENT);
}

TEST_F(ResolvePathWindows, RelativePathsStartInTheCurrentFolder) {
  // The old folder is saved and restored before any ASSERT, because an early return from an ASSERT
  // would leave the process inside the test folder.
  wchar_t old[MAX_PATH + 1];
  GetCurrentDirectoryW(MAX_PATH + 1, old);
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(top_ + "\\a").c_str()));
  auto got = ResolvePath("b\\..\\x");
  // A path made of a single backslash is rooted on the current drive, so it resolves to the first
  // two characters of top_ followed by a backslash.
  auto rooted = ResolvePath("\\");
  SetCurrentDirectoryW(old);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, top_ + "\\a\\x");
  // b\\.. cancels out and x does not exist, so exactly one element is missing.
  EXPECT_EQ(got->missing, 1u);
  ASSERT_TRUE(rooted);
  EXPECT_EQ(rooted->path, top_.substr(0, 2) + "\\");  // the current drive's root
}

TEST_F(ResolvePathWindows, LinksAreFollowedWhereTheyStand) {
  if (!testutil::WinSymlink(top_ + "\\a\\abs", top_ + "\\out\\deep", true)) {
    GTEST_SKIP() << "no symbolic link can be made here (no right to make one; under Wine, no /bin/ln)";
  }
  // abs\\..\\x applies the dot-dot to the link's target out\\deep, which reaches out\\x with x
  // missing. Below the link, new\\y.txt counts as two missing elements.
  struct Case {
    std::string path;
    std::string want;
    size_t missing;
  } cases[] = {
      {top_ + "\\a\\abs", top_ + "\\out\\deep", 0},
      {top_ + "\\a\\abs\\..\\x", top_ + "\\out\\x", 1},
      {top_ + "\\a\\abs\\new\\y.txt", top_ + "\\out\\deep\\new\\y.txt", 2},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->path, c.want) << c.path;
    EXPECT_EQ(got->missing, c.missing) << c.path;
  }
}

}  // namespace
}  // namespace velmor::platform

#endif  // _WIN32
