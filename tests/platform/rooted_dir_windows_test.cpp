// RootedDir on Windows: every path that names something outside the folder
// (or a device, or a data stream) is refused with ErrEscapesParent by every
// operation, and nothing is read, made or changed outside; reparse points
// on the way are refused too, even when swapped in between two calls.
#ifdef _WIN32  // built on Windows only (tests/CMakeLists.txt: WINDOWS_SOURCES)

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "platform/rooted_dir.h"
#include "platform/wide.h"
#include "windows_temp_dir.h"

namespace velmor::platform {
namespace {

using testutil::WinExists;
using testutil::WinListNames;
using testutil::WinReadAll;
using testutil::WinTempDir;
using testutil::WinWriteAll;

// Turns each byte that is not a letter or digit into '_', since test names allow only these;
// "dot-dot out" becomes "dot_dot_out". The unsigned char cast keeps isalnum defined for bytes
// above 127.
std::string caseName(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// root\a\b.txt, root\c\ (empty), and beside the root out\secret.txt.
class RootedDirWindows : public ::testing::Test {
 protected:
  // The outside folder and its secret file sit beside the root, so any escape the tests let
  // through would reach them.
  void SetUp() override {
    root_ = dir_ / "root";
    ASSERT_TRUE(MkdirAll(root_ + "\\a", 0700));
    ASSERT_TRUE(MkdirAll(root_ + "\\c", 0700));
    ASSERT_TRUE(MkdirAll(dir_ / "out", 0700));
    WinWriteAll(root_ + "\\a\\b.txt", "inside");
    WinWriteAll(dir_ / "out\\secret.txt", "secret");
    // Open must come after the folders exist, since it is given the root path to open.
    auto opened = RootedDir::Open(root_);
    ASSERT_TRUE(opened) << opened.error().Message();
    rd_ = std::move(*opened);
  }

  // Every operation on path, each refused with ErrEscapesParent.
  void expectAllRefused(const std::string& path) {
    // Each lambda keeps only the error and drops any success value, so every operation fits the
    // one core::Status signature the loop calls.
    const std::vector<std::pair<std::string, std::function<core::Status()>>> ops = {
        {"OpenRead", [&]() -> core::Status {
           auto f = rd_.OpenRead(path);
           if (f) return {};
           return std::unexpected(f.error());
         }},
        {"ReadFile", [&]() -> core::Status {
           auto f = rd_.ReadFile(path);
           if (f) return {};
           return std::unexpected(f.error());
         }},
        {"ReadDir", [&]() -> core::Status {
           auto f = rd_.ReadDir(path);
           if (f) return {};
           return std::unexpected(f.error());
         }},
        {"CreateExclusive", [&]() -> core::Status {
           auto f = rd_.CreateExclusive(path, 0600);
           if (f) return {};
           return std::unexpected(f.error());
         }},
        {"MkdirAll", [&] { return rd_.MkdirAll(path, 0700); }},
        {"MkdirAll below", [&] { return rd_.MkdirAll(path + "/sub", 0700); }},
        {"Remove", [&] { return rd_.Remove(path); }},
        {"Rename from", [&] { return rd_.Rename(path, "moved"); }},
        {"Rename to", [&] { return rd_.Rename("a/b.txt", path); }},
    };
    for (const auto& [name, op] : ops) {
      auto st = op();
      // An ASSERT in this helper returns from the helper alone: the checks after the loop are
      // skipped for that path, but the test still fails.
      ASSERT_FALSE(st) << name << " " << path << " was allowed";
      EXPECT_TRUE(st.error().Is(ErrEscapesParent)) << name << ": " << st.error().Message();
      // Every refusal must end with this fixed reason, whatever operation and path the message
      // starts with.
      EXPECT_TRUE(st.error().Message().ends_with(": path escapes from parent"))
          << st.error().Message();
    }
    // Nothing moved inside, nothing made or changed outside.
    EXPECT_EQ(WinReadAll(root_ + "\\a\\b.txt"), "inside");
    EXPECT_EQ(WinListNames(root_), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(WinListNames(dir_.path()), (std::vector<std::string>{"out", "root"}));
    EXPECT_EQ(WinListNames(dir_ / "out"), std::vector<std::string>{"secret.txt"});
  }

  // Declared before root_ and rd_ so the temporary folder is made first and removed last.
  WinTempDir dir_;
  std::string root_;
  RootedDir rd_;
};

struct EscapeCase {
  std::string name;
  std::string path;
};

// Tells the test framework to print just the path when a case fails, not the raw bytes of the
// struct.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.path; }

class RootedDirRefuses : public RootedDirWindows,
                         public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(RootedDirRefuses, EveryOperation) { expectAllRefused(GetParam().path); }

// "a/./../c/../../root/a/b.txt" ends inside but is still refused: a, then . stays, .. goes back to
// the root, c, .. back to the root, and the next .. climbs above the root. The colon cases name
// data streams, and the device names stay refused with an extension, in any case, or with trailing
// dots and blanks that Windows drops.
INSTANTIATE_TEST_SUITE_P(
    Escapes, RootedDirRefuses,
    ::testing::Values(
        EscapeCase{"dot-dot out", "../out/secret.txt"},
        EscapeCase{"dot-dot out with backslashes", "..\\out\\secret.txt"},
        EscapeCase{"dot-dot out after a folder", "a/../../out/secret.txt"},
        EscapeCase{"dot-dot out deep", "a/./../c/../../root/a/b.txt"},
        EscapeCase{"bare dot-dot", ".."},
        EscapeCase{"drive absolute", "C:\\Windows\\win.ini"},
        EscapeCase{"drive absolute with slash", "C:/Windows/win.ini"},
        EscapeCase{"drive relative", "C:win.ini"},
        EscapeCase{"other drive", "z:x"},
        EscapeCase{"root of the drive", "\\Windows"},
        EscapeCase{"slash rooted", "/Windows"},
        EscapeCase{"UNC share", "\\\\server\\share\\x"},
        EscapeCase{"UNC with slashes", "//server/share/x"},
        EscapeCase{"long path prefix", "\\\\?\\C:\\Windows"},
        EscapeCase{"device path prefix", "\\\\.\\C:\\Windows"},
        EscapeCase{"device namespace", "\\\\.\\PhysicalDrive0"},
        EscapeCase{"NT object path", "\\??\\C:\\Windows"},
        EscapeCase{"data stream", "a/b.txt:hidden"},
        EscapeCase{"default data stream", "a/b.txt::$DATA"},
        EscapeCase{"stream of a folder", "a:stream/x"},
        EscapeCase{"stream of the root", ":stream"},
        EscapeCase{"NUL", "NUL"},
        EscapeCase{"nul with extension", "nul.txt"},
        EscapeCase{"con in a folder", "a/con"},
        EscapeCase{"Con mixed case", "Con.log"},
        EscapeCase{"prn", "prn"},
        EscapeCase{"aux trailing dot", "aux."},
        EscapeCase{"aux trailing dots and spaces", "aux. ."},
        EscapeCase{"nul trailing space", "nul "},
        EscapeCase{"nul space before extension", "nul .txt"},
        EscapeCase{"COM1", "COM1"},
        EscapeCase{"com9 with extension", "c/com9.txt"},
        EscapeCase{"LPT1", "lpt1"},
        EscapeCase{"Lpt9 with extension", "Lpt9.tar.gz"},
        EscapeCase{"conin", "CONIN$"},
        EscapeCase{"conout", "conout$"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return caseName(info.param.name); });

// Paths that stay inside: read, then made anew under another name the same
// way, landing where the path says.
struct InsideCase {
  std::string name;
  std::string read;    // an existing file, read through the path
  std::string create;  // a new file made through the path
  std::string lands;   // where the new file is, below the root
};

// Failure output shows the read path, which tells the cases apart.
void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.read; }

class RootedDirAllows : public RootedDirWindows,
                        public ::testing::WithParamInterface<InsideCase> {};

TEST_P(RootedDirAllows, ReadAndCreate) {
  const InsideCase& c = GetParam();
  auto data = rd_.ReadFile(c.read);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, "inside");
  auto file = rd_.CreateExclusive(c.create, 0600);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write("new"));
  ASSERT_TRUE(file->Close());
  // Checked through the plain Windows path, so the file must be where the path points and not only
  // visible through rd_.
  EXPECT_EQ(WinReadAll(root_ + "\\" + c.lands), "new");
}

// In "dot-dot that stays" the .. never climbs above the root: c/../a/b.txt is a/b.txt and
// a/../c/new.txt is c/new.txt. The device cases show that only an exact reserved name, e.g. COM
// with a digit 1 to 9, is refused.
INSTANTIATE_TEST_SUITE_P(
    Inside, RootedDirAllows,
    ::testing::Values(
        InsideCase{"plain", "a/b.txt", "a/new.txt", "a\\new.txt"},
        InsideCase{"backslashes", "a\\b.txt", "a\\new.txt", "a\\new.txt"},
        InsideCase{"leading dot", "./a/b.txt", "./new.txt", "new.txt"},
        InsideCase{"dot-dot that stays", "c/../a/b.txt", "a/../c/new.txt", "c\\new.txt"},
        InsideCase{"doubled separators", "a//b.txt", "c//new.txt", "c\\new.txt"},
        InsideCase{"names that only start like devices", "a/b.txt", "console.txt", "console.txt"},
        InsideCase{"COM without a digit 1-9", "a/b.txt", "com0.txt", "com0.txt"},
        InsideCase{"device name inside a longer name", "a/b.txt", "a/nul-results.txt",
                   "a\\nul-results.txt"},
        InsideCase{"cyrillic", "a/b.txt", "c/заметки.md", "c\\заметки.md"}),
    [](const ::testing::TestParamInfo<InsideCase>& info) { return caseName(info.param.name); });

TEST_F(RootedDirWindows, FolderOperationsStayInside) {
  // x/y/../z makes x, then x/y, then goes back to x and makes z, so x ends up holding both y and
  // z.
  ASSERT_TRUE(rd_.MkdirAll("x/y/../z", 0700));
  EXPECT_EQ(WinListNames(root_ + "\\x"), (std::vector<std::string>{"y", "z"}));
  // Making a folder that already exists is not an error.
  ASSERT_TRUE(rd_.MkdirAll("x/y", 0700));  // already there
  // A file in the middle of the path gives ENOTDIR, not an escape.
  auto st = rd_.MkdirAll("a/b.txt/sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR) << st.error().Message();

  auto entries = rd_.ReadDir(".");
  ASSERT_TRUE(entries) << entries.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // Folders are listed with a trailing '/'; x is here because of the MkdirAll above.
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "c/", "x/"}));
  auto sub = rd_.ReadDir("a");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].name, "b.txt");
  EXPECT_FALSE((*sub)[0].is_dir);
  auto not_folder = rd_.ReadDir("a/b.txt");
  ASSERT_FALSE(not_folder);
  // Listing a file fails with an ordinary error, not as an escape.
  EXPECT_FALSE(not_folder.error().Is(ErrEscapesParent));
  EXPECT_TRUE(rd_.Sync());
}

