// Request building: model names, member choices, tools, reasoning replay,
// thinking controls, message and tool-call serialization, headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/captured_output.h"
#include "buildinfo/build_info.h"
#include "log/logger.h"
#include "message/protocoltypes_json.h"
#include "providers/common.h"
#include "providers/common_json.h"
#include "providers/openai_compat.h"

namespace velmor::providers {
namespace {

using message::ExtraContent;
using message::FunctionCall;
using message::GoogleExtra;
using message::MakeSharedJSON;
using message::Message;
using message::ToolCall;
using message::ToolDefinition;

using OJ = nlohmann::ordered_json;
using testutil::LogCapture;

// Builds a message from role, content and optional reasoning. Tool fields are set by the caller
// when needed.
Message Msg(std::string role, std::string content, std::string reasoning = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ReasoningContent = std::move(reasoning);
  return m;
}

// Builds a call in decoded form, with Name and parsed Arguments but no Function or Type. The wire
// form is built by hand in SerializeToolCallsTest.
ToolCall DecodedCall(std::string id, std::string name, nlohmann::json args) {
  ToolCall tc;
  tc.ID = std::move(id);
  tc.Name = std::move(name);
  tc.Arguments = MakeSharedJSON(std::move(args));
  return tc;
}

// The smallest tool definition the body accepts. Its parameters object is checked in ToolsInOrder.
ToolDefinition Tool(std::string name) {
  ToolDefinition t;
  t.Function.Name = std::move(name);
  t.Function.Description = "d";
  t.Function.Parameters = MakeSharedJSON(nlohmann::json{{"type", "object"}});
  return t;
}

// The shared one-message history used where the messages themselves do not matter.
const std::vector<Message> kOneUser = {Msg("user", "hi")};

// ---- Model names ------------------------------------------------------------

TEST(NormalizeModelTest, VendorPrefixesAndRouters) {
  struct Case {
    std::string model, base, want;
  };
  // A known vendor prefix is matched without regard to case and is stripped. It is kept on router
  // bases, whose match ignores case and surrounding spaces. Only the first segment goes
  // ("google/gemini-2.5/pro" becomes "gemini-2.5/pro"). Unknown prefixes like "acme" and names
  // without a slash are left as they are.
  const std::vector<Case> cases = {
      {"deepseek/deepseek-chat", "https://api.example.com/v1", "deepseek-chat"},
      {"deepseek/deepseek-chat", buildinfo::kDefaultLLMBaseURL, "deepseek/deepseek-chat"},
      {"deepseek/deepseek-chat", "https://openrouter.ai/api/v1", "deepseek/deepseek-chat"},
      {"deepseek/deepseek-chat", "  HTTPS://OpenRouter.AI/api/v1 ", "deepseek/deepseek-chat"},
      {"DeepSeek/deepseek-chat", "https://api.example.com/v1", "deepseek-chat"},
      {"google/gemini-2.5/pro", "https://api.example.com/v1", "gemini-2.5/pro"},
      {"lmstudio/qwen3", "http://127.0.0.1:1234/v1", "qwen3"},
      {"acme/model-x", "https://api.example.com/v1", "acme/model-x"},
      {"gpt-4o", "https://api.openai.com/v1", "gpt-4o"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeModel(c.model, c.base), c.want) << c.model << " @ " << c.base;
  }
}

TEST(NormalizeModelTest, EverySeventeenPrefixIsKnown) {
  for (const char* p : {"litellm", "nearai", "venice", "moonshot", "nvidia", "groq", "ollama",
                        "deepseek", "google", "openrouter", "siliconflow", "zhipu", "mistral",
                        "vivgrid", "minimax", "novita", "lmstudio"}) {
    // The local base is not a router, so every listed prefix must be stripped, leaving "m".
    EXPECT_EQ(normalizeModel(std::string(p) + "/m", "http://127.0.0.1/v1"), "m") << p;
  }
}

TEST(NormalizeModelTest, DefaultRouterHostIsInTheRouterList) {
  EXPECT_TRUE(keepsVendorPrefix(buildinfo::kDefaultLLMBaseURL));
  EXPECT_FALSE(keepsVendorPrefix("https://api.deepseek.com/v1"));
}

// The model member of the body holds the normalized name, not the configured one.
TEST(RequestBodyTest, ModelIsSentNormalized) {
  Provider p = NewProvider("", "https://api.example.com/v1", "");
  EXPECT_EQ(p.buildRequestBody(kOneUser, {}, "deepseek/deepseek-chat", {})["model"],
            "deepseek-chat");
}

// ---- Token limit and temperature --------------------------------------------------

TEST(RequestBodyTest, MaxTokensMember) {
  struct Case {
    std::string model;
    ChatOptionValue value;
    std::string field;  // empty: no limit written
    int64_t want;
  };
  // The member name depends on the model: gpt-5, GLM (any case) and o1 names get
  // max_completion_tokens, others get max_tokens. Floats are cut toward zero, so 2.9 gives 2 and
  // -2.9 gives -2. A string or bool value writes no limit at all.
  const std::vector<Case> cases = {
      {"gpt-5-mini", int64_t{1}, "max_completion_tokens", 1},
      {"GLM-4.6", int64_t{100}, "max_completion_tokens", 100},
      {"o1-preview", int64_t{7}, "max_completion_tokens", 7},
      {"deepseek-chat", int64_t{1}, "max_tokens", 1},
      {"deepseek-chat", 2.9, "max_tokens", 2},
      {"deepseek-chat", -2.9, "max_tokens", -2},
      {"deepseek-chat", std::string("5"), "", 0},
      {"deepseek-chat", true, "", 0},
  };
  Provider p = NewProvider("", "https://api.example.com/v1", "");
  for (const auto& c : cases) {
    OJ body = p.buildRequestBody(kOneUser, {}, c.model, {{"max_tokens", c.value}});
    // Checks that a body never holds the member that was not chosen, including when no limit is
    // written.
    EXPECT_FALSE(body.contains("max_tokens") && c.field != "max_tokens") << c.model;
    EXPECT_FALSE(body.contains("max_completion_tokens") && c.field != "max_completion_tokens")
        << c.model;
    if (!c.field.empty()) {
      ASSERT_TRUE(body.contains(c.field)) << c.model;
      // Even a float option ends up as a JSON integer.
      EXPECT_TRUE(body[c.field].is_number_integer());
      EXPECT_EQ(body[c.field].get<int64_t>(), c.want) << c.model;
    }
  }
}

TEST(RequestBodyTest, MaxTokensFieldOptionWins) {
  Provider p = NewProvider("", "https://api.example.com/v1", "",
                           {WithMaxTokensField("max_output_tokens")});
  // Without the option, gpt-5 would get max_completion_tokens. The configured field name takes its
  // place.
  OJ body = p.buildRequestBody(kOneUser, {}, "gpt-5", {{"max_tokens", int64_t{3}}});
  EXPECT_EQ(body["max_output_tokens"], 3);
  EXPECT_FALSE(body.contains("max_completion_tokens"));
}

TEST(RequestBodyTest, Temperature) {
  Provider p = NewProvider("", "https://api.example.com/v1", "");
  EXPECT_EQ(p.buildRequestBody(kOneUser, {}, "deepseek-chat", {{"temperature", 0.7}})["temperature"],
            0.7);
  // For this Kimi-K2 model the temperature is always sent as 1.0, whatever value is given.
  EXPECT_EQ(p.buildRequestBody(kOneUser, {}, "moonshot/Kimi-K2-Instruct",
                               {{"temperature", 0.7}})["temperature"],
            1.0);
  // An integer temperature is written as a JSON float. A string temperature is dropped from the
  // body.
  OJ fromInt = p.buildRequestBody(kOneUser, {}, "m", {{"temperature", int64_t{1}}});
  EXPECT_TRUE(fromInt["temperature"].is_number_float());
  EXPECT_FALSE(p.buildRequestBody(kOneUser, {}, "m", {{"temperature", std::string("hot")}})
                   .contains("temperature"));
  // JSON text as sent: Go's shortest float form.
  EXPECT_NE(core::json::Dump(p.buildRequestBody(kOneUser, {}, "m", {{"temperature", 0.7}}))
                .find("\"temperature\":0.7"),
            std::string::npos);
}

// ---- Tools, native search, prompt cache key --------------------------------------

TEST(RequestBodyTest, NoToolsNoNativeSearchWritesNeitherMember) {
  // Neither tools nor tool_choice is written when there are no tools and native search is off.
  Provider p = NewProvider("", "https://api.openai.com/v1", "");
  OJ body = p.buildRequestBody(kOneUser, {}, "gpt-4o", {});
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
}

TEST(RequestBodyTest, ToolsInOrder) {
  Provider p = NewProvider("", "https://api.example.com/v1", "");
  // native_search has no effect on this base: both function tools are kept in the given order, and
  // tool_choice is "auto".
  OJ body = p.buildRequestBody(kOneUser, {Tool("read_file"), Tool("web_search")}, "m",
                               {{"native_search", true}});
  ASSERT_EQ(body["tools"].size(), 2u);  // not a native endpoint: web_search stays
  EXPECT_EQ(body["tools"][0]["type"], "function");
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read_file");
  EXPECT_EQ(body["tools"][0]["function"]["parameters"]["type"], "object");
  EXPECT_EQ(body["tools"][1]["function"]["name"], "web_search");
  EXPECT_EQ(body["tool_choice"], "auto");
}

TEST(RequestBodyTest, NativeSearchOnNativeEndpoints) {
  // The Azure base passes because a resource name comes before openai.azure.com. The bare
  // openai.azure.com host below fails.
  for (const char* base : {"https://api.openai.com/v1", "https://res1.openai.azure.com/openai"}) {
    Provider p = NewProvider("", base, "");
    EXPECT_TRUE(p.SupportsNativeSearch()) << base;
    OJ only = p.buildRequestBody(kOneUser, {}, "gpt-4o", {{"native_search", true}});
    EXPECT_EQ(only["tools"], OJ::parse(R"([{"type":"web_search_preview"}])")) << base;
    EXPECT_EQ(only["tool_choice"], "auto");

    // On a native endpoint a function tool named web_search is removed, matched without regard to
    // case. The native search tool is added after the remaining tools.
    OJ mixed = p.buildRequestBody(kOneUser, {Tool("WEB_SEARCH"), Tool("read_file")}, "gpt-4o",
                                  {{"native_search", true}});
    ASSERT_EQ(mixed["tools"].size(), 2u) << base;
    EXPECT_EQ(mixed["tools"][0]["function"]["name"], "read_file");
    EXPECT_EQ(mixed["tools"][1], OJ::parse(R"({"type":"web_search_preview"})"));
  }
  // Host compared exactly, not lower-cased, not by subdomain.
  for (const char* base : {"https://API.OPENAI.COM/v1", "https://eu.api.openai.com/v1",
                           "https://openai.azure.com/x", "https://api.example.com/v1"}) {
    EXPECT_FALSE(isNativeOpenAIOrAzureEndpoint(base)) << base;
  }
}

TEST(RequestBodyTest, NativeSearchOfWrongTypeIsReportedAndIgnored) {
  Provider p = NewProvider("", "https://api.openai.com/v1", "");
  LogCapture logs;
  // A native_search value that is not a bool is ignored. A warning is logged under
  // provider.openai_compat naming the type it had.
  OJ body = p.buildRequestBody(kOneUser, {}, "gpt-4o", {{"native_search", std::string("yes")}});
  EXPECT_FALSE(body.contains("tools"));
  std::string text = logs.Text();
  EXPECT_NE(text.find("provider.openai_compat"), std::string::npos) << text;
  EXPECT_NE(text.find("native_search option has unexpected type, ignoring"), std::string::npos);
  EXPECT_NE(text.find("type=string"), std::string::npos) << text;
}

TEST(RequestBodyTest, PromptCacheKeyOnlyOnNativeEndpoints) {
  Provider native = NewProvider("", "https://api.openai.com/v1", "");
  Provider other = NewProvider("", "https://api.example.com/v1", "");
  // The cache key is written only for native endpoints, and only when it is not empty.
  ChatOptions opts = {{"prompt_cache_key", std::string("conv-1")}};
  EXPECT_EQ(native.buildRequestBody(kOneUser, {}, "gpt-4o", opts)["prompt_cache_key"], "conv-1");
  EXPECT_FALSE(other.buildRequestBody(kOneUser, {}, "gpt-4o", opts).contains("prompt_cache_key"));
  EXPECT_FALSE(native.buildRequestBody(kOneUser, {}, "gpt-4o", {{"prompt_cache_key", std::string()}})
                   .contains("prompt_cache_key"));
}

// ---- Reasoning replay and stripping ------------------------------------------------

// A history of two turns: the first with a tool round, the second without.
std::vector<Message> TwoTurns() {
  Message call = Msg("assistant", "", "need the file");
  call.ToolCalls.push_back(DecodedCall("c1", "read_file", {{"path", "a"}}));
  Message result = Msg("tool", "contents");
  result.ToolCallID = "c1";
  // Indexes: the tool-call message is 2 and the same turn's answer is 4. Index 6 has only
  // reasoning, and index 8 is blank in both content and reasoning. Both are dropped, which leaves
  // seven messages.
  return {Msg("system", "sys"),
          Msg("user", "read a"),
          call,
          result,
          Msg("assistant", "done", "it was short"),
          Msg("user", "thanks"),
          Msg("assistant", "", "only thinking"),  // transient
          Msg("assistant", "welcome", "plain turn reasoning"),
          Msg("assistant", "  ", "  ")};  // empty
}

TEST(ReasoningTest, DeepSeekKeepsReasoningInToolRoundsOnly) {
  // The base may be a subdomain of api.deepseek.com and carry a port. Reasoning stays on indexes 2
  // and 4, the turn with a tool round, and is cleared from "welcome" in the plain turn.
  for (const char* base : {"https://api.deepseek.com/v1", "https://eu.api.deepseek.com:443/v1"}) {
    Provider p = NewProvider("", base, "");
    ASSERT_TRUE(p.requiresToolRoundReasoningReplay());
    auto out = p.prepareMessagesForRequest(TwoTurns());
    ASSERT_EQ(out.size(), 7u) << base;
    EXPECT_EQ(out[2].ReasoningContent, "need the file");
    EXPECT_EQ(out[4].ReasoningContent, "it was short");
    EXPECT_EQ(out[5].Content, "thanks");
    EXPECT_EQ(out[6].Content, "welcome");
    EXPECT_EQ(out[6].ReasoningContent, "");
  }
}

TEST(ReasoningTest, ReplayChosenByProviderName) {
  // Provider names are trimmed and matched without regard to case. The host alone can also choose
  // replay.
  for (const char* name : {"deepseek", " MiMo "}) {
    Provider p = NewProvider("", "https://api.example.com/v1", "");
    p.SetProviderName(name);
    EXPECT_TRUE(p.requiresToolRoundReasoningReplay()) << name;
  }
  Provider mimo = NewProvider("", "https://api.xiaomimimo.com/v1", "");
  EXPECT_TRUE(mimo.requiresToolRoundReasoningReplay());
}

TEST(ReasoningTest, OtherEndpointsStripEveryReasoning) {
  Provider p = NewProvider("", "https://api.example.com/v1", "");
  // Reasoning is cleared everywhere here. The tool-call message is kept because its call remains.
  auto out = p.prepareMessagesForRequest(TwoTurns());
  ASSERT_EQ(out.size(), 7u);
  for (const auto& m : out) EXPECT_EQ(m.ReasoningContent, "") << m.Content;
  // The tool-call message survives without reasoning: it still has its call.
  EXPECT_EQ(out[2].ToolCalls.size(), 1u);

  // An assistant message left with nothing is dropped.
  auto only = p.prepareMessagesForRequest({Msg("user", "q"), Msg("assistant", "", "x"),
                                           Msg("assistant", "", "")});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(p.prepareMessagesForRequest({}).empty());
}

TEST(ReasoningTest, SerializedBodyCarriesReplayedReasoning) {
  // A base without "/v1" is still recognized. In the body, an empty reasoning leaves
  // reasoning_content out, as index 6 ("welcome") shows.
  Provider p = NewProvider("", "https://api.deepseek.com", "");
  OJ body = p.buildRequestBody(TwoTurns(), {}, "deepseek-chat", {});
  EXPECT_EQ(body["messages"][2]["reasoning_content"], "need the file");
  EXPECT_FALSE(body["messages"][6].contains("reasoning_content"));
}

// ---- Thinking controls ------------------------------------------------------------

TEST(ThinkingTest, Controls) {
  struct Case {
    std::string provider, base, model;
    ChatOptionValue level;
    std::string want;  // the thinking-related members as JSON text
  };
  const std::string ds = "https://api.deepseek.com/v1";
  const std::string other = "https://api.example.com/v1";
  // For DeepSeek, the level is trimmed and matched without regard to case. low, medium and high
  // all send effort "high", xhigh sends "max", off disables thinking, and anything else adds
  // nothing. The other families are chosen by provider name, base host or model name, and only
  // handle "off". A groq name with a qwen3 model writes nothing, while qwen-max with no name does.
  const std::vector<Case> cases = {
      {"", ds, "deepseek-chat", std::string("  HIGH "),
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
      {"", ds, "deepseek-chat", std::string("low"),
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
      {"", ds, "deepseek-chat", std::string("xhigh"),
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"max"})"},
      {"", ds, "deepseek-chat", std::string("off"), R"({"thinking":{"type":"disabled"}})"},
      {"deepseek", other, "x", std::string("medium"),
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
      {"", ds, "deepseek-chat", std::string("max"), "{}"},  // unknown level
      {"", ds, "deepseek-chat", true, "{}"},                // not a text
      {"qwen", other, "qwen3", std::string("medium"), "{}"},
      {"qwen", other, "qwen3", std::string("off"), R"({"enable_thinking":false})"},
      {"dashscope-intl", other, "m", std::string("off"), R"({"enable_thinking":false})"},
      {"zhipu", other, "glm-4.6", std::string("off"), R"({"thinking":{"type":"disabled"}})"},
      {"volcengine", other, "m", std::string("Off"), R"({"thinking":{"type":"disabled"}})"},
      {"modelscope", other, "Qwen/Qwen3-8B", std::string("off"), R"({"enable_thinking":false})"},
      {"modelscope", other, "llama", std::string("off"), "{}"},
      {"", "https://ark.cn-beijing.volces.com/api/v3", "m", std::string("off"),
       R"({"thinking":{"type":"disabled"}})"},
      {"openai", other, "doubao-seed-1.6", std::string("off"),
       R"({"thinking":{"type":"disabled"}})"},
      {"", "https://dashscope.aliyuncs.com/compatible-mode/v1", "m", std::string("off"),
       R"({"enable_thinking":false})"},
      {"", other, "qwen-max", std::string("off"), R"({"enable_thinking":false})"},
      {"", other, "gpt-4o", std::string("off"), "{}"},
      {"groq", other, "qwen3", std::string("off"), "{}"},
  };
  // Each case gets a fresh Provider. The name is set only when given, so host and model detection
  // can be tested alone.
  for (const auto& c : cases) {
    Provider p = NewProvider("", c.base, "");
    if (!c.provider.empty()) p.SetProviderName(c.provider);
    OJ body = p.buildRequestBody(kOneUser, {}, c.model, {{"thinking_level", c.level}});
    // Only the three thinking-related members are copied, so the rest of the body cannot affect
    // the comparison.
    OJ got = OJ::object();
    for (const char* k : {"thinking", "reasoning_effort", "enable_thinking"}) {
      if (body.contains(k)) got[k] = body[k];
    }
    EXPECT_EQ(got, OJ::parse(c.want)) << c.provider << " " << c.base << " " << c.model;
  }
}

TEST(ThinkingTest, AdaptiveOnDeepSeekIsReportedAndAddsNothing) {
  Provider p = NewProvider("", "https://api.deepseek.com/v1", "");
  LogCapture logs;
  // "adaptive" is not mapped for DeepSeek. The body is left without thinking members, and the
  // warning records both api_base and the level.
  OJ body = p.buildRequestBody(kOneUser, {}, "deepseek-chat",
                               {{"thinking_level", std::string("adaptive")}});
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_FALSE(body.contains("reasoning_effort"));
  std::string text = logs.Text();
  EXPECT_NE(text.find("DeepSeek does not support thinking_level=\"adaptive\"; using provider "
                      "default thinking behavior"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("api_base=https://api.deepseek.com/v1"), std::string::npos) << text;
  EXPECT_NE(text.find("thinking_level=adaptive"), std::string::npos) << text;
}

// ---- Extra body, stream flag, headers, base URL -----------------------------------------

TEST(RequestBodyTest, ExtraBodyIsMergedLastAndStreamOverridesIt) {
  // The extra body is merged after the options: its temperature 0.1 replaces 0.7, and top_k and
  // stream false are added. The streamed body then sets stream to true after the merge.
  Provider p = NewProvider(
      "", "https://api.example.com/v1", "",
      {WithExtraBody(MakeSharedJSON({{"stream", false}, {"temperature", 0.1}, {"top_k", 5}}))});
  OJ plain = p.buildRequestBody(kOneUser, {}, "m", {{"temperature", 0.7}});
  EXPECT_EQ(plain["temperature"], 0.1);
  EXPECT_EQ(plain["top_k"], 5);
  EXPECT_EQ(plain["stream"], false);
  OJ streamed = p.buildStreamRequestBody(kOneUser, {}, "m", {});
  EXPECT_EQ(streamed["stream"], true);
}

TEST(HeadersTest, RequestHeaders) {
  Provider p = NewProvider("sk-1", "https://api.example.com/v1", "",
                           {WithUserAgent("Velmor/1"),
                            WithCustomHeaders({{"x-api-key", "k"},
                                               {"authorization", "Token t"},
                                               {"   ", "skipped"}})});
  // The four fields are Content-Type, User-Agent, Authorization and X-Api-Key. The custom
  // "authorization" replaces the Bearer key rather than adding a second value, and the blank-named
  // header is skipped.
  net::Headers plain = p.requestHeaders(false);
  EXPECT_EQ(plain.Get("Content-Type"), "application/json");
  EXPECT_FALSE(plain.Has("Accept"));
  EXPECT_EQ(plain.Get("User-Agent"), "Velmor/1");
  EXPECT_EQ(plain.Get("Authorization"), "Token t");  // custom header replaces the key
  EXPECT_EQ(plain.Values("Authorization").size(), 1u);
  bool canonical = false;
  for (const auto& f : plain.Fields()) canonical |= f.name == "X-Api-Key";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(plain.Fields().size(), 4u);
  EXPECT_EQ(p.requestHeaders(true).Get("Accept"), "text/event-stream");

  // An empty key sends no Authorization, and there is no User-Agent unless the option sets one.
  Provider anonymous = NewProvider("", "https://api.example.com/v1", "");
  EXPECT_FALSE(anonymous.requestHeaders(false).Has("Authorization"));
  EXPECT_FALSE(anonymous.requestHeaders(false).Has("User-Agent"));
}

TEST(HeadersTest, CanonicalHeaderKey) {
  // Each dash-separated word gets an upper-case first letter and lower-case rest. A name holding a
  // space is returned as it was.
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(ProviderTest, BaseURLLosesEveryTrailingSlash) {
  // Every trailing slash is removed, not just one.
  EXPECT_EQ(NewProvider("", "http://127.0.0.1:8080/v1///", "").APIBase(), "http://127.0.0.1:8080/v1");
}

TEST(ProviderTest, ProviderNameAndThinkingSupport) {
  Provider p = NewProvider("", "https://api.example.com/v1", "");
  EXPECT_FALSE(p.SupportsThinking());
  // The stored name is trimmed and lower-cased, and a DeepSeek name alone enables thinking.
  p.SetProviderName("  DeepSeek ");
  EXPECT_EQ(p.ProviderName(), "deepseek");
  EXPECT_TRUE(p.SupportsThinking());
  // Host matching ignores case, surrounding spaces and the port. The host must be api.deepseek.com
  // or end in ".api.deepseek.com", so "xapi" and the ".evil" suffix fail.
  EXPECT_TRUE(NewProvider("", " https://API.DeepSeek.com:8443/v1", "").SupportsThinking());
  EXPECT_FALSE(NewProvider("", "https://notapi.deepseek.com.evil/v1", "").SupportsThinking());
  EXPECT_FALSE(NewProvider("", "https://xapi.deepseek.com/v1", "").SupportsThinking());
}

// ---- Message and tool-call serialization ----------------------------------------------

TEST(SerializeMessagesTest, PlainMessages) {
  Message tool = Msg("tool", "");
  tool.ToolCallID = "c1";
  Message assistant = Msg("assistant", "", "why");
  assistant.ToolCalls.push_back(DecodedCall("c1", "f", {{"a", 1}}));
  // Content is written even when empty. tool_call_id and reasoning_content appear only when set.
  // Decoded calls carry no "type", and their arguments are sent as a JSON string.
  OJ out = SerializeMessages({Msg("user", ""), tool, assistant});
  EXPECT_EQ(out[0], OJ::parse(R"({"role":"user","content":""})"));
  EXPECT_EQ(out[1], OJ::parse(R"({"role":"tool","content":"","tool_call_id":"c1"})"));
  EXPECT_EQ(out[2], OJ::parse(R"({"role":"assistant","content":"","reasoning_content":"why",
      "tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\":1}"}}]})"));
}

TEST(SerializeMessagesTest, MediaParts) {
  Message image = Msg("user", "");
  image.Media = {"data:image/png;base64,AAA"};
  Message mixed = Msg("user", "listen");
  mixed.Media = {"data:audio/wav;base64,UklG", "https://example.com/x.png", "data:image/jpeg;base64,BB"};
  Message nothing = Msg("user", "");
  nothing.Media = {"file:///tmp/x"};
  nothing.ToolCallID = "t";
  // Media turns content into an array of parts, with a text part first only when content is not
  // empty. Audio data URLs become input_audio and image data URLs become image_url. https and file
  // URLs add no part, so a message can end up with an empty array.
  OJ out = SerializeMessages({image, mixed, nothing});
  EXPECT_EQ(out[0], OJ::parse(R"({"role":"user","content":[
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}}]})"));
  EXPECT_EQ(out[1], OJ::parse(R"({"role":"user","content":[
      {"type":"text","text":"listen"},
      {"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BB"}}]})"));
  EXPECT_EQ(out[2], OJ::parse(R"({"role":"user","content":[],"tool_call_id":"t"})"));
}

