// The settings routes and the connection test over loopback, against the
// fake model endpoint, and the table of user texts for model errors.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "approvals/store.h"
#include "config/store.h"
#include "credentials/store.h"
#include "fakes/model_fake.h"
#include "net/client.h"
#include "server/humanize.h"
#include "server/live_server.h"
#include "server/server.h"
#include "testutil/temp_dir.h"

namespace velmor::server {
namespace {

using namespace std::chrono_literals;

// Expected text for a refused key or an exhausted limit; the models-list 401 and 403 outcomes and
// the 401 rows of the error table all give it.
const std::string kKeyText = "Ключ не подошёл или лимит исчерпан. Пополните баланс в личном кабинете";
const std::string kNoConnection = "Нет связи с сервисом. Проверьте интернет";

// Port numbers end up in error texts (the address of a failed request);
// some digit runs would match the status rows of the error table first.
bool TextSafePort(int port) {
  // The port's decimal digits are searched for each status code as a substring. For example, 14012
  // contains "401", so an error that quotes that address would humanize as a key error; the last
  // row of the error table shows exactly that.
  const std::string digits = std::to_string(port);
  for (const char* bad : {"401", "402", "403", "404", "429"}) {
    if (digits.find(bad) != std::string::npos) return false;
  }
  return true;
}

// A model fake on a port that is safe in error texts.
std::unique_ptr<fakes::ModelFake> SafeFake() {
  // Port 0 lets the system choose a port. A fake that failed to start or landed on an unsafe port
  // is dropped, and the loop tries again.
  for (;;) {
    auto fake = std::make_unique<fakes::ModelFake>(0, 4);
    if (fake->ok() && TextSafePort(fake->port())) return fake;
  }
}

// A loopback port with nothing listening on it, safe in error texts.
int ClosedSafePort() {
  for (;;) {
    net::io_context ioc;
    // Binding port 0 on loopback reserves a free port only while the acceptor lives. Returning
    // destroys the acceptor, so nothing listens there afterwards.
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const int port = acceptor.local_endpoint().port();
    if (TextSafePort(port)) return port;  // closed when the acceptor goes
  }
}

// Reads the whole file into one string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsTest : public ::testing::Test {
 protected:
  // The fake starts first because its base URL feeds the environment variable and the config. The
  // credentials and the config both carry the key sk-ann. serve() comes last because it reads
  // every store set up here.
  void SetUp() override {
    velmor::net::GlobalInit();
    fake_ = SafeFake();
    base_env_.emplace("VELMOR_LLM_BASE_URL", fake_->BaseURL());
    creds_ = credentials::NewStore(dir_.path()).value();
    ASSERT_TRUE(creds_->Save(credentials::Data{"ann@example.com", "sk-ann"}));
    config::Config c = config::DefaultConfig();
    c.LLM.BaseURL = fake_->BaseURL();
    c.LLM.APIKey = "sk-ann";
    cfg_ = std::make_shared<config::Store>(c);
    approvals_ = approvals::NewStore(dir_ / "approvals.json").value();
    serve();
  }

  // The previous live server is dropped before a new Server is built. The Server takes the cfg_,
  // creds_ and approvals_ pointers as they are at this moment, so replacing a store only takes
  // effect after another serve().
  void serve(std::chrono::milliseconds budget = kSettingsTestBudget) {
    live_.reset();
    Deps deps;
    deps.cfg = cfg_;
    deps.creds = creds_;
    deps.approvals = approvals_;
    deps.settings_test_budget = budget;
    deps.launch_secret = kTestSecret;
    srv_ = Server::New(std::move(deps));
    live_ = std::make_unique<Live>(srv_->Handler());
  }

  // Builds a new store rather than changing the current one. A running server keeps seeing the old
  // base URL until serve() is called.
  void SetBaseURL(const std::string& base) {
    config::Config c = cfg_->Get();
    c.LLM.BaseURL = base;
    cfg_ = std::make_shared<config::Store>(c);
  }

  Reply Put(std::string body) {
    return DoRequest(live_->Port(), "PUT", "/api/settings", std::move(body),
                     {{"Content-Type", "application/json"}});
  }
  // The body's content plays no part in any expected result of the connection test.
  Reply Test() { return DoRequest(live_->Port(), "POST", "/api/settings/test", "ignored"); }

