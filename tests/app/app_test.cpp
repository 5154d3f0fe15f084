#include "app/app.h"

#include <gtest/gtest.h>

#include "paths/paths.h"
#include "assets/assets.h"
#include "session/session_manager.h"
#include "testutil/temp_dir.h"

namespace velmor::app {
namespace {

using testutil::ListNames;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;
using paths::ConfigPath;
using paths::EnsureDirs;
using paths::SessionsDir;

const assets::FileTree kNoWeb;

class AppTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string home_ = dir_ / "data";
  ScopedEnv velmor_home_{"VELMOR_HOME", home_};
  ScopedEnv base_url_{"VELMOR_LLM_BASE_URL", std::nullopt};
  ScopedEnv model_{"VELMOR_LLM_MODEL", std::nullopt};
};

TEST_F(AppTest, FirstStartCreatesOnlyTheFoldersAndTheDefaultConfig) {
  auto application = New(kNoWeb);
  ASSERT_TRUE(application) << application.error().Message();
  EXPECT_EQ(ListNames(home_), (std::vector<std::string>{"config.json", "sessions", "workspace"}));
  EXPECT_EQ(ReadAll(home_ + "/config.json"), config::DefaultConfig().ToJSON());
  const config::Config cfg = (*application)->Config->Get();
  EXPECT_EQ(cfg.Agent.AccessLevel, config::AccessLevel("internet_only"));
  EXPECT_TRUE(cfg.LLM.APIKey.empty());
  EXPECT_FALSE((*application)->Approvals->AlwaysAllow());
}

TEST_F(AppTest, ExistingConfigIsLoadedNotOverwritten) {
  ASSERT_TRUE(EnsureDirs());
  const std::string mine = "{\"agent\": {\"access_level\": \"full\"}}";
  WriteAll(ConfigPath(), mine);
  auto application = New(kNoWeb);
  ASSERT_TRUE(application) << application.error().Message();
  EXPECT_EQ((*application)->Config->Get().Agent.AccessLevel, config::AccessLevel("full"));
  EXPECT_EQ(ReadAll(ConfigPath()), mine);
}

TEST_F(AppTest, DamagedConfigStopsTheStart) {
  ASSERT_TRUE(EnsureDirs());
  WriteAll(ConfigPath(), "{not json");
  auto application = New(kNoWeb);
  ASSERT_FALSE(application);
  EXPECT_TRUE(application.error().Message().starts_with("parse config: "))
      << application.error().Message();
}

TEST_F(AppTest, UnwritableDataFolderFailsFirst) {
  WriteAll(dir_ / "file", "x");
  ScopedEnv home("VELMOR_HOME", dir_ / "file/data");
  auto application = New(kNoWeb);
  ASSERT_FALSE(application);
  EXPECT_EQ(application.error().Errno(), ENOTDIR);
}

TEST_F(AppTest, StoredSignInRestoresTheAPIKey) {
  {
    auto creds = credentials::NewStore(home_);
    ASSERT_TRUE(creds);
    ASSERT_TRUE((*creds)->Save(credentials::Data{"user@example.com", "sk-stored"}));
  }
  auto application = New(kNoWeb);
  ASSERT_TRUE(application) << application.error().Message();
  EXPECT_EQ((*application)->Config->Get().LLM.APIKey, "sk-stored");
  // The key lives in memory only.
  EXPECT_EQ(ReadAll(ConfigPath()).find("sk-stored"), std::string::npos);
}

TEST_F(AppTest, StoredConversationsAreLoadedAtStart) {
  {
    ASSERT_TRUE(EnsureDirs());
    auto store = session::NewSessionManager(SessionsDir());
    providers::Message m;
    m.Role = "user";
    m.Content = "Привет";
    store->AddFullMessage("u:a@b.c:first", m);
    ASSERT_TRUE(store->Save("u:a@b.c:first"));
  }
  auto application = New(kNoWeb);
  ASSERT_TRUE(application) << application.error().Message();
  const auto history = (*application)->Sessions->GetHistory("u:a@b.c:first");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Content, "Привет");
}

TEST_F(AppTest, DamagedCredentialsMeanSignedOut) {
  ASSERT_TRUE(EnsureDirs());
  WriteAll(home_ + "/credentials.enc", "garbage");
  auto application = New(kNoWeb);
  ASSERT_TRUE(application) << application.error().Message();
  EXPECT_TRUE((*application)->Config->Get().LLM.APIKey.empty());
}

TEST_F(AppTest, UnreadableApprovalsFileStopsTheStart) {
  std::filesystem::create_directories(home_ + "/approvals.json");
  EXPECT_FALSE(New(kNoWeb));
}

}  // namespace
}  // namespace velmor::app
