// The velmor program itself: command line, headless serving, signals, exit
// statuses and the window under a virtual display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/client.h"
#include "integration/program.h"
#include "testutil/temp_dir.h"
#include "testutil/virtual_display.h"

extern char** environ;

namespace velmor {
namespace {

using namespace std::chrono_literals;

net::Request healthRequest(int port) {
  net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  return req;
}


class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { net::GlobalInit(); }
  // No update check: these programs reach nothing outside the machine.
  std::vector<std::string> Env() const {
    return {"VELMOR_HOME=" + dir_.path() + "/data", "VELMOR_UPDATE_DISABLED=1"};
  }
  testutil::TempDir dir_;
};

TEST_F(BinaryTest, HeadlessServesAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Program p({"-headless", "--port=0"}, Env());
    const int port = ListeningPort(p.ReadUntil(kListening));
    ASSERT_GT(port, 0) << p.Err();
    EXPECT_TRUE(std::regex_search(
        p.Err(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d velmor backend listening on )")));

    net::Client client;
    auto health =
        client.Do(core::Context::Background(), healthRequest(port));
    ASSERT_TRUE(health) << health.error().Message();
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(health->body.starts_with("{\"status\":\"ok\",\"time\":\"")) << health->body;

    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    // The first start made the data folder.
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/config.json"));
  }
}

// The shared objects a process has mapped.
std::string MappedFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The headless program prints the page's address with its launch secret,
// and its API answers only requests that carry that secret.
TEST_F(BinaryTest, HeadlessPrintsThePageAddressAndItsApiNeedsTheSecret) {
  Program p({"-headless", "-port", "0"}, Env());
  const std::string out = p.ReadUntil(kPageAddress);
  const int port = ListeningPort(out);
  ASSERT_GT(port, 0) << out;
  const std::string secret = PageSecret(out);
  ASSERT_EQ(secret.size(), 64u) << out;
  // The secret is printed for the person, never logged.
  EXPECT_EQ(out.find(secret), out.rfind(secret)) << out;

  struct Case {
    const char* name;
    std::string authorization;
    int status;
  };
  net::Client client;
  for (const Case& c : {Case{"without", "", 403}, Case{"wrong", "Bearer " + std::string(64, '0'), 403},
                        Case{"with", "Bearer " + secret, 200}}) {
    SCOPED_TRACE(c.name);
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/auth/status";
    if (!c.authorization.empty()) req.headers.Add("Authorization", c.authorization);
    auto answer = client.Do(core::Context::Background(), req);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
  // A second program gets a secret of its own.
  Program other({"-headless", "-port", "0"},
                {"VELMOR_HOME=" + dir_.path() + "/other", "VELMOR_UPDATE_DISABLED=1"});
  const std::string otherSecret = PageSecret(other.ReadUntil(kPageAddress));
  EXPECT_EQ(otherSecret.size(), 64u) << other.Err();
  EXPECT_NE(otherSecret, secret);
}

// The window libraries are loaded only by the window, libcurl only by the
// first outgoing request (none here: updates are off in these runs),
// MyHTML only by the first page converted and libmagic by the first file
// sent.
TEST_F(BinaryTest, HeadlessMapsNoLibraryLoadedOnFirstUse) {
  Program p({"-headless", "-port", "0"}, Env());
  const int port = ListeningPort(p.ReadUntil(kListening));
  ASSERT_GT(port, 0) << p.Err();
  net::Client client;
  auto health = client.Do(core::Context::Background(), healthRequest(port));
  ASSERT_TRUE(health) << health.error().Message();
  const std::string maps = MappedFiles(p.Pid());
  ASSERT_NE(maps.find("libc.so"), std::string::npos);
  for (const char* library :
       {"libwebkit2gtk", "libgtk-3", "libjavascriptcoregtk", "libgobject", "libcurl",
        "libmodest", "libmagic"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
}

TEST_F(BinaryTest, BusyPortEndsWithListenError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  Program p({"-headless", "-port", std::to_string(port)}, Env());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("listen: listen tcp 127.0.0.1:" + std::to_string(port) +
                         ": bind: address already in use"),
            std::string::npos)
      << p.Err();
  ::close(fd);
}

TEST_F(BinaryTest, StartupFailuresAndCommandLine) {
  std::filesystem::create_directories(dir_.path() + "/data");
  testutil::WriteAll(dir_.path() + "/data/config.json", "{broken");
  {
    Program p({"-headless"}, Env());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Err().find("startup: parse config: "), std::string::npos) << p.Err();
  }
  std::filesystem::remove(dir_.path() + "/data/config.json");
  {
    Program p({"-h"}, Env());
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Err().find("  -port int\n    \tlisten port on 127.0.0.1 (0 = random)\n"),
              std::string::npos)
        << p.Err();
  }
  {
    Program p({"-bogus"}, Env());
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_TRUE(p.Err().starts_with("flag provided but not defined: -bogus\nUsage of "))
        << p.Err();
  }
  {
    Program p({"-headless", "-port", "70000"}, Env());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Err().find("listen: "), std::string::npos) << p.Err();
  }
  {
    // Window mode without any display: the window shell's fatal form.
    Program p({"-port", "0"}, Env());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Err().find(" webview: "), std::string::npos) << p.Err();
  }
}

#if defined(VELMOR_TEST_WINDOW)

// Connections on the loopback interface whose far end is `port`, in any
// state: the web view's requests to the backend.
int ClientConnectionsTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    fields >> slot >> local >> remote;
    if (remote.size() > 5 && remote.substr(remote.size() - 4) == want) ++count;
  }
  return count;
}

TEST_F(BinaryTest, WindowLoadsTheInterfaceFromTheBackend) {
  testutil::VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  std::vector<std::string> env = Env();
  env.push_back("DISPLAY=" + display.Name());
  Program p({"-port", "0"}, env);
  const int port = ListeningPort(p.ReadUntil(kListening));
  ASSERT_GT(port, 0) << p.Err();

  // The loading page comes from the window's own scheme; only the redirect
  // makes the web view connect to the backend.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (ClientConnectionsTo(port) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(ClientConnectionsTo(port), 0) << p.Err();

  // The backend keeps answering while the window is open.
  net::Client client;
  auto health = client.Do(core::Context::Background(), healthRequest(port));
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status, 200);
  p.Signal(SIGTERM);
  p.Wait(10s);
}

#endif

}  // namespace
}  // namespace velmor
