// A whole update of the real program in headless mode: it finds the next
// release on a fake update server, downloads and verifies it (checksum and
// a minisign signature), replaces its own file and restarts on the same
// fixed port as the new version, with its data folder and sign-in kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "fakes/account_fake.h"
#include "fakes/update_fake.h"
#include "integration/program.h"
#include "net/client.h"
#include "testutil/minisign_tool.h"
#include "testutil/temp_dir.h"
#include "updater/verify.h"

namespace velmor {
namespace {

using json = nlohmann::json;

std::string hexSHA256(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : updater::SHA256(data)) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A loopback port nobody listens on right now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Processes whose parent is this one, other than `except`. The restarted
// program is orphaned when the old one exits; as a subreaper this test
// becomes its parent and can stop it.
std::vector<pid_t> adoptedChildren(pid_t except) {
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    if (ppid == ::getpid() && pid != except) pids.push_back(pid);
  }
  return pids;
}

class UpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::GlobalInit();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    account_.AddAccount("demo@velmor.test", "demo", "sk-demo");
    std::filesystem::create_directories(bin_);
    std::filesystem::copy_file(VELMOR_BINARY, program_);
  }
  void TearDown() override {
    // Whatever the test's outcome, no program is left running.
    for (pid_t pid : adoptedChildren(old_pid_)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::pair<int, json> call(const std::string& method, const std::string& path,
                            const json& body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers.Add("Authorization", "Bearer " + secret_);
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.Add("Content-Type", "application/json");
    }
    auto resp = net::Client().Do(core::Context::Background(), req);
    if (!resp) return {0, resp.error().Message()};
    return {resp->status, json::parse(resp->body, nullptr, false)};
  }

  // GET /api/update until pred holds (at most ten seconds).
  json waitForStatus(const std::function<bool(const json&)>& pred) {
    json s;
    for (int i = 0; i < 200; ++i) {
      auto [code, body] = call("GET", "/api/update");
      s = body;
      if (code == 200 && pred(s)) break;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }

  testutil::TempDir dir_;
  std::string bin_ = dir_ / "bin";
  std::string program_ = bin_ + "/velmor";
  std::string home_ = dir_ / "data";
  fakes::FakeAccountService account_;
  fakes::FakeUpdateServer updates_;
  int port_ = freePort();
  std::string secret_;
  pid_t old_pid_ = 0;
};

TEST_F(UpdateE2ETest, CheckApplyAndRestartIntoTheNewVersion) {
  const std::string next = testutil::ReadAll(VELMOR_NEXT_BINARY);
  ASSERT_FALSE(next.empty());
  testutil::WriteAll(dir_ / "velmor-next", next);
  testutil::MinisignKey key(dir_.path(), "release");
  // Signed as scripts/release.sh signs a release.
  const std::string signature =
      key.Sign(dir_ / "velmor-next", "velmor " VELMOR_NEXT_VERSION " linux/amd64");
  updates_.SetFile("velmor", next);
  json manifest;
  manifest["version"] = VELMOR_NEXT_VERSION;
  manifest["notes"] = "Новая версия";
  manifest["artifacts"]["linux/amd64"] = {
      {"url", updates_.URL("/files/velmor")}, {"sha256", hexSHA256(next)}, {"signature", signature}};
  updates_.SetManifest(manifest.dump());

  Program old({"-headless", "-port", std::to_string(port_)},
              {"VELMOR_HOME=" + home_, "VELMOR_API_BASE=" + account_.BaseURL(),
               "VELMOR_UPDATE_MANIFEST=" + updates_.URL("/update.json"),
               "VELMOR_UPDATE_PUBLIC_KEY=" + key.PublicKey()},
              program_);
  old_pid_ = old.Pid();
  const std::string started = old.ReadUntil(kPageAddress);
  ASSERT_EQ(ListeningPort(started), port_) << old.Err();
  secret_ = PageSecret(started);

  auto [login, who] =
      call("POST", "/api/auth/login", {{"email", "demo@velmor.test"}, {"password", "demo"}});
  ASSERT_EQ(login, 200) << who.dump();

  json s = waitForStatus([](const json& v) { return v.value("available", false); });
  ASSERT_TRUE(s.value("available", false)) << s.dump();
  EXPECT_EQ(s["version"], VELMOR_NEXT_VERSION);
  EXPECT_EQ(s["notes"], "Новая версия");
  EXPECT_NE(s["current_version"], VELMOR_NEXT_VERSION);

  auto [applied, answer] = call("POST", "/api/update/apply");
  ASSERT_EQ(applied, 200) << answer.dump();
  EXPECT_EQ(answer, json({{"status", "ok"}, {"version", VELMOR_NEXT_VERSION}}));
  EXPECT_EQ(testutil::ReadAll(program_), next);
  EXPECT_EQ(std::filesystem::status(program_).permissions(),
            std::filesystem::status(VELMOR_BINARY).permissions());

  // The old program ends by itself with status 0 ...
  EXPECT_EQ(old.Wait(30s), 0) << old.Err();
  // ... and the new one, sharing its output, listens on the same
  // port: the old one let go of it before starting the new one.
  const std::regex twice(
      R"(velmor backend listening on http://127\.0\.0\.1:\d+/[\s\S]*velmor backend listening on http://127\.0\.0\.1:(\d+)/)");
  std::smatch m;
  const std::string err = old.ReadUntil(twice);
  ASSERT_TRUE(std::regex_search(err, m, twice)) << err;
  EXPECT_EQ(std::stoi(m[1]), port_);
  EXPECT_EQ(err.find("address already in use"), std::string::npos) << err;
  // The page's secret came along: the open page goes on working (the calls
  // below send the old program's).
  const std::regex pageTwice(
      R"(Откройте Velmor в браузере: (\S+)\n[\s\S]*Откройте Velmor в браузере: (\S+)\n)");
  const std::string out = old.ReadUntil(pageTwice);
  ASSERT_TRUE(std::regex_search(out, m, pageTwice)) << out;
  EXPECT_EQ(m[1].str(), m[2].str());

  s = waitForStatus([](const json& v) { return !v.value("checking", true); });
  EXPECT_EQ(s["current_version"], VELMOR_NEXT_VERSION) << s.dump();
  EXPECT_FALSE(s["available"]);
  EXPECT_FALSE(s["applied"]);
  auto [status, account] = call("GET", "/api/auth/status");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(account.value("authenticated", false), true) << account.dump();
  EXPECT_EQ(account.value("email", ""), "demo@velmor.test") << account.dump();

  // The new program stops on SIGTERM like any headless run.
  const std::vector<pid_t> adopted = adoptedChildren(old_pid_);
  ASSERT_EQ(adopted.size(), 1u);
  ::kill(adopted[0], SIGTERM);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(adopted[0], &wstatus, 0), adopted[0]);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

// Releases the program must not install: the file of an older release,
// rightly signed as that one, offered under the next version's number; and
// any release while no public key is in effect (this test build has none
// built in). The program says why, keeps its file and serves on.
struct Refused {
  std::string name;
  std::string signed_as;  // the trusted comment
  bool with_key;
  std::string error;
};

class UpdateRefusedE2ETest : public UpdateE2ETest, public ::testing::WithParamInterface<Refused> {};

TEST_P(UpdateRefusedE2ETest, TheProgramKeepsItsFileAndServesOn) {
  const Refused& c = GetParam();
  const std::string next = testutil::ReadAll(VELMOR_NEXT_BINARY);
  ASSERT_FALSE(next.empty());
  testutil::WriteAll(dir_ / "velmor-next", next);
  testutil::MinisignKey key(dir_.path(), "release");
  updates_.SetFile("velmor", next);
  json manifest;
  manifest["version"] = VELMOR_NEXT_VERSION;
  manifest["artifacts"]["linux/amd64"] = {{"url", updates_.URL("/files/velmor")},
                                          {"sha256", hexSHA256(next)},
                                          {"signature", key.Sign(dir_ / "velmor-next", c.signed_as)}};
  updates_.SetManifest(manifest.dump());

  std::vector<std::string> env = {"VELMOR_HOME=" + home_,
                                  "VELMOR_UPDATE_MANIFEST=" + updates_.URL("/update.json")};
  if (c.with_key) env.push_back("VELMOR_UPDATE_PUBLIC_KEY=" + key.PublicKey());
  Program old({"-headless", "-port", std::to_string(port_)}, env, program_);
  old_pid_ = old.Pid();
  const std::string started = old.ReadUntil(kPageAddress);
  ASSERT_EQ(ListeningPort(started), port_) << old.Err();
  secret_ = PageSecret(started);

  json s = waitForStatus([](const json& v) { return v.value("available", false); });
  ASSERT_TRUE(s.value("available", false)) << s.dump();
  const std::string current = s.value("current_version", "");
  EXPECT_NE(current, VELMOR_NEXT_VERSION);

  auto [applied, answer] = call("POST", "/api/update/apply");
  EXPECT_EQ(applied, 500) << answer.dump();
  EXPECT_EQ(answer, json({{"error", c.error}}));
  // Compared as a whole: a printed difference of two program files would be huge.
  EXPECT_TRUE(testutil::ReadAll(program_) == testutil::ReadAll(VELMOR_BINARY))
      << "the program file was replaced";

  s = waitForStatus([](const json& v) { return v.contains("error"); });
  EXPECT_EQ(s.value("error", ""), c.error) << s.dump();
  EXPECT_EQ(s.value("current_version", ""), current);
  EXPECT_FALSE(s.value("applied", true));
  EXPECT_EQ(call("GET", "/health").first, 200);
  EXPECT_TRUE(adoptedChildren(old_pid_).empty()) << "a program was started";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefusedE2ETest,
    ::testing::Values(
        Refused{"OlderReleaseUnderTheNextNumber", "velmor 0.0.1 linux/amd64", true,
                "подпись обновления относится к другому выпуску: ожидалась версия " VELMOR_NEXT_VERSION
                " для linux/amd64"},
        Refused{"NoPublicKey", "velmor " VELMOR_NEXT_VERSION " linux/amd64", false,
                "эта сборка не может устанавливать обновления: в неё не встроен ключ для "
                "проверки подписи обновлений"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor
