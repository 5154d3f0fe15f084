/*
 * Tests for the POSIX file-system helpers. They cover lexical path cleaning, splitting and
 * joining, and the errno-carrying errors of ReadFile, MkdirAll and CreateExclusive. They also
 * cover ResolvePath, which follows symbolic links and reports how many trailing elements of the
 * resolved path do not exist, and the home folder taken from HOME. For every ResolvePath case, the
 * suite builds a fixed tree of folders and links in a fresh temporary folder. Expected paths are
 * written with "@" standing for the tree's canonical top.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "testutil/temp_dir.h"

namespace velmor::platform {
namespace {

using testutil::TempDir;

// Cleaning is purely textual. A dot-dot removes the element before it, is kept at the start of a
// relative path, and is dropped at the root. An empty result becomes ".", so "a/b/../.." gives "."
// and one more dot-dot gives "..".
TEST(CleanPath, LexicalCleaning) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a/b/", "a/b"},     {"a//b", "a/b"},
      {"./a/./b", "a/b"}, {"a/../b", "b"},      {"../a", "../a"},    {"/../a", "/a"},
      {"a/b/../..", "."}, {"a/b/../../..", ".."}, {"/x/y/../z/", "/x/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Empty elements produced by doubled, leading or trailing separators are dropped, while "." and
// ".." are kept as elements because no cleaning happens here.
TEST(PathElements, SplitsAtSeparatorsLeavingOutEmptyElements) {
  struct Case {
    const char* in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"a", {"a"}},
      {"/a//b/", {"a", "b"}},
      {"./x/../y", {".", "x", "..", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PathElements(c.in), c.want) << c.in;
}

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(JoinPath("/home/u", ".velmor"), "/home/u/.velmor");
  EXPECT_EQ(JoinPath("/home/u/", "x"), "/home/u/x");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // The joined path is cleaned, so a leading "./" disappears. An empty side leaves the other side
  // unchanged.
  EXPECT_EQ(JoinPath("./rel", "config.json"), "rel/config.json");
}

TEST(Fs, ReadFileErrorsCarryTheSystemCause) {
  TempDir dir;
  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  // IsNotExist lets a caller tell a missing file apart from other failures. The message gives the
  // operation and the path, then the system text.
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": no such file or directory");

  // Opening a folder as a file also fails, but not as not-exist.
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(core::IsNotExist(folder.error()));
}

TEST(Fs, MkdirAllRefusesAFileOnThePath) {
  TempDir dir;
  testutil::WriteAll(dir / "f", "x");
  // A file partway along the path gives ENOTDIR, and the errno stays readable from the error.
  auto st = MkdirAll(dir / "f/sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR);
  // A trailing slash is accepted, and all three missing levels are created.
  EXPECT_TRUE(MkdirAll(dir / "a/b/c/", 0700));
  EXPECT_TRUE(IsDir(dir / "a/b/c"));
  EXPECT_FALSE(IsDir(dir / "f"));
}

TEST(Fs, CreateExclusiveFailsOnAnExistingName) {
  TempDir dir;
  auto first = CreateExclusive(dir / "x", 0600);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Write("data"));
  ASSERT_TRUE(first->Close());
  // The second create fails with EEXIST and leaves the bytes of the first file untouched.
  auto second = CreateExclusive(dir / "x", 0600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Errno(), EEXIST);
  EXPECT_EQ(testutil::ReadAll(dir / "x"), "data");
}

// A tree with links to folders (absolute, relative, chained), to a file,
// to nothing and to themselves. In a case, "@" stands for the tree's top
// folder with its own links resolved.
struct ResolveCase {
  std::string name;
  std::string path;
  std::string want;  // empty: the resolution fails
  // missing counts the trailing elements of the result that do not exist, and errnum is the
  // expected errno when want is empty.
  size_t missing = 0;
  int errnum = 0;
};

// gtest prints a parameter through PrintTo, so a failure shows the path rather than the raw bytes
// of the struct.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.path; }

class ResolvePathTest : public ::testing::TestWithParam<ResolveCase> {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // canonical resolves any links in the temporary folder's own path, so expectations written
    // with "@" match what ResolvePath returns.
    top_ = fs::canonical(dir_.path()).string();
    fs::create_directories(top_ + "/a/b/c");
    fs::create_directories(top_ + "/out/deep");
    testutil::WriteAll(top_ + "/a/f.txt", "f");
    testutil::WriteAll(top_ + "/out/secret", "s");
    fs::create_symlink(top_ + "/out/deep", top_ + "/a/abs");
    // Relative targets are read from the folder a/, so "../out/deep" reaches the same folder as
    // the absolute link, and chain resolves only by way of rel.
    fs::create_symlink("../out/deep", top_ + "/a/rel");
    fs::create_symlink("rel", top_ + "/a/chain");
    fs::create_symlink("../out/secret", top_ + "/a/file");
    fs::create_symlink(top_ + "/out/none", top_ + "/a/dangling");
    fs::create_symlink("loop", top_ + "/a/loop");
    fs::create_symlink("b/c", top_ + "/a/in");
  }

  // Replaces each "@" with top_, one character at a time, so a literal "@" cannot appear in a case
  // path.
  std::string expand(const std::string& text) const {
    std::string out;
    for (char c : text) {
      if (c == '@') {
        out += top_;
      } else {
        out += c;
      }
    }
    return out;
  }

  TempDir dir_;
  std::string top_;
};

TEST_P(ResolvePathTest, FollowsLinksWhereTheyStand) {
  const ResolveCase& c = GetParam();
  auto got = ResolvePath(expand(c.path));
  if (c.want.empty()) {
    // Streamed only when the resolution wrongly succeeded, so got->path is read only when it holds
    // a path.
    ASSERT_FALSE(got) << got->path;
    EXPECT_EQ(got.error().Errno(), c.errnum) << got.error().Message();
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, expand(c.want));
  EXPECT_EQ(got->missing, c.missing);
}

// gtest names allow only letters, digits and underscores, so every other byte of the description
// becomes "_".
std::string resolveCaseName(const ::testing::TestParamInfo<ResolveCase>& info) {
  std::string out;
  for (char c : info.param.name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// A dot-dot after a link applies to the link's target, so abs/../secret reaches out/secret. A
// dot-dot inside a missing tail just removes that missing element. For example,
// a/abs/new/dir/x.txt resolves to out/deep/new/dir/x.txt with three elements missing (new, dir,
// x.txt), while a/new/../f.txt has none. A dangling link resolves to its target with one element
// missing. A file partway along the path gives ENOTDIR, a self-link gives ELOOP, and the empty
// path gives ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolvePathTest,
    ::testing::Values(
        ResolveCase{"plain folder", "@/a/b", "@/a/b"},
        ResolveCase{"dots and slashes", "@//a/./b//c/", "@/a/b/c"},
        ResolveCase{"dot-dot without links", "@/a/b/../f.txt", "@/a/f.txt"},
        ResolveCase{"absolute link", "@/a/abs", "@/out/deep"},
        ResolveCase{"relative link", "@/a/rel/x", "@/out/deep/x", 1},
        ResolveCase{"link to a link", "@/a/chain", "@/out/deep"},
        ResolveCase{"link to a file", "@/a/file", "@/out/secret"},
        ResolveCase{"dot-dot after a link", "@/a/abs/../secret", "@/out/secret"},
        ResolveCase{"dot-dots after a link", "@/a/rel/../../a/f.txt", "@/a/f.txt"},
        ResolveCase{"missing tail below a link", "@/a/abs/new/dir/x.txt", "@/out/deep/new/dir/x.txt",
                    3},
        ResolveCase{"dot-dot within the missing tail", "@/a/new/../f.txt", "@/a/f.txt"},
        ResolveCase{"dot-dot out of the missing tail into a link", "@/a/new/../abs/x",
                    "@/out/deep/x", 1},
        ResolveCase{"dot-dot past the missing tail", "@/a/new/x/../../../out", "@/out"},
        ResolveCase{"dangling link", "@/a/dangling", "@/out/none", 1},
        ResolveCase{"link inside", "@/a/in/../../f.txt", "@/a/f.txt"},
        ResolveCase{"dot-dot at the top", "/../..", "/"},
        ResolveCase{"below a file", "@/a/f.txt/x", "", 0, ENOTDIR},
        ResolveCase{"dot below a file", "@/a/file/.", "", 0, ENOTDIR},
        ResolveCase{"link loop", "@/a/loop/x", "", 0, ELOOP},
        ResolveCase{"empty", "", "", 0, ENOENT}),
    resolveCaseName);

TEST(ResolvePath, RelativePathsStartInTheCurrentFolder) {
  TempDir dir;
  const std::string top = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(top + "/real");
  std::filesystem::create_symlink(top + "/real", top + "/here");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(top + "/here");
  // The path is resolved from the current folder, which was entered through the link named here,
  // so the result names real. x/.. cancels out, leaving only y missing.
  auto got = ResolvePath("x/../y");
  auto current = CurrentDir();
  // The old folder is restored before any ASSERT, because an early return from an ASSERT would
  // leave the process inside the temporary folder.
  std::filesystem::current_path(old);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, top + "/real/y");
  EXPECT_EQ(got->missing, 1u);
  // The system names the current folder by where the link led.
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(*current, top + "/real");
}

TEST(Env, HomeFolderComesFromHome) {
  {
    testutil::ScopedEnv home("HOME", "/home/someone");
    auto got = UserHomeDir();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "/home/someone");
  }
  {
    testutil::ScopedEnv home("HOME", "");
    // An empty HOME counts as no home and gives an error, not an empty path.
    EXPECT_FALSE(UserHomeDir());
  }
  EXPECT_EQ(OSName(), "linux");
}

}  // namespace
}  // namespace velmor::platform
