// Signing in and out through the backend, against the fake account service.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "account/client.h"
#include "approvals/store.h"
#include "assets/assets.h"
#include "config/store.h"
#include "credentials/store.h"
#include "fakes/account_fake.h"
#include "net/client.h"
#include "server/live_server.h"
#include "server/server.h"
#include "testutil/temp_dir.h"

namespace velmor::server {
namespace {

// Fixture for the sign-in tests. Members are built in declaration order, so dir_ exists before
// home_ reads its path. They are destroyed in reverse order, so live_ and srv_ go away before the
// stores and the temporary directory.
class AuthTest : public ::testing::Test {
 protected:
  // Networking is initialised before the fake or the server is used. Each test then starts with
  // one account in the fake, an empty credential store and a backend already serving.
  void SetUp() override {
    velmor::net::GlobalInit();
    ASSERT_TRUE(fake_.ok());
    // The mixed-case e-mail and the spaces at both ends of the password let the tests show which
    // field the backend trims and which it passes on byte for byte.
    fake_.AddAccount("User@Example.com", " pass word ", "sk-user");
    cfg_ = std::make_shared<config::Store>(config::DefaultConfig());
    creds_ = credentials::NewStore(dir_.path()).value();
    approvals_ = approvals::NewStore(dir_ / "approvals.json").value();
    makeServer(fake_.BaseURL());
  }

  // Rebuilds the backend against a given account service address. live_ is reset first, so the
  // previous listener is gone before srv_ is replaced.
  void makeServer(const std::string& account_base) {
    live_.reset();
    // The config, credential and approval stores are the fixture's own shared objects. After a
    // request, the tests read them directly to see what the backend changed.
    srv_ = Server::New({.cfg = cfg_,
                        .creds = creds_,
                        .approvals = approvals_,
                        .api = std::make_shared<const account::Client>(
                            account::Client::New(account_base)),
                        .static_files = &tree_,
                        .open_url = {},
                        .launch_secret = kTestSecret});
    live_ = std::make_unique<Live>(srv_->Handler());
  }

  // Every POST carries a JSON content type, even when the body is empty, as it is for the logout
  // calls.
  Reply Post(std::string_view target, std::string body = {}) {
    return DoRequest(live_->Port(), "POST", target, std::move(body),
                     {{"Content-Type", "application/json"}});
  }
  Reply Get(std::string_view target) { return DoRequest(live_->Port(), "GET", target); }

  testutil::TempDir dir_;
  // Sets VELMOR_HOME to the temporary directory for as long as the fixture lives.
  testutil::ScopedEnv home_{"VELMOR_HOME", dir_.path()};
  fakes::FakeAccountService fake_;
  assets::FileTree tree_;
  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<credentials::Store> creds_;
  std::shared_ptr<approvals::Store> approvals_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
};

TEST_F(AuthTest, SignInStoresTheRecordAndTheKey) {
  EXPECT_EQ(Get("/api/auth/status").body(), "{\"authenticated\":false}\n");

  Reply r = Post("/api/auth/login", R"({"email":"  User@Example.com ","password":" pass word "})");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "{\"authenticated\":true,\"email\":\"User@Example.com\"}\n");
  EXPECT_EQ(r[http::field::content_type], "application/json; charset=utf-8");
  // The password went out unchanged, the e-mail trimmed.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  // An exact string comparison, so field order and the untouched password are both checked.
  EXPECT_EQ(fake_.Requests()[0].body, R"({"email":"User@Example.com","password":" pass word "})");

  // The outer check means the store could be read at all; the inner optional means a record
  // exists.
  auto stored = creds_->Load();
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->email, "User@Example.com");
  EXPECT_EQ((*stored)->api_key, "sk-user");
  // A successful sign-in also places the key in the live config, not only in the stored record.
  EXPECT_EQ(cfg_->Get().LLM.APIKey, "sk-user");
  EXPECT_EQ(Get("/api/auth/status").body(),
            "{\"authenticated\":true,\"email\":\"User@Example.com\"}\n");
}

// Each case posts one body and checks the status, the error text and how many requests reached the
// fake. Only the wrong-password case is sent on to the service. Blank or missing fields, an
// unknown extra field and an empty body are all stopped in the backend.
TEST_F(AuthTest, RefusalsAndTheirTexts) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
    bool reaches_service;
  } cases[] = {
      {R"({"email":"   ","password":"x"})", 400, "Укажите email и пароль", false},
      {R"({"email":"a@b.c","password":""})", 400, "Укажите email и пароль", false},
      {R"({"email":"a@b.c"})", 400, "Укажите email и пароль", false},
      {R"({"email":"a@b.c","password":"x","extra":1})", 400, "некорректный запрос", false},
      {"", 400, "некорректный запрос", false},
      {R"({"email":"User@Example.com","password":"wrong"})", 401, "Неверный email или пароль",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Counting by difference works because the fake's request list only grows across the loop.
    const size_t before = fake_.Requests().size();
    Reply r = Post("/api/auth/login", c.body);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), "{\"error\":\"" + c.answer + "\"}\n");
    EXPECT_EQ(fake_.Requests().size() - before, c.reaches_service ? 1u : 0u);
  }
  // None of the cases leaves a stored record, because the only forwarded case is refused by the
  // fake.
  auto stored = creds_->Load();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

