// What the person is told when the program cannot write its files: a chat
// turn whose conversation could not be saved ends with an error frame after
// the answer, the old file stays whole and the next turn saves everything;
// the settings route answers an error when the configuration or the
// approval preference cannot be written. Two faults stand for a full disk
// and a folder that went away (tests run as root, so permissions would not
// fail): a file-size limit, and a file where the folder was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "approvals/store.h"
#include "config/store.h"
#include "credentials/store.h"
#include "fakes/model_fake.h"
#include "net/client.h"
#include "server/live_server.h"
#include "server/server.h"
#include "server/ws_client.h"
#include "session/session_manager.h"
#include "testutil/temp_dir.h"

namespace velmor::server {
namespace {

using json = nlohmann::json;
using testutil::ListNames;
using testutil::ReadAll;
using testutil::WriteAll;

// A file where `folder` was, for as long as it lives; the folder, with
// everything in it, comes back afterwards.
class FolderReplacedByFile {
 public:
  explicit FolderReplacedByFile(std::string folder)
      : folder_(std::move(folder)), kept_(folder_ + ".kept") {
    std::filesystem::rename(folder_, kept_);
    WriteAll(folder_, "a file where the folder was");
  }
  ~FolderReplacedByFile() {
    std::filesystem::remove(folder_);
    std::filesystem::rename(kept_, folder_);
  }

 private:
  std::string folder_;
  std::string kept_;
};

struct Fault {
  const char* name;
  // Makes every write into the folder fail until the result goes.
  std::function<std::shared_ptr<void>(const std::string& folder)> apply;
  // The reason the person reads.
  const char* reason;
};

const Fault kFaults[] = {
    {"FullDisk",
     [](const std::string&) { return std::make_shared<testutil::FileSizeLimit>(16); },
     "файл больше допустимого размера"},
    {"FolderGone",
     [](const std::string& folder) { return std::make_shared<FolderReplacedByFile>(folder); },
     "папка недоступна"},
};

std::string FaultName(const ::testing::TestParamInfo<Fault>& info) { return info.param.name; }

std::vector<std::string> Types(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.value("type", ""));
  return out;
}

// ---- A conversation that cannot be saved -----------------------------------

class UnsavedChatTest : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    velmor::net::GlobalInit();
    config::Config cfg = config::DefaultConfig();
    cfg.LLM.BaseURL = model_.BaseURL();
    cfg.LLM.Model = "test-model";
    auto cfgStore = std::make_shared<config::Store>(cfg);
    cfgStore->SetAPIKey("sk-test");
    auto creds = credentials::NewStore(dir_.path()).value();
    ASSERT_TRUE(creds->Save(credentials::Data{"ann@example.com", "sk-test"}));
    sessions_ = session::NewSessionManager(folder());

    agent::AgentOptions opts;
    opts.workspace = dir_ / "workspace";
    Deps deps;
    deps.cfg = cfgStore;
    deps.creds = creds;
    deps.approvals = approvals::NewStore(dir_ / "approvals.json").value();
    deps.sessions = sessions_;
    deps.agent = std::make_shared<agent::Agent>(cfgStore, sessions_, std::move(opts));
    deps.launch_secret = kTestSecret;
    srv_ = Server::New(std::move(deps));
    live_ = std::make_unique<Live>(srv_->Handler());
    ws_ = std::make_unique<WsClient>(live_->Port(), "/api/chat/ws?session_id=conv-1");
    ASSERT_TRUE(ws_->Ok()) << ws_->Status();
  }

  std::string folder() const { return dir_ / "sessions"; }
  std::string file() const { return folder() + "/u_ann@example.com_conv-1.json"; }

  // Sends a message the fake model answers with `answer`; the turn's frames
  // through its typing.stop.
  std::vector<json> Turn(const std::string& id, const std::string& text, const std::string& answer) {
    model_.Enqueue(fakes::FakeReply::Text(answer));
    EXPECT_TRUE(ws_->Send({{"type", "message.send"}, {"id", id}, {"payload", {{"content", text}}}}));
    return ws_->ReadUntil("typing.stop");
  }

  testutil::TempDir dir_;
  fakes::ModelFake model_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
  std::unique_ptr<WsClient> ws_;
};

