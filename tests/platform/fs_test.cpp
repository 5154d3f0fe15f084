#include "platform/fs.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testutil/temp_dir.h"

namespace velmor::platform {
namespace {

using testutil::TempDir;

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

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(JoinPath("/home/u", ".velmor"), "/home/u/.velmor");
  EXPECT_EQ(JoinPath("/home/u/", "x"), "/home/u/x");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("./rel", "config.json"), "rel/config.json");
}

TEST(Fs, ReadFileErrorsCarryTheSystemCause) {
  TempDir dir;
  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": no such file or directory");

  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(core::IsNotExist(folder.error()));
}

TEST(Fs, MkdirAllRefusesAFileOnThePath) {
  TempDir dir;
  testutil::WriteAll(dir / "f", "x");
  auto st = MkdirAll(dir / "f/sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR);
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
  auto second = CreateExclusive(dir / "x", 0600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Errno(), EEXIST);
  EXPECT_EQ(testutil::ReadAll(dir / "x"), "data");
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
    EXPECT_FALSE(UserHomeDir());
  }
  EXPECT_EQ(OSName(), "linux");
}

}  // namespace
}  // namespace velmor::platform