TEST_F(RootedDirWindows, MissingNamesAreNotEscapes) {
  auto missing = rd_.ReadFile("a/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  // The message uses the path as it was given, prefixed by the operation.
  EXPECT_EQ(missing.error().Message(), "open a/none.txt: no such file or directory");
  auto missing_folder = rd_.ReadFile("none/x.txt");
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(core::IsNotExist(missing_folder.error()));
  EXPECT_FALSE(missing_folder.error().Is(ErrEscapesParent));
  // Exclusive creation of an existing name fails with EEXIST and leaves the file as it was.
  auto exists = rd_.CreateExclusive("a/b.txt", 0600);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Errno(), EEXIST);
  EXPECT_EQ(WinReadAll(root_ + "\\a\\b.txt"), "inside");
}

// Names Windows would read as another name (trailing dots and blanks are
// dropped) or cannot hold: refused as invalid, without touching the folder.
TEST_F(RootedDirWindows, NamesWindowsCannotHoldAreInvalid) {
  // A trailing dot or blank would be dropped by Windows, so the file would get another name. The
  // other characters are ones Windows refuses in names. All of them must give EINVAL.
  for (const char* path : {"a/x.", "a/x ", "c/what?", "c/star*", "c/pipe|x", "c/<x>",
                          "c/quote\"x", "c/tab\tx"}) {
    auto file = rd_.CreateExclusive(path, 0600);
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error().Errno(), EINVAL) << path << ": " << file.error().Message();
    EXPECT_FALSE(file.error().Is(ErrEscapesParent)) << path;
  }
  // Too long for a name: refused, not cut short.
  auto long_name = rd_.CreateExclusive("c/" + std::string(40000, 'x'), 0600);
  // Only the start of the error is printed, since the message may hold the whole 40000-byte name.
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().Errno(), EINVAL) << long_name.error().Message().substr(0, 80);
  // No failed create may leave a file behind in a or c.
  EXPECT_EQ(WinListNames(root_ + "\\a"), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(WinListNames(root_ + "\\c").empty());
}

