#include "approvals/store.h"

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace velmor::approvals {
namespace {

using testutil::ListNames;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

TEST(Approvals, MissingFileIsFalseAndCreatesNothing) {
  TempDir dir;
  auto store = NewStore(dir / "approvals.json");
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->AlwaysAllow());
  ASSERT_TRUE((*store)->SetAlwaysAllow(false));  // unchanged: no write
  EXPECT_TRUE(ListNames(dir.path()).empty());
}

TEST(Approvals, SavesTheExactFileFormatAndReadsItBack) {
  TempDir dir;
  const std::string path = dir / "approvals.json";
  {
    auto store = NewStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SetAlwaysAllow(true));
    EXPECT_TRUE((*store)->AlwaysAllow());
  }
  EXPECT_EQ(ReadAll(path), "{\n  \"always_allow\": true\n}");
  EXPECT_EQ(testutil::ModeOf(path), 0600u);
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"approvals.json"});

  auto reopened = NewStore(path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->AlwaysAllow());
  ASSERT_TRUE((*reopened)->SetAlwaysAllow(false));
  EXPECT_EQ(ReadAll(path), "{\n  \"always_allow\": false\n}");
}

TEST(Approvals, SameValueTwiceWritesOnce) {
  TempDir dir;
  const std::string path = dir / "approvals.json";
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->SetAlwaysAllow(true));
  // Replace the file behind the store's back: a second identical set must
  // not rewrite it.
  WriteAll(path, "sentinel");
  ASSERT_TRUE((*store)->SetAlwaysAllow(true));
  EXPECT_EQ(ReadAll(path), "sentinel");
}

TEST(Approvals, DamagedContentCountsAsFalseAndIsReplaced) {
  const char* damaged[] = {"{broken", "", "[true]", "true", "{\"always_allow\": \"yes\"}",
                           "{\"always_allow\": null}"};
  for (const char* content : damaged) {
    SCOPED_TRACE(content);
    TempDir dir;
    const std::string path = dir / "approvals.json";
    WriteAll(path, content);
    auto store = NewStore(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->AlwaysAllow());
    ASSERT_TRUE((*store)->SetAlwaysAllow(true));
    EXPECT_EQ(ReadAll(path), "{\n  \"always_allow\": true\n}");
  }
}

TEST(Approvals, UnreadableFileIsAnError) {
  TempDir dir;
  // A folder where the file should be cannot be read as a file.
  std::filesystem::create_directories(dir / "approvals.json");
  auto store = NewStore(dir / "approvals.json");
  ASSERT_FALSE(store);
}

TEST(Approvals, CreatesTheFolderOnSave) {
  TempDir dir;
  const std::string path = dir / "nested/home/approvals.json";
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->SetAlwaysAllow(true));
  EXPECT_EQ(ReadAll(path), "{\n  \"always_allow\": true\n}");
}

TEST(Approvals, FailedSaveKeepsTheNewValueInMemory) {
  TempDir dir;
  auto store = NewStore(dir / "sub/approvals.json");
  ASSERT_TRUE(store);
  WriteAll(dir / "sub", "a file where the folder should be");
  auto st = (*store)->SetAlwaysAllow(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR) << st.error().Message();
  EXPECT_TRUE((*store)->AlwaysAllow());

  // The same value again is not "unchanged": the file never got it, so it
  // is written again, and fails again while the folder is a file.
  st = (*store)->SetAlwaysAllow(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR) << st.error().Message();

  // Once the folder can be made, the value reaches the file.
  std::filesystem::remove(dir / "sub");
  ASSERT_TRUE((*store)->SetAlwaysAllow(true));
  EXPECT_EQ(ReadAll(dir / "sub/approvals.json"), "{\n  \"always_allow\": true\n}");
}

}  // namespace
}  // namespace velmor::approvals
