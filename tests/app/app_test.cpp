#include "app/app.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "paths/paths.h"
#include "platform/env.h"
#include "server/launch_secret.h"
#include "server/server.h"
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
    message::Message m;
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

namespace velmor::app {
namespace {

bool childSees(const std::string& name) {
  const std::string prefix = name + "=";
  for (char* e : platform::ChildEnvironment()) {
    if (e != nullptr && std::string_view(e).starts_with(prefix)) return true;
  }
  return false;
}

// The secret a restart hands down is kept; anything else is replaced by a
// new one. Either way it stays for the next restart, out of the commands'
// sight.
TEST(LaunchSecretTest, HandedDownSecretIsKeptOtherwiseANewOne) {
  const std::string handed(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> given;
    bool kept;
  };
  for (const Case& c : {Case{"handed down", handed, true}, Case{"none", std::nullopt, false},
                        Case{"too short", handed.substr(1), false},
                        Case{"not hexadecimal", std::string(64, 'z'), false},
                        Case{"upper case", std::string(64, 'A'), false}}) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable{kLaunchSecretVariable, c.given};
    auto secret = TakeLaunchSecret();
    ASSERT_TRUE(secret) << secret.error().Message();
    EXPECT_TRUE(server::IsLaunchSecretShape(*secret));
    EXPECT_EQ(*secret == handed, c.kept);
    if (c.given) EXPECT_EQ(*secret == *c.given, c.kept);
    EXPECT_EQ(platform::Getenv(kLaunchSecretVariable), *secret);
    EXPECT_FALSE(childSees(kLaunchSecretVariable));
  }
}

TEST_F(AppTest, BackendAsksForTheGivenSecret) {
  const std::string secret(64, 'b');
  auto application = New(kNoWeb, secret);
  ASSERT_TRUE(application) << application.error().Message();
  EXPECT_EQ((*application)->Server->LaunchSecret(), secret);
}

}  // namespace
}  // namespace velmor::app