TEST_F(RootedDirWindows, WritesReplaceAtomically) {
  // The atomic writers' way: a new file beside the target, renamed over it.
  auto tmp = rd_.CreateExclusive("a/.tmp-1", 0600);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("replaced"));
  ASSERT_TRUE(tmp->Sync());
  ASSERT_TRUE(tmp->Close());
  // Renaming onto an existing file replaces it, and the temporary name is gone afterwards.
  auto st = rd_.Rename("a/.tmp-1", "a/b.txt");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(WinReadAll(root_ + "\\a\\b.txt"), "replaced");
  EXPECT_EQ(WinListNames(root_ + "\\a"), std::vector<std::string>{"b.txt"});

  // Across folders, and a failed rename leaves both names as they were.
  ASSERT_TRUE(rd_.Rename("a/b.txt", "c/moved.txt"));
  EXPECT_EQ(WinReadAll(root_ + "\\c\\moved.txt"), "replaced");
  EXPECT_FALSE(WinExists(root_ + "\\a\\b.txt"));
  // A missing source fails as not-exist, and the existing target keeps its bytes.
  auto missing = rd_.Rename("a/none", "c/moved.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  EXPECT_EQ(WinReadAll(root_ + "\\c\\moved.txt"), "replaced");

  ASSERT_TRUE(rd_.Remove("c/moved.txt"));
  EXPECT_FALSE(WinExists(root_ + "\\c\\moved.txt"));
  // Removing the same name a second time reports not-exist.
  EXPECT_TRUE(core::IsNotExist(rd_.Remove("c/moved.txt").error()));
  // By now c is empty, yet Remove still fails on it; the folder must stay.
  auto folder = rd_.Remove("c");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(WinExists(root_ + "\\c"));
}

