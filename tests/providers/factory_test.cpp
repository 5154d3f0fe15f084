// The factory and the backend it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "fakes/model_fake.h"
#include "net/client.h"
#include "providers/factory.h"

namespace velmor::providers {
namespace {

using message::Message;
using message::StreamChunk;

// Wraps the text as a conversation of one message with role "user", the shape that both Chat and
// ChatStreamEvents take.
std::vector<Message> Ask(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return {m};
}

// The factory must cut the blanks and trailing slashes around the base URL, so "  " + base + "//
// " comes back as base exactly. Each call must then send the model passed to that call, not the
// default model.
TEST(FactoryTest, BaseURLIsTrimmedAndCallsUseTheCallersModel) {
  net::GlobalInit();
  fakes::ModelFake fake;
  ASSERT_TRUE(fake.ok());
  auto llm = NewOpenAICompatible("sk-x", "  " + fake.BaseURL() + "//  ", "deepseek/deepseek-chat");
  auto* backend = dynamic_cast<DefaultModelProvider*>(llm.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->provider().APIBase(), fake.BaseURL());
  EXPECT_EQ(llm->GetDefaultModel(), "deepseek/deepseek-chat");

  auto r = llm->Chat(core::Context(), Ask("ping"), {}, "other-model", {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "fake reply: ping");

  // The same object must also be a StreamingEventProvider. last keeps only the final chunk's
  // Content, so the check holds only if that chunk carries the whole reply.
  auto* streaming = dynamic_cast<StreamingEventProvider*>(llm.get());
  ASSERT_NE(streaming, nullptr);
  std::string last;
  auto s = streaming->ChatStreamEvents(core::Context(), Ask("pong"), {}, "third-model", {},
                                       [&](const StreamChunk& c) { last = c.Content; });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(last, "fake reply: pong");

  // Exactly two requests reach the fake, in call order, and the key given to the factory arrives
  // as a Bearer authorization header.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body["model"], "other-model");
  EXPECT_EQ(reqs[1].body["model"], "third-model");
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-x");
}

// "  / " trims to an empty base. Construction and GetDefaultModel still succeed, and the missing
// base shows up only as the error of Chat.
TEST(FactoryTest, EmptyBaseURLFailsOnlyWhenCalled) {
  auto llm = NewOpenAICompatible("", "  / ", "m");
  ASSERT_NE(llm, nullptr);
  EXPECT_EQ(llm->GetDefaultModel(), "m");
  auto r = llm->Chat(core::Context(), Ask("x"), {}, "m", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "API base not configured");
}

// SupportsThinking flips after SetProviderName, so that flag depends on the provider name set
// after construction and not only on the base URL.
TEST(FactoryTest, ProviderSettingsPassThrough) {
  auto llm = NewOpenAICompatible("", "https://api.openai.com/v1", "gpt-4o");
  auto* backend = dynamic_cast<DefaultModelProvider*>(llm.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_TRUE(backend->SupportsNativeSearch());
  EXPECT_FALSE(backend->SupportsThinking());
  backend->SetProviderName("DeepSeek");
  EXPECT_TRUE(backend->SupportsThinking());
}

}  // namespace
}  // namespace velmor::providers