TEST_P(UnsavedChatTest, TheAnswerIsFollowedByTheErrorAndTheNextTurnSavesAll) {
  auto first = Turn("m1", "Первый вопрос", "Первый ответ.");
  ASSERT_FALSE(first.empty());
  const std::string saved = ReadAll(file());
  ASSERT_NE(saved.find("Первый ответ."), std::string::npos);

  std::vector<json> second;
  json error;
  {
    auto fault = GetParam().apply(folder());
    second = Turn("m2", "Второй вопрос", "Второй ответ.");
    error = ws_->Read();
  }
  // The answer comes whole and stays the answer; the error follows it.
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[second.size() - 2]["type"], "message.update");
  EXPECT_EQ(second[second.size() - 2]["payload"]["content"], "Второй ответ.");
  for (const auto& f : second) EXPECT_NE(f["type"], "error") << f.dump();
  ASSERT_EQ(error["type"], "error") << error.dump();
  EXPECT_EQ(error["payload"],
            (json{{"code", "save_failed"},
                  {"message", std::string("Не удалось сохранить разговор: ") + GetParam().reason +
                                  ". Он останется в памяти до закрытия программы; сохранение "
                                  "повторится со следующим сообщением."},
                  {"request_id", "m2"}}));
  // The file is as the first turn left it, with nothing beside it.
  EXPECT_EQ(ReadAll(file()), saved);
  EXPECT_EQ(ListNames(folder()), std::vector<std::string>{"u_ann@example.com_conv-1.json"});

  // With the fault gone the next turn saves both turns; it says nothing
  // more (the frame after its typing.stop is the fourth turn's first).
  auto third = Turn("m3", "Третий вопрос", "Третий ответ.");
  ASSERT_FALSE(third.empty());
  for (const auto& f : third) EXPECT_NE(f["type"], "error") << f.dump();
  auto fourth = Turn("m4", "Четвёртый вопрос", "Четвёртый ответ.");
  ASSERT_FALSE(fourth.empty());
  EXPECT_EQ(fourth.front()["type"], "typing.start") << fourth.front().dump();
  EXPECT_EQ(Types(fourth).back(), "typing.stop");

  auto reread = session::DecodeSession(ReadAll(file()));
  ASSERT_TRUE(reread);
  std::vector<std::string> contents;
  for (const auto& m : reread->Messages) contents.push_back(m.Content);
  EXPECT_EQ(contents, (std::vector<std::string>{"Первый вопрос", "Первый ответ.", "Второй вопрос",
                                                "Второй ответ.", "Третий вопрос", "Третий ответ.",
                                                "Четвёртый вопрос", "Четвёртый ответ."}));
}

INSTANTIATE_TEST_SUITE_P(Faults, UnsavedChatTest, ::testing::ValuesIn(kFaults), FaultName);

// ---- Settings that cannot be saved -------------------------------------------

class SettingsFixture {
 protected:
  // The preference's file in its own folder (the configuration's is home).
  void Serve(const std::string& approvals_path) {
    std::filesystem::create_directories(home());
    cfg_ = std::make_shared<config::Store>(config::DefaultConfig());
    approvals_ = std::make_shared<approvals::Store>(approvals_path, false);
    // The settings routes need a sign-in; its record lives apart from home.
    std::filesystem::create_directories(dir_ / "account");
    auto creds = credentials::NewStore(dir_ / "account").value();
    ASSERT_TRUE(creds->Save(credentials::Data{"ann@example.com", "sk-ann"}));
    Deps deps;
    deps.cfg = cfg_;
    deps.creds = creds;
    deps.approvals = approvals_;
    deps.launch_secret = kTestSecret;
    srv_ = Server::New(std::move(deps));
    live_ = std::make_unique<Live>(srv_->Handler());
  }

  std::string home() const { return dir_ / "home"; }

  Reply Put(std::string body) {
    return DoRequest(live_->Port(), "PUT", "/api/settings", std::move(body),
                     {{"Content-Type", "application/json"}});
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv home_env_{"VELMOR_HOME", dir_ / "home"};
  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<approvals::Store> approvals_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
};

class UnsavedConfigTest : public SettingsFixture, public ::testing::TestWithParam<Fault> {};

TEST_P(UnsavedConfigTest, TheRouteAnswersTheReasonAndChangesNothing) {
  Serve(home() + "/approvals.json");
  ASSERT_EQ(Put(R"({"access_level":"files_and_internet"})").result_int(), 200);
  const std::string config_before = ReadAll(home() + "/config.json");
  ASSERT_FALSE(config_before.empty());

  const std::string config_error = std::string("{\"error\":\"не удалось сохранить настройки: ") +
                                   GetParam().reason + "\"}\n";
  {
    auto fault = GetParam().apply(home());
    Reply r = Put(R"({"access_level":"full"})");
    EXPECT_EQ(r.result_int(), 500);
    EXPECT_EQ(r.body(), config_error);
    EXPECT_EQ(cfg_->Get().Agent.AccessLevel.str(), "files_and_internet");
    // Every change saves the configuration first, the preference's too.
    r = Put(R"({"always_allow_actions":true})");
    EXPECT_EQ(r.result_int(), 500);
    EXPECT_EQ(r.body(), config_error);
    EXPECT_FALSE(approvals_->AlwaysAllow());
  }
  EXPECT_EQ(ReadAll(home() + "/config.json"), config_before);

  // A refused level is still the person's mistake, not a failed save.
  Reply r = Put(R"({"access_level":"admin"})");
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(r.body(), "{\"error\":\"неизвестный уровень доступа\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, UnsavedConfigTest, ::testing::ValuesIn(kFaults), FaultName);

class UnsavedPreferenceTest : public SettingsFixture, public ::testing::Test {};

// The preference stays changed in memory when its file cannot be written;
// asking for the same value again is not "nothing to do" while the file
// lacks it.
TEST_F(UnsavedPreferenceTest, EveryRequestThatCannotWriteItAnswersTheError) {
  const std::string blocker = dir_ / "blocker";
  WriteAll(blocker, "a file where the preference's folder should be");
  Serve(blocker + "/approvals.json");
  const std::string refused = "{\"error\":\"не удалось сохранить настройку подтверждений\"}\n";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Reply r = Put(R"({"always_allow_actions":true})");
    EXPECT_EQ(r.result_int(), 500) << "attempt " << attempt;
    EXPECT_EQ(r.body(), refused) << "attempt " << attempt;
  }

  std::filesystem::remove(blocker);
  Reply r = Put(R"({"always_allow_actions":true})");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(ReadAll(blocker + "/approvals.json"), "{\n  \"always_allow\": true\n}");
}

}  // namespace
}  // namespace velmor::server