TEST_F(RootedDirWindows, FailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  // The handle shares only reading, so replacing this file, which needs delete access, must fail
  // while the handle is held.
  HANDLE held = CreateFileW(Widen(root_ + "\\a\\b.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto tmp = rd_.CreateExclusive("a/.tmp-2", 0600);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("replaced"));
  ASSERT_TRUE(tmp->Close());
  auto st = rd_.Rename("a/.tmp-2", "a/b.txt");
  // Closed before any assertion can return, so the handle never outlives the test.
  CloseHandle(held);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrEscapesParent));
  EXPECT_EQ(WinReadAll(root_ + "\\a\\b.txt"), "inside");
  // The failed rename leaves the temporary file, so the test removes it itself.
  ASSERT_TRUE(rd_.Remove("a/.tmp-2"));
  EXPECT_EQ(WinListNames(root_ + "\\a"), std::vector<std::string>{"b.txt"});
}

TEST_F(RootedDirWindows, ReadableFileReadsSeeksAndSizes) {
  WinWriteAll(root_ + "\\c\\data.bin", "0123456789");
  auto file = rd_.OpenRead("c/data.bin");
  ASSERT_TRUE(file) << file.error().Message();
  auto size = file->Size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10);
  char buf[4];
  // Read returns how many bytes it got: 4 of the 10, "0123".
  auto n = file->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123");
  // After Seek(7), ReadAll reads from the current position, so it gets "789" and not the whole
  // file.
  ASSERT_TRUE(file->Seek(7));
  auto rest = file->ReadAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "789");
  // A read at the end returns zero bytes, not an error.
  auto end = file->Read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  // Outside a RootedDir, the plain forms.
  auto plain = platform::OpenRead(root_ + "\\c\\data.bin");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->ReadAll(), "0123456789");
  // The root holds only a and c at this point, hence 2 entries.
  auto listed = ReadDirSorted(root_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_TRUE(core::IsNotExist(ReadDirSorted(root_ + "\\none").error()));
}

// Links inside the root that lead out: a directory symbolic link, a
// junction and a file symbolic link, each refused on the way and at the end.
class RootedDirReparse : public RootedDirWindows {
 protected:
  // Tries the link itself, an existing file through it and a new name through it; each must be
  // refused as an escape.
  void expectRefused(const std::string& link) {
    for (const std::string& path : {link, link + "/secret.txt", link + "/new.txt"}) {
      auto read = rd_.ReadFile(path);
      // The streamed *read is evaluated only when the assertion fails, that is when the read
      // succeeded, so it shows what was read.
      ASSERT_FALSE(read) << path << " read " << *read;
      EXPECT_TRUE(read.error().Is(ErrEscapesParent)) << read.error().Message();
    }
    auto created = rd_.CreateExclusive(link + "/new.txt", 0600);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().Is(ErrEscapesParent)) << created.error().Message();
    auto made = rd_.MkdirAll(link + "/sub", 0700);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Is(ErrEscapesParent)) << made.error().Message();
    auto listed = rd_.ReadDir(link);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().Is(ErrEscapesParent)) << listed.error().Message();
    auto removed = rd_.Remove(link + "/secret.txt");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(ErrEscapesParent)) << removed.error().Message();
    auto moved = rd_.Rename("a/b.txt", link + "/secret.txt");
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().Is(ErrEscapesParent)) << moved.error().Message();
    // The outside folder keeps exactly its one file with its bytes, so no refused call created,
    // removed or replaced anything there.
    EXPECT_EQ(WinListNames(dir_ / "out"), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(WinReadAll(dir_ / "out\\secret.txt"), "secret");
  }
};