TEST(SerializeMessagesTest, ParseDataAudioURL) {
  struct Case {
    std::string url;
    bool ok;
    std::string format, data;
  };
  // Spaces around the format and the data are trimmed. Parameters after ';' and the base64 marker
  // are optional. An empty format, blank data, no comma, a non-audio type or an upper-case scheme
  // all fail.
  const std::vector<Case> cases = {
      {"data:audio/mp3;base64,SUQz", true, "mp3", "SUQz"},
      {"data:audio/ wav ;codec=x;base64, AAAA ", true, "wav", "AAAA"},
      {"data:audio/ogg,XYZ", true, "ogg", "XYZ"},
      {"data:audio/;base64,AAAA", false, "", ""},
      {"data:audio/wav;base64,  ", false, "", ""},
      {"data:audio/wav;base64", false, "", ""},
      {"data:image/png;base64,AAAA", false, "", ""},
      {"DATA:audio/wav;base64,AAAA", false, "", ""},
  };
  for (const auto& c : cases) {
    DataAudio got = ParseDataAudioURL(c.url);
    EXPECT_EQ(got.OK, c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(got.Format, c.format) << c.url;
      EXPECT_EQ(got.Data, c.data) << c.url;
    }
  }
}

TEST(SerializeToolCallsTest, WireAndDecodedForms) {
  ToolCall wire;
  wire.ID = "w1";
  wire.Type = "function";
  wire.Function = FunctionCall{"read", R"({"p":1})", ""};
  wire.ExtraContent = ExtraContent{GoogleExtra{"sig-extra"}, "explained"};

  ToolCall wireOwn = wire;
  wireOwn.Function->ThoughtSignature = "sig-fn";
  wireOwn.ThoughtSignature = "sig-call";

  ToolCall wireCall = wire;
  wireCall.ThoughtSignature = "sig-call";

  ToolCall decodedNoArgs;
  decodedNoArgs.ID = "d1";
  decodedNoArgs.Name = "list";

  ToolCall decodedEmpty;
  decodedEmpty.ID = "d2";
  decodedEmpty.ExtraContent = ExtraContent{GoogleExtra{"sig"}, ""};

  ToolCall decodedArgs = DecodedCall("d3", "write", {{"b", "<x>"}, {"a", 1}});
  decodedArgs.ExtraContent = ExtraContent{GoogleExtra{"sig-x"}, ""};

  // Signature precedence: the Function's own signature, then the call's, then the Google extra.
  // Decoded calls with no Arguments send "{}". A call with no name keeps only its id. Argument
  // keys are written in sorted order with '<' and '>' escaped.
  OJ out = serializeToolCalls({wire, wireOwn, wireCall, decodedNoArgs, decodedEmpty, decodedArgs});
  EXPECT_EQ(out[0], OJ::parse(R"({"id":"w1","type":"function","function":
      {"name":"read","arguments":"{\"p\":1}","thought_signature":"sig-extra"}})"));
  EXPECT_EQ(out[1]["function"]["thought_signature"], "sig-fn");
  EXPECT_EQ(out[2]["function"]["thought_signature"], "sig-call");
  EXPECT_EQ(out[3], OJ::parse(R"({"id":"d1","function":{"name":"list","arguments":"{}"}})"));
  EXPECT_EQ(out[4], OJ::parse(R"({"id":"d2"})"));
  EXPECT_EQ(out[5], OJ::parse(R"({"id":"d3","function":{"name":"write",
      "arguments":"{\"a\":1,\"b\":\"\\u003cx\\u003e\"}","thought_signature":"sig-x"}})"));
  for (const auto& call : out) EXPECT_FALSE(call.contains("extra_content"));
}

}  // namespace
}  // namespace velmor::providers
