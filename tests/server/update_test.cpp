// The update routes with the real updater against a fake update server,
// installing into a copy of a program file; the restart is counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "approvals/store.h"
#include "buildinfo/version.h"
#include "config/store.h"
#include "core/context.h"
#include "credentials/store.h"
#include "fakes/update_fake.h"
#include "net/client.h"
#include "server/live_server.h"
#include "server/server.h"
#include "testutil/minisign_tool.h"
#include "testutil/temp_dir.h"
#include "updater/updater.h"
#include "updater/verify.h"

namespace velmor::server {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;

// Lowercase hex, high nibble first; a byte 0xa3 becomes "a3".
std::string hexSHA256(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : updater::SHA256(data)) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

const std::string kOld = "old program";
// 12 + 3000 = 3012 bytes, distinct from kOld, so an install is visible in the program file.
const std::string kNew = "new program " + std::string(3000, 'n');

class UpdateRoutes : public ::testing::Test {
 protected:
  // The program file starts as kOld. The fake serves kNew, and the manifest is signed for kNew.
  void SetUp() override {
    ::velmor::net::GlobalInit();
    testutil::WriteAll(program_, kOld);
    fake_.SetFile("velmor", kNew);
    SetManifest(kNew);
  }
  void TearDown() override {
    // Cancelling first stops the update check before the live server and the Server go. cancel_
    // defaults to a no-op, so TearDown also works when Start never ran, and tests call it
    // themselves to start again.
    cancel_();
    live_.reset();
    srv_.reset();
  }

  // A manifest of release 99.1.0 whose file is content: its checksum and
  // its signature by the key in effect.
  void SetManifest(const std::string& content) {
    // The content is written to a file so the signing tool can sign it. The checksum and signature
    // describe this content only; the file the fake serves is set separately, and
    // FailedInstallKeepsTheReleaseForAnotherTry relies on that mismatch.
    testutil::WriteAll(keys_ / "file", content);
    nlohmann::json m;
    m["version"] = "99.1.0";
    m["notes"] = "Новое:\nбыстрее";
    m["artifacts"]["linux/amd64"] = {
        {"url", fake_.URL("/files/velmor")},
        {"sha256", hexSHA256(content)},
        {"signature", key_.Sign(keys_ / "file", "velmor 99.1.0 linux/amd64")}};
    fake_.SetManifest(m.dump());
  }

  // Starts the backend with the updater (or none) and the update check.
  void Start(bool with_updater = true) {
    Deps deps;
    deps.cfg = std::make_shared<config::Store>(config::DefaultConfig());
    deps.creds = credentials::NewStore(data_.path()).value();
    deps.approvals = approvals::NewStore(data_ / "approvals.json").value();
    if (with_updater) {
      updater::Options options;
      options.executable = program_;
      deps.updater = std::make_shared<const updater::Updater>(options);
    }
    // Counts restarts and returns restart_result_, which is success by default, so tests can make
    // the restart fail.
    deps.restart = [this]() -> core::Status {
      restarts_++;
      return restart_result_;
    };
    deps.restart_delay = 100ms;
    deps.launch_secret = kTestSecret;
    // dev_origins lets the development origin used in the first test pass the origin check.
    deps.dev_origins = true;
    srv_ = Server::New(std::move(deps));
    // The check runs under root_, so cancel_ in TearDown ends it.
    std::tie(root_, cancel_) = core::WithCancel(core::Context::Background());
    live_ = std::make_unique<Live>(srv_->Handler());
    srv_->StartUpdateCheck(root_);
  }

  nlohmann::json Status() {
    Reply r = DoRequest(live_->Port(), "GET", "/api/update");
    EXPECT_EQ(r.result_int(), 200);
    return nlohmann::json::parse(r.body());
  }
  // Polls the status until the check is over.
  nlohmann::json Checked() {
    nlohmann::json s;
    // Up to 500 polls 10 ms apart, about 5 s. If the check never ends, the last status is returned
    // as it is.
    for (int i = 0; i < 500; ++i) {
      s = Status();
      if (!s["checking"].get<bool>()) break;
      std::this_thread::sleep_for(10ms);
    }
    return s;
  }
  Reply Apply(std::vector<std::pair<std::string, std::string>> headers = {}) {
    return DoRequest(live_->Port(), "POST", "/api/update/apply", "", std::move(headers));
  }

