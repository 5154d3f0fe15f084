/*
 * Tests ReplaceExecutable, which puts new bytes in place of a program file. The new file must keep
 * the old file's mode, leave no other names in the folder, and leave a handle opened before the
 * replace still reading the old bytes. A callback passed as third argument is called at each
 * ReplaceStep and may return a failure. The tests check that whichever step fails, the old file
 * stays whole. They also check that losing the kept old copy after the rename is reported as
 * ErrRollbackFailed. The last test checks ExecutablePath, ProcessArguments and CheckExecutable
 * against this process.
 */
#include "platform/self_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "testutil/temp_dir.h"

namespace velmor::platform {
namespace {

using testutil::ListNames;
using testutil::ReadAll;
using testutil::TempDir;

const std::string kOld = "old program\n";
// About 10000 bytes, so the half-size limit below cuts the write partway through.
const std::string kNew = "new program\n" + std::string(10000, 'n');

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteAll(target_, kOld);
    ::chmod(target_.c_str(), 0755);
  }
  TempDir dir_;
  // Initialised after dir_, which is declared first, so the folder's path is already known.
  std::string target_ = dir_ / "velmor";
};

TEST_F(ReplaceTest, NewFileTakesThePlaceWithTheOldMode) {
  auto st = ReplaceExecutable(target_, kNew);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadAll(target_), kNew);
  EXPECT_EQ(testutil::ModeOf(target_), 0755u);
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"velmor"});
}

TEST_F(ReplaceTest, RunningProgramKeepsItsOwnCopy) {
  // An open handle (the running program's image) still reads the old bytes.
  std::ifstream running(target_, std::ios::binary);
  ASSERT_TRUE(ReplaceExecutable(target_, kNew));
  std::string seen((std::istreambuf_iterator<char>(running)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, kOld);
  EXPECT_EQ(ReadAll(target_), kNew);
}

// Each step failing: before the rename the old file was never touched, after
// it the old file is put back; nothing else is left in the folder.
class ReplaceStepFails : public ReplaceTest, public ::testing::WithParamInterface<ReplaceStep> {};

TEST_P(ReplaceStepFails, OldFileStaysWhole) {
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
  // No step is called after the failing one.
  EXPECT_EQ(seen.back(), failing);
  EXPECT_EQ(ReadAll(target_), kOld);
  EXPECT_EQ(testutil::ModeOf(target_), 0755u);
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"velmor"});
}

INSTANTIATE_TEST_SUITE_P(Steps, ReplaceStepFails,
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

TEST_F(ReplaceTest, FullDiskHalfWayThroughTheWrite) {
  core::Status st;
  {
    // Scoped so the limit is lifted before the assertions read any files; half of kNew is 5006
    // bytes.
    testutil::FileSizeLimit full(kNew.size() / 2);
    st = ReplaceExecutable(target_, kNew);
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write ")) << st.error().Message();
  EXPECT_EQ(ReadAll(target_), kOld);
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"velmor"});
}

TEST_F(ReplaceTest, ReadOnlyFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ::chmod(dir_.path().c_str(), 0555);
  auto st = ReplaceExecutable(target_, kNew);
  ::chmod(dir_.path().c_str(), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadAll(target_), kOld);
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"velmor"});
}

TEST_F(ReplaceTest, LostBackupIsReportedAsAFailedRollback) {
  // The step after the rename fails and the kept old file has vanished:
  // the error says the old program could not be put back.
  auto st = ReplaceExecutable(target_, kNew, [&](ReplaceStep step) -> core::Status {
    if (step != ReplaceStep::kSyncDir) return {};
    for (const std::string& name : ListNames(dir_.path())) {
      // The kept old copy is found by its ".velmor.old" name prefix and removed before the step
      // fails.
      if (name.starts_with(".velmor.old")) std::filesystem::remove(dir_ / name);
    }
    return core::Fail("injected failure");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRollbackFailed));
  // The error is the failed rename that should have put the old file back; the target still holds
  // the new bytes.
  EXPECT_TRUE(st.error().Message().starts_with("rename ")) << st.error().Message();
  EXPECT_EQ(ReadAll(target_), kNew);
}

TEST(Executable, PathAndArgumentsOfThisProcess) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_TRUE(CheckExecutable(*exe));
  const std::vector<std::string> args = ProcessArguments();
  const auto argv = ::testing::internal::GetArgvs();
  // The framework's argv includes the program name at index 0, which ProcessArguments leaves out.
  EXPECT_EQ(args, std::vector<std::string>(argv.begin() + 1, argv.end()));

  TempDir dir;
  testutil::WriteAll(dir / "plain", "data");
  ::chmod((dir / "plain").c_str(), 0644);
  // A missing path, a folder, and a file without execute bits all fail the check.
  for (const std::string& path : {dir / "missing", dir.path(), dir / "plain"}) {
    EXPECT_FALSE(CheckExecutable(path)) << path;
  }
}

}  // namespace
}  // namespace velmor::platform