  // Builds the exact bytes the settings routes answer with: this key order, the model taken from
  // the current config, and a trailing newline.
  std::string SettingsBody(std::string_view level, bool always) {
    return "{\"access_level\":\"" + std::string(level) + "\",\"model\":\"" + cfg_->Get().LLM.Model +
           "\",\"always_allow_actions\":" + (always ? "true" : "false") + "}\n";
  }

  size_t ChatRequests() const {
    size_t n = 0;
    // Counts only chat-completion requests, which are the provider check; the models-list request
    // is left out. A bool adds 0 or 1.
    for (const auto& r : fake_->Requests()) n += r.path.ends_with("/chat/completions");
    return n;
  }

  // Members initialize in declaration order, so dir_ must come before home_, which points
  // VELMOR_HOME at it; config.json is then written into the temporary directory.
  testutil::TempDir dir_;
  testutil::ScopedEnv home_{"VELMOR_HOME", dir_.path()};
  std::unique_ptr<fakes::ModelFake> fake_;
  // Optional because the variable can only be set in SetUp, once the fake's base URL is known.
  std::optional<testutil::ScopedEnv> base_env_;
  std::shared_ptr<credentials::Store> creds_;
  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<approvals::Store> approvals_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
};

// The defaults are internet_only without always-allow. Changing the preference straight in the
// store shows that GET reads the store on every request.
TEST_F(SettingsTest, GetAnswersTheCurrentSettings) {
  Reply r = DoRequest(live_->Port(), "GET", "/api/settings");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(r.body(), SettingsBody("internet_only", false));

  ASSERT_TRUE(approvals_->SetAlwaysAllow(true));
  EXPECT_EQ(DoRequest(live_->Port(), "GET", "/api/settings").body(), SettingsBody("internet_only", true));
}

TEST_F(SettingsTest, PutChangesWhatItNames) {
  const std::string bad_request = "{\"error\":\"некорректный запрос\"}\n";
  const std::string unknown_level = "{\"error\":\"неизвестный уровень доступа\"}\n";
  // The rows run in order against shared state, and level and always give the state after each
  // row. A rejected row therefore leaves the previous values; for example, after "FULL" fails, the
  // level stays full. Surrounding whitespace is trimmed, but case is not folded. A null leaves its
  // field unchanged, a non-string level or a model field gives a bad request, and so does an empty
  // body.
  struct Case {
    std::string body;
    int status;
    std::string level;  // after the request
    bool always;
    std::string answer;  // empty: the settings body
  } cases[] = {
      {R"({"access_level":"  full \n"})", 200, "full", false, ""},
      {R"({"access_level":"FULL"})", 400, "full", false, unknown_level},
      {R"({"access_level":"   "})", 400, "full", false, unknown_level},
      {R"({"access_level":"nothing","always_allow_actions":true})", 400, "full", false,
       unknown_level},
      {R"({"always_allow_actions":true})", 200, "full", true, ""},
      {R"({"access_level":null,"always_allow_actions":null})", 200, "full", true, ""},
      {R"({"access_level":"files_and_internet","always_allow_actions":false})", 200,
       "files_and_internet", false, ""},
      {R"({"access_level":1})", 400, "files_and_internet", false, bad_request},
      {R"({"model":"other"})", 400, "files_and_internet", false, bad_request},
      {"", 400, "files_and_internet", false, bad_request},
      {R"({"access_level":"internet_only"})", 200, "internet_only", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Put(c.body);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.answer.empty() ? SettingsBody(c.level, c.always) : c.answer);
    EXPECT_EQ(cfg_->Get().Agent.AccessLevel.str(), c.level);
    EXPECT_EQ(approvals_->AlwaysAllow(), c.always);
    // The file says the same as memory.
    auto saved = config::LoadFrom(dir_.path());
    ASSERT_TRUE(saved);
    // The level is compared only once config.json exists.
    if (std::filesystem::exists(dir_ / "config.json")) {
      EXPECT_EQ(saved->Agent.AccessLevel.str(), c.level);
    }
  }
}

// A PUT that names only the preference still writes config.json. A fresh store opened on the same
// approvals file reads the preference back, so it reached disk.
TEST_F(SettingsTest, PutWithoutALevelStillSavesTheConfiguration) {
  ASSERT_FALSE(std::filesystem::exists(dir_ / "config.json"));
  Reply r = Put(R"({"always_allow_actions":true})");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config.json"));
  EXPECT_TRUE(approvals::NewStore(dir_ / "approvals.json").value()->AlwaysAllow());
}

TEST_F(SettingsTest, PreferenceThatCannotBeSavedAnswers500AndKeepsTheLevel) {
  // A file where the preference's folder should be.
  std::ofstream(dir_ / "blocker") << "x";
  // The store's folder path runs through a regular file, so saving the preference must fail. This
  // store is built directly instead of through NewStore, and serve() hands it to a new server.
  approvals_ = std::make_shared<approvals::Store>(dir_ / "blocker/approvals.json", false);
  serve();

  Reply r = Put(R"({"access_level":"full","always_allow_actions":true})");
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"не удалось сохранить настройку подтверждений\"}\n");
  // The level was applied and written before the preference failed, and it is not rolled back:
  // both memory and config.json say full.
  EXPECT_EQ(cfg_->Get().Agent.AccessLevel.str(), "full");
  EXPECT_NE(ReadFile(dir_ / "config.json").find("\"full\""), std::string::npos);
}