TEST_F(RootedDirReparse, DirectorySymbolicLink) {
  // The last argument true asks for a directory link; the file link case passes false.
  if (!testutil::WinSymlink(root_ + "\\link", dir_ / "out", true)) {
    GTEST_SKIP() << "no symbolic link can be made here (no right to make one; under Wine, no /bin/ln)";
  }
  // Proves the link really reaches the outside, so a refusal cannot come from a broken link.
  ASSERT_EQ(WinReadAll(root_ + "\\link\\secret.txt"), "secret") << "the link does not lead out";
  expectRefused("link");
  // Reaching the link through c/.. must be refused too.
  expectRefused("c/../link");
}

TEST_F(RootedDirReparse, LinkThatStaysInsideIsRefusedToo) {
  // Reparse points are refused wherever they lead: what a link leads to can
  // change between the check and the use.
  if (!testutil::WinSymlink(root_ + "\\inner", root_ + "\\a", true)) {
    GTEST_SKIP() << "no symbolic link can be made here (no right to make one; under Wine, no /bin/ln)";
  }
  // The link works through the plain path, so the refusal below comes from RootedDir and not from
  // the link.
  ASSERT_EQ(WinReadAll(root_ + "\\inner\\b.txt"), "inside");
  auto read = rd_.ReadFile("inner/b.txt");
  ASSERT_FALSE(read) << *read;
  EXPECT_TRUE(read.error().Is(ErrEscapesParent)) << read.error().Message();
  // The same file by its real path still reads.
  auto direct = rd_.ReadFile("a/b.txt");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, "inside");
}

TEST_F(RootedDirReparse, Junction) {
  if (!testutil::WinJunction(root_ + "\\junction", dir_ / "out")) {
    GTEST_SKIP() << "no junction can be made here (Wine 8 sets no mount points)";
  }
  // Proves the junction reaches the outside before the refusals are checked.
  ASSERT_EQ(WinReadAll(root_ + "\\junction\\secret.txt"), "secret") << "the junction does not lead out";
  expectRefused("junction");
}

TEST_F(RootedDirReparse, FileSymbolicLink) {
  if (!testutil::WinSymlink(root_ + "\\c\\file", dir_ / "out\\secret.txt", false)) {
    GTEST_SKIP() << "no symbolic link can be made here (no right to make one; under Wine, no /bin/ln)";
  }
  ASSERT_EQ(WinReadAll(root_ + "\\c\\file"), "secret") << "the link does not lead out";
  // A link at the last component is refused just like one on the way.
  auto read = rd_.ReadFile("c/file");
  ASSERT_FALSE(read) << *read;
  EXPECT_TRUE(read.error().Is(ErrEscapesParent)) << read.error().Message();
}

TEST_F(RootedDirReparse, LinkSwappedInBetweenTwoCalls) {
  WinWriteAll(root_ + "\\c\\f.txt", "first");
  // This first call succeeds while c is still a real folder.
  auto first = rd_.ReadFile("c/f.txt");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "first");
  // The folder is moved away and a link to the outside takes its name.
  ASSERT_TRUE(MoveFileExW(Widen(root_ + "\\c").c_str(), Widen(dir_ / "c-away").c_str(), 0));
  // If no link can be made, c has already been moved away, and the skip leaves it so.
  if (!testutil::WinSymlink(root_ + "\\c", dir_ / "out", true)) {
    GTEST_SKIP() << "no symbolic link can be made here (no right to make one; under Wine, no /bin/ln)";
  }
  // The second call must check c again rather than rely on what the first call found.
  auto second = rd_.ReadFile("c/secret.txt");
  ASSERT_FALSE(second) << *second;
  EXPECT_TRUE(second.error().Is(ErrEscapesParent)) << second.error().Message();
}

}  // namespace
}  // namespace velmor::platform

#endif  // _WIN32
