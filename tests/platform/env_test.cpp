// The PATH look-up and the session-bus test that decides whether the
// window's libraries may look for a D-Bus session bus.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// Sets the variables for one test and puts the old values back after it.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) saved_[name] = LookupEnv(name);
    put(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) put(name, value);
  }

 private:
  // Sets name to value, or unsets it for none.
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a socket's path has room for about 100 bytes.
    static int n = 0;
    dir_ = fs::temp_directory_path() /
           ("velmor-env-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file at dir/name with the given mode.
  std::string File(const std::string& name, fs::perms mode) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, mode);
    return path.string();
  }

  // A listening Unix socket at dir/name, as a bus daemon makes.
  void Socket(const std::string& name) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockets_.push_back(fd);
  }
  ~EnvTest() override {
    for (int fd : sockets_) ::close(fd);
  }

  fs::path dir_;
  std::vector<int> sockets_;
  ScopedEnv env_;
};

TEST_F(EnvTest, LookPathFindsOnlyExecutablesInPathOrder) {
  const std::string first = File("a/tool", fs::perms::owner_all);
  File("b/tool", fs::perms::owner_all);
  File("a/plain", fs::perms::owner_read | fs::perms::owner_write);
  const std::string later = File("b/plain", fs::perms::owner_all);
  env_.Set("PATH", (dir_ / "missing").string() + ":" + (dir_ / "a").string() + ":" +
                       (dir_ / "b").string());

  EXPECT_EQ(LookPath("tool"), first);
  EXPECT_EQ(LookPath("plain"), later) << "a file that cannot run is passed over";
  EXPECT_EQ(LookPath("absent"), std::nullopt);
  EXPECT_EQ(LookPath("/no/such/program"), "/no/such/program") << "a path is not looked up";
}

// Each case: the variables of the look-up and the files that exist.
struct BusCase {
  std::string name;
  std::optional<std::string> address;
  bool runtimeDir = false;        // XDG_RUNTIME_DIR set to dir/run
  bool socketInRuntimeDir = false;
  bool socketInHomeCache = false;  // dir/home/.cache/bus
  bool dbusLaunchOnPath = false;
  bool reachable = false;
};

class SessionBusTest : public EnvTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(SessionBusTest, ReachableOnlyWhereGLibCouldFindOrStartOne) {
  const BusCase& c = GetParam();
  env_.Set("DBUS_SESSION_BUS_ADDRESS", c.address);
  env_.Set("XDG_RUNTIME_DIR",
           c.runtimeDir ? std::optional<std::string>((dir_ / "run").string()) : std::nullopt);
  env_.Set("XDG_CACHE_HOME", std::nullopt);
  env_.Set("HOME", (dir_ / "home").string());
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "home" / ".cache");
  if (c.socketInRuntimeDir) Socket("run/bus");
  if (c.socketInHomeCache) Socket("home/.cache/bus");
  if (c.dbusLaunchOnPath) File("bin/dbus-launch", fs::perms::owner_all);
  fs::create_directories(dir_ / "bin");
  env_.Set("PATH", (dir_ / "bin").string());

  EXPECT_EQ(SessionBusReachable(), c.reachable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionBusTest,
    ::testing::Values(
        BusCase{"Nothing", std::nullopt, true, false, false, false, false},
        BusCase{"AddressGiven", "unix:path=/run/user/1000/bus", true, false, false, false, true},
        BusCase{"EmptyAddressCountsAsUnset", "", true, false, false, false, false},
        BusCase{"SocketInRuntimeDir", std::nullopt, true, true, false, false, true},
        BusCase{"CacheFolderWithoutRuntimeDir", std::nullopt, false, false, true, false, true},
        BusCase{"CacheFolderIgnoredWithRuntimeDir", std::nullopt, true, false, true, false,
                false},
        BusCase{"DbusLaunchCanStartOne", std::nullopt, true, false, false, true, true}),
    [](const ::testing::TestParamInfo<BusCase>& info) { return info.param.name; });

// What a started process sees of VELMOR_TEST_OWN: sh prints its value, or
// "unset".
std::string SeenByChild() {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "printf %s \"${VELMOR_TEST_OWN-unset}\""};
  auto child = Spawn(options);
  EXPECT_TRUE(child.has_value());
  if (!child) return "";
  auto [out, err] = DrainBoth(child->StdoutFd(), child->StderrFd());
  EXPECT_TRUE(child->Wait().has_value());
  return out;
}

// A variable the program sets for its own libraries stays its own: the
// commands it starts see the environment as the person left it.
TEST(OwnVariableTest, StartedProcessesSeeThePersonsEnvironment) {
  struct Case {
    std::optional<std::string> persons;  // the value before the program set its own
    bool overwrite;
    std::string inProgram, inChild;
  };
  // The person's value first: a name the program has set once stays its own.
  const Case cases[] = {
      {"theirs", false, "theirs", "theirs"},
      {std::nullopt, false, "ours", "unset"},
      {std::nullopt, true, "ours", "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.persons.value_or("(unset)") + (c.overwrite ? ", overwrite" : ""));
    ScopedEnv env;
    env.Set("VELMOR_TEST_OWN", c.persons);
    SetOwnVariable("VELMOR_TEST_OWN", "ours", c.overwrite);
    EXPECT_EQ(Getenv("VELMOR_TEST_OWN"), c.inProgram);
    EXPECT_EQ(SeenByChild(), c.inChild);
    bool listed = false;
    for (char* e : ChildEnvironment()) {
      if (e != nullptr && std::string_view(e).starts_with("VELMOR_TEST_OWN=")) listed = true;
    }
    EXPECT_EQ(listed, c.inChild != "unset");
  }
}

}  // namespace
}  // namespace velmor::platform