TEST_F(SettingsTest, ConnectionTestWithoutAKeyAsksToSignIn) {
  // A key of only spaces counts as no key. The answer is still 200 with ok false, and the fake is
  // never contacted.
  cfg_->SetAPIKey("  ");
  Reply r = Test();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "{\"error\":\"Войдите в аккаунт\",\"ok\":false}\n");
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(SettingsTest, ConnectionTestAsksTheModelsListFirst) {
  Reply r = Test();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "{\"message\":\"Подключено\",\"ok\":true}\n");
  auto requests = fake_->Requests();
  // A good models list is enough: exactly one request, to the models path, carrying the key as a
  // bearer token, and no provider check.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].authorization, "Bearer sk-ann");
}

TEST_F(SettingsTest, TrailingSlashesOfTheBaseAreDropped) {
  // Two trailing slashes on the base are both removed; the request path stays /v1/models.
  SetBaseURL(fake_->BaseURL() + "//");
  serve();
  EXPECT_EQ(Test().body(), "{\"message\":\"Подключено\",\"ok\":true}\n");
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(fake_->Requests()[0].path, "/v1/models");
}

TEST_F(SettingsTest, ConnectionTestOutcomes) {
  // The models status decides alone when it is 401 or 403 (a key error, no chat request) or 204
  // (connected). Any other status, such as 404, 500 or 302, falls through to one provider check,
  // and that check's answer is humanized.
  struct Case {
    std::string name;
    int models_status;
    std::optional<fakes::FakeReply> chat;  // the provider check's answer
    size_t chat_requests;
    std::string answer;
  } cases[] = {
      {"models 403", 403, std::nullopt, 0, "{\"error\":\"" + kKeyText + "\",\"ok\":false}\n"},
      {"models 401", 401, std::nullopt, 0, "{\"error\":\"" + kKeyText + "\",\"ok\":false}\n"},
      {"models 204", 204, std::nullopt, 0, "{\"message\":\"Подключено\",\"ok\":true}\n"},
      {"models 404, check passes", 404, fakes::FakeReply::Text("pong"), 1,
       "{\"message\":\"Подключено\",\"ok\":true}\n"},
      {"models 500, check rate limited", 500, fakes::FakeReply::Error(429, "slow down"), 1,
       "{\"error\":\"Слишком много запросов. Попробуйте через минуту\",\"ok\":false}\n"},
      {"models 404, model missing", 404,
       fakes::FakeReply::Error(404, "The model does not exist", "model_not_found"), 1,
       "{\"error\":\"Модель недоступна. Попробуйте позже\",\"ok\":false}\n"},
      {"models 404, key refused by the check", 404, fakes::FakeReply::Error(401, "bad key"), 1,
       "{\"error\":\"" + kKeyText + "\",\"ok\":false}\n"},
      {"models 302, check fails otherwise", 302, fakes::FakeReply::Error(500, "boom"), 1,
       "{\"error\":\"Не удалось получить ответ. Попробуйте ещё раз\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per row keeps request logs and queued replies from carrying over. Its new port
    // means the base URL and the server must be rebuilt too.
    fake_ = SafeFake();
    SetBaseURL(fake_->BaseURL());
    serve();
    fake_->SetModelsReply(c.models_status, "{}");
    if (c.chat) fake_->Enqueue(*c.chat);
    Reply r = Test();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), c.answer);
    EXPECT_EQ(ChatRequests(), c.chat_requests);
  }
}