  fakes::FakeUpdateServer fake_;
  // Declared after fake_ because its value uses the fake's URL. VELMOR_UPDATE_DISABLED is unset,
  // so updates are on unless a test sets it.
  ScopedEnv manifest_env_{"VELMOR_UPDATE_MANIFEST", fake_.URL("/update.json")};
  ScopedEnv disabled_env_{"VELMOR_UPDATE_DISABLED", std::nullopt};
  TempDir keys_;
  // keys_ must precede key_, and key_ must precede key_env_, which takes its public key.
  testutil::MinisignKey key_{keys_.path(), "release"};
  ScopedEnv key_env_{"VELMOR_UPDATE_PUBLIC_KEY", key_.PublicKey()};
  ScopedEnv kesh_key_env_{"KESH_UPDATE_PUBLIC_KEY", std::nullopt};
  TempDir dir_;
  TempDir data_;
  std::string program_ = dir_ / "velmor";
  core::Context root_;
  core::CancelFunc cancel_ = [] {};
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
  std::atomic<int> restarts_{0};
  core::Status restart_result_;
};

TEST_F(UpdateRoutes, CheckFindsTheReleaseThenApplyInstallsAndRestarts) {
  // Holding the fake stalls the manifest download, so the first status still shows checking.
  fake_.Hold(true);
  Start();
  nlohmann::json s = Status();
  EXPECT_TRUE(s["enabled"]);
  EXPECT_TRUE(s["checking"]);
  EXPECT_FALSE(s["available"]);
  fake_.Hold(false);

  s = Checked();
  EXPECT_EQ(s.dump(), nlohmann::json::parse(
                          R"({"enabled":true,"current_version":")" +
                          std::string(buildinfo::ProgramVersion()) +
                          R"(","checking":false,"available":true,"applying":false,"applied":false,)"
                          R"("version":"99.1.0","notes":"Новое:\nбыстрее"})")
                          .dump());

  Reply r = Apply({{"Origin", "http://localhost:5173"}});  // a development origin
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "{\"status\":\"ok\",\"version\":\"99.1.0\"}\n");
  EXPECT_EQ(testutil::ReadAll(program_), kNew);
  s = Status();
  EXPECT_TRUE(s["applied"]);
  EXPECT_FALSE(s["available"]);
  EXPECT_FALSE(s["applying"]);
  EXPECT_EQ(s["version"], "99.1.0");

  // The restart comes after the delay, once.
  EXPECT_EQ(restarts_.load(), 0);
  // The restart waits 100 ms after apply, so it has not happened at once. This polls for up to 3
  // s.
  for (int i = 0; i < 300 && restarts_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(restarts_.load(), 1);
  // The release is installed: there is nothing left to apply.
  EXPECT_EQ(Apply().body(), "{\"error\":\"нет доступного обновления\"}\n");
  // Longer than the restart delay, so a second restart would have shown by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(UpdateRoutes, DisabledStateNeverChanges) {
  for (bool with_updater : {false, true}) {
    SCOPED_TRACE(with_updater);
    // Restored at the end of each iteration. TearDown inside the loop lets the next Start build a
    // fresh server.
    ScopedEnv off("VELMOR_UPDATE_DISABLED", "1");
    Start(with_updater);
    for (int i = 0; i < 2; ++i) {
      nlohmann::json s = Status();
      EXPECT_FALSE(s["enabled"]);
      EXPECT_FALSE(s["checking"]);
      EXPECT_FALSE(s["available"]);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Apply().result_int(), 400);
    TearDown();
  }
  // A disabled backend never contacted the update server.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(UpdateRoutes, ApplyBeforeAReleaseAndFromAnotherOrigin) {
  fake_.Hold(true);
  Start();
  // The check is still held, so no release is known yet and apply gives 400.
  Reply early = Apply();
  EXPECT_EQ(early.result_int(), 400);
  EXPECT_EQ(early.body(), "{\"error\":\"нет доступного обновления\"}\n");
  fake_.Hold(false);
  ASSERT_TRUE(Checked()["available"]);

  // A foreign origin is refused before anything is installed, and the release stays on offer.
  Reply foreign = Apply({{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.result_int(), 403);
  EXPECT_EQ(foreign.body(), "{\"error\":\"запрос отклонён\"}\n");
  EXPECT_EQ(testutil::ReadAll(program_), kOld);
  EXPECT_TRUE(Status()["available"]);
}

TEST_F(UpdateRoutes, OverlappingApplyIsRefused) {
  Start();
  ASSERT_TRUE(Checked()["available"]);
  // Holding only after the check finished stalls the download inside the first apply, which runs
  // on another thread.
  fake_.Hold(true);  // the download waits
  auto first = std::async(std::launch::async, [this] { return Apply(); });
  nlohmann::json s;
  for (int i = 0; i < 500; ++i) {
    s = Status();
    if (s["applying"].get<bool>()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(s["applying"]);
  Reply second = Apply();
  EXPECT_EQ(second.result_int(), 409);
  EXPECT_EQ(second.body(), "{\"error\":\"обновление уже устанавливается\"}\n");
  fake_.Hold(false);
  EXPECT_EQ(first.get().result_int(), 200);
}

TEST_F(UpdateRoutes, FailedInstallKeepsTheReleaseForAnotherTry) {
  // The manifest promises "something else" while the fake still serves kNew, so the checksum check
  // fails.
  SetManifest("something else");
  Start();
  ASSERT_TRUE(Checked()["available"]);
  Reply failed = Apply();
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_EQ(failed.body(), "{\"error\":\"контрольная сумма обновления не совпадает\"}\n");
  nlohmann::json s = Status();
  EXPECT_TRUE(s["available"]);
  EXPECT_FALSE(s["applying"]);
  EXPECT_EQ(s["error"], "контрольная сумма обновления не совпадает");
  EXPECT_EQ(testutil::ReadAll(program_), kOld);

  // The server now has the file the manifest promised: the retry works
  // and clears the error.
  fake_.SetFile("velmor", "something else");
  Reply retried = Apply();
  EXPECT_EQ(retried.result_int(), 200) << retried.body();
  s = Status();
  EXPECT_FALSE(s.contains("error"));
  EXPECT_TRUE(s["applied"]);
  EXPECT_EQ(testutil::ReadAll(program_), "something else");
}

// A build with no key to check releases with still tells of the new
// version, and says with it that it cannot install it; asked to, it
// refuses before downloading anything.
TEST_F(UpdateRoutes, WithoutAPublicKeyTheOfferSaysItCannotBeInstalled) {
  // Without a verification key the release is still offered, with this refusal as its error. Apply
  // refuses it, and the fake only ever saw manifest requests.
  const std::string refusal =
      "эта сборка не может устанавливать обновления: в неё не встроен ключ для проверки "
      "подписи обновлений";
  ScopedEnv no_key("VELMOR_UPDATE_PUBLIC_KEY", std::nullopt);
  Start();
  nlohmann::json s = Checked();
  EXPECT_TRUE(s["enabled"]);
  EXPECT_TRUE(s["available"]);
  EXPECT_EQ(s["version"], "99.1.0");
  EXPECT_EQ(s["error"], refusal);

  Reply r = Apply();
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(nlohmann::json::parse(r.body()), nlohmann::json({{"error", refusal}}));
  EXPECT_EQ(testutil::ReadAll(program_), kOld);
  s = Status();
  EXPECT_FALSE(s["applied"]);
  EXPECT_EQ(s["error"], refusal);
  for (const auto& request : fake_.Requests()) EXPECT_EQ(request.path, "/update.json");
}

TEST_F(UpdateRoutes, CheckAndRestartFailuresAreReported) {
  // A 503 manifest leaves no release and puts the server's status into the error.
  fake_.SetManifest("", 503);
  Start();
  nlohmann::json s = Checked();
  EXPECT_FALSE(s["available"]);
  EXPECT_EQ(s["error"], "не удалось загрузить манифест обновлений: сервер вернул HTTP 503");
  TearDown();

  SetManifest(kNew);
  // The install itself succeeds; the failing restart shows up as the error only after the restart
  // delay, and applied stays true.
  restart_result_ = core::Fail("не удалось перезапустить программу: fork/exec x: no");
  Start();
  ASSERT_TRUE(Checked()["available"]);
  ASSERT_EQ(Apply().result_int(), 200);
  for (int i = 0; i < 300 && !Status().contains("error"); ++i) std::this_thread::sleep_for(10ms);
  s = Status();
  EXPECT_EQ(s["error"], "не удалось перезапустить программу: fork/exec x: no");
  EXPECT_TRUE(s["applied"]);
}

}  // namespace
}  // namespace velmor::server
