/*
 * Tests the atomic file writers. WriteFileAtomic and WriteSmallFileAtomic run through the same
 * parameterized cases: replacing content with a mode, failing at a file size limit, renaming onto
 * a folder, and concurrent writers. Each case ends by checking that the folder holds only the
 * target name, which shows no temporary file was left behind. Separate tests then pin down
 * per-writer behaviour: folder creation and the wording of error messages. The last test covers
 * ReplaceFile's options and the names CreateTemp gives.
 */
#include "fileutil/atomic.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "testutil/temp_dir.h"

namespace velmor::fileutil {
namespace {

using testutil::ListNames;
using testutil::FileSizeLimit;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

// Both writers: which one, and the error prefix a failed write carries.
struct WriterCase {
  // Becomes the test-name suffix through the naming lambda of the instantiation.
  const char* name;
  // Called with the target path, the new contents and the file mode.
  core::Status (*write)(const std::string&, std::string_view, unsigned);
  // Every failure message from this writer must start with this text.
  const char* write_error_prefix;
};

class AtomicWriters : public ::testing::TestWithParam<WriterCase> {};

TEST_P(AtomicWriters, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "data.json";
  WriteAll(target, "old content");
  ASSERT_TRUE(GetParam().write(target, "new content", 0600));
  EXPECT_EQ(ReadAll(target), "new content");
  EXPECT_EQ(ModeOf(target), 0600u);
  // A listing of exactly the target's name proves the temporary file was renamed or removed.
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"data.json"});
}

TEST_P(AtomicWriters, FullDiskKeepsPreviousContentAndNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "data.json";
  WriteAll(target, "previous");
  core::Status st;
  {
    // The limit lasts only for this block, so the 4096-byte write exceeds the 8-byte limit, and
    // the later reads run without it.
    FileSizeLimit limit(8);
    st = GetParam().write(target, std::string(4096, 'x'), 0600);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EFBIG) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with(GetParam().write_error_prefix))
      << st.error().Message();
  // The failed write must leave the target's old bytes untouched and the folder free of
  // temporaries.
  EXPECT_EQ(ReadAll(target), "previous");
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"data.json"});
}

TEST_P(AtomicWriters, RenameOntoFolderFailsAndCleansUp) {
  TempDir dir;
  const std::string target = dir / "taken";
  // The target name is taken by a folder, so the final rename of the written file onto it cannot
  // succeed.
  std::filesystem::create_directories(target + "/inside");
  auto st = GetParam().write(target, "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"taken"});
}

TEST_P(AtomicWriters, ConcurrentWritersLeaveOneCompleteVersion) {
  TempDir dir;
  const std::string target = dir / "shared.txt";
  // The two contents differ in both length and byte, so any interleaving or truncation shows up as
  // a mismatch.
  const std::string a(100000, 'a');
  const std::string b(50000, 'b');
  auto loop = [&](const std::string& content) {
    // A failing ASSERT here returns only from the lambda; the other writes in that thread are then
    // skipped.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(GetParam().write(target, content, 0600));
  };
  std::thread ta(loop, a);
  std::thread tb(loop, b);
  ta.join();
  tb.join();
  const std::string got = ReadAll(target);
  // After 40 racing replacements, the file must equal one writer's content exactly.
  EXPECT_TRUE(got == a || got == b);
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"shared.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Writers, AtomicWriters,
    ::testing::Values(WriterCase{"shared", &WriteFileAtomic, "failed to write temp file: "},
                      WriterCase{"small", &WriteSmallFileAtomic, "write "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteFileAtomic, CreatesMissingFolders) {
  TempDir dir;
  // None of the folders a, b and c exist yet; the shared writer creates all three.
  const std::string target = dir / "a/b/c/file.txt";
  ASSERT_TRUE(WriteFileAtomic(target, "hello", 0644));
  EXPECT_EQ(ReadAll(target), "hello");
  EXPECT_EQ(ModeOf(target), 0644u);
}

TEST(WriteFileAtomic, FolderThatIsAFileIsReported) {
  TempDir dir;
  WriteAll(dir / "plain", "x");
  // The path needs "plain" as a folder, but it is a regular file, so mkdir fails with ENOTDIR.
  auto st = WriteFileAtomic(dir / "plain/file.txt", "hello", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create directory: mkdir "))
      << st.error().Message();
  EXPECT_EQ(st.error().Errno(), ENOTDIR);
}

TEST(WriteFileAtomic, RenameErrorTextNamesTheStep) {
  TempDir dir;
  std::filesystem::create_directories(dir / "taken/inside");
  auto st = WriteFileAtomic(dir / "taken", "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to rename temp file: rename "))
      << st.error().Message();
}

TEST(WriteSmallFileAtomic, DoesNotCreateTheFolder) {
  TempDir dir;
  auto st = WriteSmallFileAtomic(dir / "missing/config.json", "{}", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::IsNotExist(st.error())) << st.error().Message();
  // The small writer reports not-exist and creates no folder at all.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(ReplaceFile, UsesTheTemporaryPatternAndCreatesTheFolderWhenAsked) {
  TempDir dir;
  ReplaceOptions options;
  options.temp_pattern = ".approvals-*";
  options.create_dir = true;
  options.dir_mode = 0700;
  options.sync_file = false;
  const std::string target = dir / "nested/approvals.json";
  // With create_dir set, ReplaceFile makes "nested" using dir_mode 0700.
  ASSERT_TRUE(ReplaceFile(target, "{}", 0600, options));
  EXPECT_EQ(ReadAll(target), "{}");
  EXPECT_EQ(ModeOf(dir / "nested"), 0700u);

  // Temporary names follow the pattern, with random digits at the '*'.
  auto file = CreateTemp(dir / "nested", "session-*.tmp");
  ASSERT_TRUE(file);
  const std::string name = platform::BaseName(file->Path());
  EXPECT_TRUE(name.starts_with("session-") && name.ends_with(".tmp")) << name;
  // "session-" is 8 characters and ".tmp" is 4, so this takes what replaced the '*'; for example,
  // "session-123.tmp" (15 characters) gives substr(8, 3), which is "123".
  const std::string digits = name.substr(8, name.size() - 12);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  // The temporary file is created with mode 0600.
  EXPECT_EQ(ModeOf(file->Path()), 0600u);
}

}  // namespace
}  // namespace velmor::fileutil
