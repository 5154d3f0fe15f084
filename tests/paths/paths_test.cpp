/*
 * Tests for where the program keeps its files. Home() uses VELMOR_HOME verbatim when it is set and
 * non-empty; otherwise it joins HOME with .velmor, and the config file, sessions folder and
 * workspace folder are all built under that home. EnsureDirs creates the home and both subfolders
 * with mode 0700, succeeds again when they already exist, and reports the first mkdir that fails.
 * ScopedEnv sets or unsets a variable for one scope only.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil/temp_dir.h"

namespace velmor::paths {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(Paths, HomeFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> velmor_home;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"/data/velmor", "/home/u", "/data/velmor"},
      {" spaced/ ", "/home/u", " spaced/ "},  // verbatim: no trimming
      {"", "/home/u", "/home/u/.velmor"},
      {std::nullopt, "/home/u/", "/home/u/.velmor"},
      {std::nullopt, "", ".velmor"},
      {std::nullopt, std::nullopt, ".velmor"},
  };
  // An empty VELMOR_HOME counts as unset. The join drops HOME's trailing slash. With no usable
  // HOME the result is the relative .velmor.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Both variables are set anew in every iteration (nullopt unsets one) and are restored when
    // the loop body ends.
    ScopedEnv velmor_home("VELMOR_HOME", c.velmor_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(Home(), c.want);
  }
}

TEST(Paths, FilesLiveInsideHome) {
  ScopedEnv velmor_home("VELMOR_HOME", "/data/velmor/");
  EXPECT_EQ(ConfigPath(), "/data/velmor/config.json");
  EXPECT_EQ(SessionsDir(), "/data/velmor/sessions");
  EXPECT_EQ(WorkspaceDir(), "/data/velmor/workspace");
}

TEST(Paths, EnsureDirsCreatesThePrivateFolders) {
  TempDir dir;
  // The home lies two levels below a folder that does not exist yet, so EnsureDirs has to create
  // the parents as well.
  ScopedEnv velmor_home("VELMOR_HOME", dir / "deep/data");
  ASSERT_TRUE(EnsureDirs());
  for (const std::string& path : {Home(), SessionsDir(), WorkspaceDir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode is masked to its permission bits; 0700 gives every permission bit to the owner and
    // none to anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  ASSERT_TRUE(EnsureDirs());  // again: nothing to do, no error
}

TEST(Paths, RelativeHomeIsBelowTheWorkingFolder) {
  TempDir dir;
  const std::string old = std::filesystem::current_path().string();
  // The working folder is changed so that a relative home lands inside the temporary folder. It is
  // changed back before the checks, which therefore reach the same folders through dir.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    ScopedEnv velmor_home("VELMOR_HOME", "rel/home");
    EXPECT_EQ(ConfigPath(), "rel/home/config.json");
    ASSERT_TRUE(EnsureDirs());
  }
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "rel/home/sessions"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "rel/home/workspace"));
}

TEST(Paths, EnsureDirsStopsAtTheFirstError) {
  TempDir dir;
  testutil::WriteAll(dir / "home", "a file, not a folder");
  ScopedEnv velmor_home("VELMOR_HOME", dir / "home");
  auto st = EnsureDirs();
  ASSERT_FALSE(st);
  // A plain file at the home path makes the first mkdir fail, and the message names that path
  // together with the system cause.
  EXPECT_EQ(st.error().Message(), "mkdir " + (dir / "home") + ": not a directory");
}

}  // namespace
}  // namespace velmor::paths
