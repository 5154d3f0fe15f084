// The system opener, with a stand-in xdg-open found first on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/opener.h"

namespace velmor::platform {
namespace {

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-opener-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::string old_path_;
};

TEST_F(OpenerTest, PassesTheAddressAsOneArgumentWithoutAShell) {
  const std::string fifo = dir_ + "/args";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream script(dir_ + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << fifo << "'\n";
  }
  std::filesystem::permissions(dir_ + "/xdg-open", std::filesystem::perms::owner_all);
  setenv("PATH", dir_.c_str(), 1);

  // Characters a shell would act on must arrive as they are.
  const std::string address = "https://example.com/?a=1&b=$(touch pwned) 'q' `x`; y";
  ASSERT_TRUE(OpenURL(address).has_value());
  std::ifstream in(fifo);  // blocks until the stand-in writes
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "1|" + address);
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenerTest, FailsWhenTheHandlerCannotBeStarted) {
  setenv("PATH", dir_.c_str(), 1);  // no xdg-open here
  auto st = OpenURL("https://example.com");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace velmor::platform