// Answers every connection with `reply` and closes it at once, so a body
// shorter than its Content-Length breaks off.
class CannedServer {
 public:
  // Members initialize in declaration order, so thread_ starts only after acceptor_ is bound and
  // reply_ is set.
  explicit CannedServer(std::string reply)
      : reply_(std::move(reply)),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        thread_([this] { run(); }) {}
  ~CannedServer() {
    // The accept in run() blocks, so a throwaway connection wakes it. run() then sees stop_ and
    // returns, and join can finish.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }

 private:
  void run() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      // stop_ is checked after accept returns, so the waking connection is never answered or
      // counted.
      if (stop_ || ec) return;
      ++connections_;
      std::string head;
      char c = 0;
      while (!head.ends_with("\r\n\r\n") && sock.read_some(net::buffer(&c, 1), ec) == 1) head += c;
      // The reply goes out whole, and the socket closes at the end of the iteration. With
      // Content-Length 100 but only "abc" sent, the client sees the body break off.
      net::write(sock, net::buffer(reply_), ec);
    }
  }

  std::string reply_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(SettingsTest, TheModelsListStatusDecidesEvenWhenItsBodyBreaksOff) {
  const struct {
    std::string status;
    std::string answer;
  } cases[] = {
      {"403 Forbidden", "{\"error\":\"" + kKeyText + "\",\"ok\":false}\n"},
      {"200 OK", "{\"message\":\"Подключено\",\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    CannedServer models("HTTP/1.1 " + c.status + "\r\nContent-Length: 100\r\n\r\nabc");
    SetBaseURL("http://127.0.0.1:" + std::to_string(models.port()) + "/v1");
    serve();
    EXPECT_EQ(Test().body(), c.answer);
    // One connection means the status alone decided and no provider check followed.
    EXPECT_EQ(models.connections(), 1);  // no provider check after it
  }
}

TEST_F(SettingsTest, NoConnectionAtAll) {
  // Nothing listens on the port, so the models request fails to connect and the answer is the
  // no-connection text.
  SetBaseURL("http://127.0.0.1:" + std::to_string(ClosedSafePort()) + "/v1");
  serve();
  EXPECT_EQ(Test().body(), "{\"error\":\"" + kNoConnection + "\",\"ok\":false}\n");
}

TEST_F(SettingsTest, TheBudgetEndsASlowCheck) {
  // A 300 ms budget. The 404 models list forces the provider check, whose headers would arrive
  // only after 60 s; the budget ends the wait, and the outcome reads as no connection.
  serve(300ms);
  fake_->SetModelsReply(404, "{}");
  fakes::FakeReply slow = fakes::FakeReply::Text("late");
  slow.header_delay = 60s;
  fake_->Enqueue(slow);
  EXPECT_EQ(Test().body(), "{\"error\":\"" + kNoConnection + "\",\"ok\":false}\n");
}

// The page going away while the connection test waits on the model
// endpoint ends the wait at once, not at the test's time limits.
TEST_F(SettingsTest, ClosingTheConnectionCancelsTheTest) {
  SilentPeer endpoint;
  SetBaseURL(endpoint.URL("/v1"));
  serve();
  // A raw request over its own socket, carrying the launch secret line, so the test can close the
  // page side itself.
  tcp::socket page = Connect(live_->Port());
  net::write(page, net::buffer("POST /api/settings/test HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(live_->Port()) + "\r\n" + kTestSecretLine +
                               "Content-Length: 0\r\n\r\n"));
  // The endpoint's accept shows the test is now waiting on it; closing the page must then make the
  // server hang up on the endpoint well before 10 s.
  ASSERT_TRUE(endpoint.WaitAccepted(10s));
  page.close();
  EXPECT_TRUE(endpoint.WaitHangUp(10s));
}

TEST_F(SettingsTest, ABaseURLThatTheCheckRefusesMeansTheServiceIsDown) {
  // The models list lives there but does not decide; the check refuses
  // the address before sending anything.
  SetBaseURL("http://127.0.0.1:" + std::to_string(fake_->port()) + "/api");
  // The base path is /api rather than /v1. The models list there answers 404 and so does not
  // decide; the check then refuses the address without sending, so no chat request is made.
  serve();
  fake_->SetModelsReply(404, "{}");
  EXPECT_EQ(Test().body(), "{\"error\":\"Сервис временно недоступен\",\"ok\":false}\n");
  EXPECT_EQ(ChatRequests(), 0u);
}

// Matching ignores case and lowers Unicode as well, as the Kelvin-sign and dotted-İ rows show.
// Rows are tried in a fixed order and the first match decides. For example, "адрес api 401" gives
// the service text because the address rows come before the 401 row, and "429 after 403" gives the
// refusal because 403 is tried before 429.
TEST(HumanizeLLMError, Table) {
  const std::string service = "Сервис временно недоступен";
  const std::string refused = "Сервис отклонил запрос. Пополните баланс в личном кабинете";
  const std::string funds = "На счёте закончились средства или исчерпана квота";
  const std::string rate = "Слишком много запросов. Попробуйте через минуту";
  const std::string model = "Модель недоступна. Попробуйте позже";
  const std::string longer = "Диалог слишком длинный. Начните новый диалог";
  const std::string other = "Не удалось получить ответ. Попробуйте ещё раз";
  struct Case {
    std::string error;
    std::string text;
  } cases[] = {
      {"API base not configured", service},
      {"некорректный адрес API: parse error", service},
      {"АДРЕС API должен начинаться с http:// или https://", service},
      {"401 unauthorized", kKeyText},
      {"Unauthorized", kKeyText},
      {"Incorrect or INVALID API KEY provided", kKeyText},
      {"INVALID API \u212AEY", kKeyText},  // the Kelvin sign lowers to k
      {"API request failed:\n  Status: 403\n  Body:   {}", refused},
      {"Forbidden", refused},
      {"API request failed:\n  Status: 402\n  Body:   {}", funds},
      {"Insufficient balance", funds},
      {"\u0130NSUFFICIENT BALANCE", funds},  // İ lowers to i
      {"You exceeded your current QUOTA", funds},
      {"API request failed:\n  Status: 429\n  Body:   {}", rate},
      {"Rate limit reached for requests", rate},
      {"API request failed:\n  Status: 404\n  Body:   {}", model},
      {"model not found: x", model},
      {"{\"code\":\"model_not_found\"}", model},
      {"maximum context length is 8192 tokens", longer},
      {"exceeds the context window", longer},
      {"Too many tokens in request", longer},
      {"Post \"http://nowhere.invalid/v1/chat/completions\": dial tcp: lookup nowhere.invalid: "
       "no such host",
       kNoConnection},
      {"подключение не удалось: dial tcp 127.0.0.1:9: connect: connection refused", kNoConnection},
      {"context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       kNoConnection},
      {"i/o timeout", kNoConnection},
      {"context deadline exceeded", kNoConnection},
      {"API request failed:\n  Status: 500\n  Body:   oops", other},
      {"", other},
      // The first matching row decides.
      {"adres api: 401 timeout", kKeyText},
      {"адрес api 401", service},
      {"429 after 403", refused},
      {"rate limit: 404", rate},
      {"connect to 127.0.0.1:14012: connection refused", kKeyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(humanizeLLMError(core::Error::New(c.error)), c.text);
  }
  // A success status humanizes to an empty string, unlike an empty error, which gives the generic
  // text.
  EXPECT_EQ(humanizeLLMError(core::Status{}), "");
  EXPECT_EQ(humanizeLLMError(core::Status(core::Fail("forbidden"))), refused);
  // A wrapping error is judged by its whole text.
  EXPECT_EQ(humanizeLLMError(core::Error::Prefix("подключение не удалось: ",
                                                 core::Error::New("Status: 429"))),
            rate);
}

}  // namespace
}  // namespace velmor::server
