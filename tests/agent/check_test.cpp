#include "agent/check.h"

#include <gtest/gtest.h>

#include "fakes/model_fake.h"
#include "net/client.h"

namespace velmor::agent {
namespace {

class CheckProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { net::GlobalInit(); }
  fakes::ModelFake fake_;
};

TEST_F(CheckProviderTest, OnePingWithAOneTokenLimit) {
  fake_.Enqueue(fakes::FakeReply::Text("pong"));
  auto st = CheckProvider(core::Context::Background(), "openai-compatible", fake_.BaseURL(),
                          "test-model", "sk-test");
  ASSERT_TRUE(st) << st.error().Message();
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0].body;
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["messages"], nlohmann::json::parse(R"([{"role":"user","content":"ping"}])"));
  EXPECT_EQ(body.value("max_tokens", 0), 1);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("stream"));
}

TEST_F(CheckProviderTest, RefusedRequestIsWrapped) {
  fake_.Enqueue(fakes::FakeReply::Error(401, "invalid api key"));
  auto st = CheckProvider(core::Context::Background(), "", fake_.BaseURL(), "m", "bad");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("подключение не удалось: "))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("401"), std::string::npos) << st.error().Message();
  ASSERT_NE(st.error().Cause(), nullptr);
}

TEST_F(CheckProviderTest, InvalidBaseURLMakesNoRequest) {
  auto st = CheckProvider(core::Context::Background(), "", "http://127.0.0.1:1/api", "m", "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("адрес API должен содержать /v1"))
      << st.error().Message();
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace velmor::agent