// Forces each fake answer in turn. A 429 is passed through with its own text. A 500, a 200 with an
// empty api_key and a non-JSON body all become 502 with the same unreachable text.
TEST_F(AuthTest, ServiceAnswersMapToStatuses) {
  const std::string unreachable = "Не удалось связаться со 127.0.0.1. Проверьте интернет.";
  struct Case {
    int forced_status;
    std::string forced_body;
    int status;
    std::string answer;
  } cases[] = {
      {429, "{}", 429, "Слишком много попыток. Подождите минуту."},
      {500, "{}", 502, unreachable},
      {200, R"({"api_key":""})", 502, unreachable},
      {200, "not json", 502, unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forced_status);
    fake_.Force(c.forced_status, c.forced_body);
    Reply r = Post("/api/auth/login", R"({"email":"a@b.c","password":"x"})");
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), "{\"error\":\"" + c.answer + "\"}\n");
  }
  // After every failure the record is still absent and the config key is still empty.
  EXPECT_FALSE(creds_->Load()->has_value());
  EXPECT_TRUE(cfg_->Get().LLM.APIKey.empty());

  // Port 1 on loopback is expected to refuse connections, so a failed connection must give the
  // same 502 and text as a bad answer.
  makeServer("http://127.0.0.1:1");
  Reply r = Post("/api/auth/login", R"({"email":"a@b.c","password":"x"})");
  EXPECT_EQ(r.result_int(), 502);
  EXPECT_EQ(r.body(), "{\"error\":\"" + unreachable + "\"}\n");
}

TEST_F(AuthTest, FailureToStoreIsReportedLikeAnUnreachableService) {
  // A folder where credentials.enc should be: the record cannot be written.
  std::filesystem::create_directories(dir_ / "credentials.enc/inside");
  // The fake accepts this sign-in, but the record cannot be written. The reply is still 502 and no
  // key reaches the config.
  Reply r = Post("/api/auth/login", R"({"email":"User@Example.com","password":" pass word "})");
  EXPECT_EQ(r.result_int(), 502);
  EXPECT_TRUE(cfg_->Get().LLM.APIKey.empty());
}

TEST_F(AuthTest, SignOutRemovesRecordAndKey) {
  // Logging out without a record is not an error.
  EXPECT_EQ(Post("/api/auth/logout").body(), "{\"ok\":true}\n");  // not signed in: fine
  ASSERT_EQ(Post("/api/auth/login", R"({"email":"User@Example.com","password":" pass word "})")
                .result_int(),
            200);
  Reply out = Post("/api/auth/logout");
  EXPECT_EQ(out.result_int(), 200);
  EXPECT_EQ(out.body(), "{\"ok\":true}\n");
  EXPECT_TRUE(cfg_->Get().LLM.APIKey.empty());
  EXPECT_EQ(Get("/api/auth/status").body(), "{\"authenticated\":false}\n");
  // Logging out removes the record file itself, not only its contents.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "credentials.enc"));
}

// When removing the record fails, logout answers 500 and the config keeps the key.
TEST_F(AuthTest, SignOutFailureKeepsTheKey) {
  ASSERT_EQ(Post("/api/auth/login", R"({"email":"User@Example.com","password":" pass word "})")
                .result_int(),
            200);
  // Replace the record by a non-empty folder: removing it fails.
  std::filesystem::remove(dir_ / "credentials.enc");
  std::filesystem::create_directories(dir_ / "credentials.enc/inside");
  Reply out = Post("/api/auth/logout");
  EXPECT_EQ(out.result_int(), 500);
  EXPECT_EQ(out.body(), "{\"error\":\"не удалось выйти из аккаунта\"}\n");
  EXPECT_EQ(cfg_->Get().LLM.APIKey, "sk-user");
}

TEST_F(AuthTest, DamagedRecordReadsAsSignedOut) {
  // A file that cannot be read as a record counts as signed out, not as an error.
  testutil::WriteAll(dir_ / "credentials.enc", "broken");
  EXPECT_EQ(Get("/api/auth/status").body(), "{\"authenticated\":false}\n");
}

// The page going away while a sign-in waits on the account service ends
// the wait at once: the service sees the request drop instead of at the
// client's time limit, and nothing is stored.
TEST_F(AuthTest, ClosingTheConnectionCancelsTheSignIn) {
  // The backend's account service is a peer that the test can ask whether it accepted a connection
  // and whether that connection was later closed.
  SilentPeer service;
  makeServer(service.URL());
  tcp::socket page = Connect(live_->Port());
  const std::string body = R"({"email":"User@Example.com","password":" pass word "})";
  // The HTTP request is written by hand on a raw socket, with the test secret header and an exact
  // Content-Length. This lets the test close the socket while the request is still pending.
  const std::string request = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(live_->Port()) + "\r\n" + kTestSecretLine +
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  net::write(page, net::buffer(request));
  // Waits until the backend has reached the service, so the close below happens while the sign-in
  // is waiting.
  ASSERT_TRUE(service.WaitAccepted(std::chrono::seconds(10)));
  page.close();
  // The hang-up must arrive within ten seconds, which only a cancelled sign-in can give here.
  EXPECT_TRUE(service.WaitHangUp(std::chrono::seconds(10)));
  auto stored = creds_->Load();
  ASSERT_TRUE(stored);
  // The outer result was read without error, and no record was stored.
  EXPECT_FALSE(*stored);
}

}  // namespace
}  // namespace velmor::server
