#include "message/protocoltypes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "message/protocoltypes_json.h"

namespace velmor::message {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;

// A time that fails to parse is recorded as a test failure and yields a default WallTime, so the
// test keeps running.
core::WallTime At(std::string_view text) {
  auto t = core::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : core::WallTime{};
}

// A message with every serialized member set, in the wire form of a call.
Message FullMessage() {
  Message m;
  m.Role = "assistant";
  m.Content = "Готово: <b>файл</b> & всё";
  m.ModelName = "deepseek/deepseek-chat";
  // The nanosecond fraction .417000001 checks that digits past the millisecond survive a round
  // trip.
  m.CreatedAt = At("2025-03-01T10:15:02.417000001Z");
  m.Media = {"data:image/png;base64,AAAA", "data:audio/wav;base64,BBBB"};
  m.Attachments = {Attachment{"file", "r1", "https://x.test/a", "a.txt", "text/plain"}};
  m.ReasoningContent = "думаю";
  m.SystemParts = {ContentBlock{"text", "block", CacheControl{"ephemeral"}, "", "", ""}};
  ToolCall call;
  call.ID = "call_1";
  call.Type = "function";
  // The three values are the name, the arguments string and the thought signature, as the expected
  // text below shows.
  call.Function = FunctionCall{"read_file", R"({"path":"a.txt"})", "sig-1"};
  call.ExtraContent = ExtraContent{GoogleExtra{"g-sig"}, "why"};
  m.ToolCalls = {call};
  m.ToolCallID = "call_0";
  return m;
}

// A decode failure fails the test but returns an empty Message, so the comparisons that follow
// still run.
Message RoundTrip(const Message& m) {
  auto back = MessageFromJSON(MessageToJSON(m));
  EXPECT_TRUE(back) << back.error().Message();
  return back ? *back : Message{};
}

TEST(MessageJSON, FullMessageRoundTripsAndKeepsMemberOrder) {
  const Message m = FullMessage();
  const std::string text = MessageToJSON(m);
  // Member order and escaping are part of the file format. The writer
  // shows the time in the local zone; the instant is what must come back.
  auto parsed = json::ParseOrdered(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  // The ordered parse keeps keys in written order, so this list is the writer's order.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "content", "model_name", "created_at",
                                            "media", "attachments", "reasoning_content",
                                            "system_parts", "tool_calls", "tool_call_id"}));
  EXPECT_NE(text.find(R"("content":"Готово: \u003cb\u003eфайл\u003c/b\u003e \u0026 всё")"),
            std::string::npos)
      << text;
  // Arguments stay a JSON string with escaped quotes, not a nested object.
  EXPECT_NE(text.find(R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}","thought_signature":"sig-1"},"extra_content":{"google":{"thought_signature":"g-sig"},"tool_feedback_explanation":"why"}}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("attachments":[{"type":"file","ref":"r1","url":"https://x.test/a","filename":"a.txt","content_type":"text/plain"}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("system_parts":[{"type":"text","text":"block","cache_control":{"type":"ephemeral"}}])"),
            std::string::npos);

  const Message back = RoundTrip(m);
  EXPECT_EQ(back, m);
  // Writing the decoded message again gives byte-identical text, so the format is stable.
  EXPECT_EQ(MessageToJSON(back), text);
}

TEST(MessageJSON, NotSerializedMembersAreLost) {
  Message m;
  m.Role = "user";
  m.PromptLayer = "layer";
  m.PromptSlot = "slot";
  m.PromptSource = "source";
  ToolCall decoded;  // decoded form: name and arguments, no Function
  decoded.ID = "call_7";
  decoded.Name = "web_search";
  decoded.Arguments = MakeSharedJSON(nlohmann::json{{"query", "погода"}});
  decoded.ThoughtSignature = "sig";
  m.ToolCalls = {decoded};

  // content is written even when empty. The prompt fields and the decoded-form Name, Arguments and
  // ThoughtSignature are not written, so only the call id survives.
  EXPECT_EQ(MessageToJSON(m), R"({"role":"user","content":"","tool_calls":[{"id":"call_7"}]})");
  const Message back = RoundTrip(m);
  ASSERT_EQ(back.ToolCalls.size(), 1u);
  EXPECT_EQ(back.ToolCalls[0].ID, "call_7");
  EXPECT_EQ(back.ToolCalls[0].Name, "");
  EXPECT_EQ(back.ToolCalls[0].Arguments, nullptr);
  EXPECT_EQ(back.ToolCalls[0].ThoughtSignature, "");
  EXPECT_EQ(back.PromptLayer, "");
  EXPECT_EQ(back.PromptSlot, "");
  EXPECT_EQ(back.PromptSource, "");
}

TEST(MessageJSON, UnicodeAndInvalidUTF8) {
  Message m;
  m.Role = "user";
  // The NUL is appended separately because a NUL inside the literal would end the C string. Each
  // of \xff and \xfe becomes its own U+FFFD, and U+2028 is written escaped.
  m.Content = std::string("emoji 👋 \u2028 tab\t nul") + '\0' + " bad:\xff\xfe end";
  // "\xe2\x82" is a three-byte sequence missing its last byte; each of its two bytes becomes one
  // U+FFFD.
  m.ReasoningContent = "cut \xe2\x82";
  const std::string text = MessageToJSON(m);
  EXPECT_NE(text.find(R"(emoji 👋 \u2028 tab\t nul\u0000 bad:\ufffd\ufffd end)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("reasoning_content":"cut \ufffd\ufffd")"), std::string::npos) << text;

  // Invalid bytes come back as U+FFFD, valid text unchanged; from then on
  // the record is stable.
  const Message back = RoundTrip(m);
  EXPECT_EQ(back.Content, std::string("emoji 👋 \u2028 tab\t nul") + '\0' +
                              " bad:\uFFFD\uFFFD end");
  EXPECT_EQ(back.ReasoningContent, "cut \uFFFD\uFFFD");
  // After one trip the text is valid UTF-8, so later trips change neither the value nor the text.
  EXPECT_EQ(RoundTrip(back), back);
  EXPECT_EQ(MessageToJSON(RoundTrip(back)), MessageToJSON(back));
}

TEST(MessageJSON, CreatedAtKeepsTheInstantToTheNanosecond) {
  // The offsets +03:00, Z and -05:30 and nine fractional digits are compared as instants, not as
  // text.
  for (std::string_view t : {"2025-03-01T13:15:02.417+03:00", "2024-02-29T23:59:59.999999999Z",
                             "2025-01-01T00:00:00-05:30"}) {
    Message m;
    m.CreatedAt = At(t);
    EXPECT_EQ(RoundTrip(m).CreatedAt, m.CreatedAt) << t;
  }
}

// Times at the ends of the years 0000-9999, whose local date (or, for a
// time read with its own offset, even the UTC date) falls outside them: the
// written text still has a four-digit year and reads back as the same
// instant, in any zone. `zone` is a POSIX TZ value ("UTC-3" is +03:00).
struct EdgeTimeCase {
  const char* name;
  const char* zone;
  const char* read;
  const char* written;
};

class RecordTimeAtTheEnds : public ::testing::TestWithParam<EdgeTimeCase> {
 protected:
  // Saves TZ, sets the case's zone and calls tzset so local-time conversion uses it. TearDown
  // restores the old value, or unsets TZ if there was none.
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", GetParam().zone, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_P(RecordTimeAtTheEnds, IsWrittenSoThatItReadsBack) {
  const EdgeTimeCase& c = GetParam();
  auto t = ParseRecordTime(c.read);
  // The result must both parse and hold a time; only then is the inner value dereferenced.
  ASSERT_TRUE(t && *t) << c.read;
  const std::string written = FormatRecordTime(**t);
  EXPECT_EQ(written, c.written);
  auto back = ParseRecordTime(written);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, *t);
}

// In UTC-3 (+03:00), 9999-12-31T22:00Z would be local 10000-01-01, so it is written with Z.
// Likewise 0000-01-01T01:00Z in UTC+5 (-05:00) would fall in the year before 0000. In
// PastTheLastYearInUTC the input is 10000-01-01T11:59:59.999999999Z. Shifting by -23:59 gives
// 9999-12-31T12:00:59.999999999, the form that still has four digits.
INSTANTIATE_TEST_SUITE_P(
    Times, RecordTimeAtTheEnds,
    ::testing::Values(
        EdgeTimeCase{"LocalDateInsideTheYears", "UTC-3", "2025-03-01T13:15:02.417+03:00",
                     "2025-03-01T13:15:02.417+03:00"},
        EdgeTimeCase{"LocalDatePastTheLastYear", "UTC-3", "9999-12-31T22:00:00Z",
                     "9999-12-31T22:00:00Z"},
        EdgeTimeCase{"LocalDateBeforeTheFirstYear", "UTC+5", "0000-01-01T01:00:00Z",
                     "0000-01-01T01:00:00Z"},
        EdgeTimeCase{"PastTheLastYearInUTC", "UTC", "9999-12-31T23:59:59.999999999-12:00",
                     "9999-12-31T12:00:59.999999999-23:59"},
        EdgeTimeCase{"LatestTimeThatReads", "UTC-14", "9999-12-31T23:59:59.999999999-23:59",
                     "9999-12-31T23:59:59.999999999-23:59"},
        EdgeTimeCase{"BeforeTheFirstYearInUTC", "UTC", "0000-01-01T00:00:00+23:59",
                     "0000-01-01T00:00:00+23:59"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values with every member empty: which keys are still written.
struct EmptyCase {
  const char* name;
  std::function<nlohmann::ordered_json()> encode;
  const char* want;
};

class OmitEmpty : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(OmitEmpty, WritesOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(json::Dump(GetParam().encode()), GetParam().want);
}

// Message always writes role and content, and ToolCall its id. ToolDefinition writes type
// "function" and null parameters, LLMResponse writes null reasoning_details, and UsageInfo writes
// its three zeros. For ExtraContent, the presence of the google member, not its contents, decides
// whether it is written.
INSTANTIATE_TEST_SUITE_P(
    Records, OmitEmpty,
    ::testing::Values(
        EmptyCase{"Message", [] { return ToJSON(Message{}); }, R"({"role":"","content":""})"},
        EmptyCase{"ToolCall", [] { return ToJSON(ToolCall{}); }, R"({"id":""})"},
        EmptyCase{"FunctionCall", [] { return ToJSON(FunctionCall{}); },
                  R"({"name":"","arguments":""})"},
        EmptyCase{"ExtraContent", [] { return ToJSON(ExtraContent{}); }, R"({})"},
        EmptyCase{"ExtraContentWithEmptyGoogle",
                  [] { return ToJSON(ExtraContent{GoogleExtra{}, ""}); }, R"({"google":{}})"},
        EmptyCase{"ContentBlock", [] { return ToJSON(ContentBlock{}); },
                  R"({"type":"","text":""})"},
        EmptyCase{"Attachment", [] { return ToJSON(Attachment{}); }, R"({})"},
        EmptyCase{"UsageInfo", [] { return ToJSON(UsageInfo{}); },
                  R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"},
        EmptyCase{"ReasoningDetail", [] { return ToJSON(ReasoningDetail{}); },
                  R"({"format":"","index":0,"type":"","text":""})"},
        EmptyCase{"LLMResponse", [] { return ToJSON(LLMResponse{}); },
                  R"({"content":"","finish_reason":"","reasoning":"","reasoning_details":null})"},
        EmptyCase{"ToolDefinition", [] { return ToJSON(ToolDefinition{}); },
                  R"({"type":"function","function":{"name":"","description":"","parameters":null}})"},
        EmptyCase{"MessageList", [] { return ToJSON(std::vector<Message>{}); }, "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolDefinitionJSON, ParametersRoundTrip) {
  ToolDefinition def;
  def.Function.Name = "read_file";
  def.Function.Description = "Read a file";
  def.Function.Parameters = MakeSharedJSON(nlohmann::json::parse(
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"));
  // Parameters come back with keys sorted (properties, required, type), because nlohmann::json
  // stores objects in a sorted map.
  EXPECT_EQ(ToolDefinitionsToJSON({def}),
            R"([{"type":"function","function":{"name":"read_file","description":"Read a file","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}}])");
  auto back = FromJSON<ToolDefinition>(ToJSON(def));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, def);

  // parameters must be an object; an array is refused with a cannot-unmarshal error.
  auto bad = FromJSON<ToolDefinition>(
      nlohmann::ordered_json::parse(R"({"function":{"parameters":[1]}})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("cannot unmarshal array"), std::string::npos);
}

TEST(LLMResponseJSON, RoundTripsWithUsageAndDetails) {
  LLMResponse r;
  r.Content = "ответ";
  r.ReasoningContent = "rc";
  ToolCall call;
  call.ID = "c1";
  call.Function = FunctionCall{"exec", "{}", ""};
  r.ToolCalls = {call};
  r.FinishReason = "tool_calls";
  r.Usage = UsageInfo{10, 5, 15};
  r.Reasoning = "r";
  r.ReasoningDetails = {ReasoningDetail{"fmt", 2, "reasoning.text", "t"}};
  const std::string text = json::Dump(ToJSON(r));
  // An empty tool call type and an empty thought signature are omitted, while usage and
  // reasoning_details appear because they are set.
  EXPECT_EQ(text,
            R"({"content":"ответ","reasoning_content":"rc","tool_calls":[{"id":"c1","function":{"name":"exec","arguments":"{}"}}],"finish_reason":"tool_calls","usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15},"reasoning":"r","reasoning_details":[{"format":"fmt","index":2,"type":"reasoning.text","text":"t"}]})");
  auto back = FromJSON<LLMResponse>(ToJSON(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
}

// Stored messages as older or other writers left them.
struct DecodeCase {
  const char* name;
  const char* text;
  std::function<void(const Message&)> check;
};

class StoredMessages : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StoredMessages, Decode) {
  auto m = MessageFromJSON(GetParam().text);
  ASSERT_TRUE(m) << m.error().Message();
  GetParam().check(*m);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoredMessages,
    ::testing::Values(
        DecodeCase{"OnlyRole", R"({"role":"user"})",
                   [](const Message& m) {
                     EXPECT_EQ(m.Role, "user");
                     EXPECT_EQ(m.Content, "");
                     EXPECT_FALSE(m.CreatedAt);
                   }},
        DecodeCase{"NullsKeepDefaults",
                   R"({"role":"tool","content":null,"created_at":null,"media":null,"tool_calls":null,"tool_call_id":"c"})",
                   [](const Message& m) {
                     EXPECT_EQ(m.Content, "");
                     EXPECT_FALSE(m.CreatedAt);
                     EXPECT_TRUE(m.Media.empty());
                     EXPECT_EQ(m.ToolCallID, "c");
                   }},
        DecodeCase{"ZeroTimeIsAbsent", R"({"role":"user","created_at":"0001-01-01T00:00:00Z"})",
                   [](const Message& m) { EXPECT_FALSE(m.CreatedAt); }},
        DecodeCase{"UnknownKeysIgnored",
                   R"({"role":"user","content":"hi","future":{"x":[1,2]},"extra":true})",
                   [](const Message& m) { EXPECT_EQ(m.Content, "hi"); }},
        DecodeCase{"KeysMatchIgnoringCase", R"({"Role":"assistant","CONTENT":"x"})",
                   [](const Message& m) {
                     EXPECT_EQ(m.Role, "assistant");
                     EXPECT_EQ(m.Content, "x");
                   }},
        DecodeCase{"WireCallWithoutOptionalParts",
                   R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"n","arguments":"{}"}},{"id":"b"}]})",
                   [](const Message& m) {
                     ASSERT_EQ(m.ToolCalls.size(), 2u);
                     ASSERT_TRUE(m.ToolCalls[0].Function);
                     EXPECT_EQ(m.ToolCalls[0].Function->Name, "n");
                     EXPECT_EQ(m.ToolCalls[0].Function->ThoughtSignature, "");
                     EXPECT_FALSE(m.ToolCalls[0].ExtraContent);
                     EXPECT_FALSE(m.ToolCalls[1].Function);
                   }},
        DecodeCase{"EscapedText", R"({"role":"user","content":"\u003ca\u003e \ud83d\udc4b \ud800"})",
                   [](const Message& m) { EXPECT_EQ(m.Content, "<a> 👋 \uFFFD"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageJSON, RejectsWrongKindsAndBrokenText) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  for (const Case& c : {
           // Errors name the member and the kinds involved. 1500 is divisible by 100 but not by
           // 400, so it is not a leap year and 02-29 gives "day out of range".
           Case{R"({"role":5})", "cannot unmarshal number into Go struct field Message.role of type string"},
           Case{R"({"created_at":"yesterday"})", "parsing time"},
           Case{R"({"created_at":"1500-02-29T00:00:00Z"})", "day out of range"},
           Case{R"({"media":"x"})", "cannot unmarshal string"},
           Case{R"({"tool_calls":[{"id":1}]})", "tool_calls.id of type string"},
           Case{R"([1])", "cannot unmarshal array"},
           Case{R"({"role":"user")", "unexpected end of JSON input"},
       }) {
    auto m = MessageFromJSON(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().Message().find(c.error_part), std::string::npos)
        << c.text << " -> " << m.error().Message();
  }
}

// Arguments are held by shared pointer but compared by the JSON they point to, and a null pointer
// differs from a set one.
TEST(ToolCallEquality, ComparesArgumentsByValue) {
  ToolCall a;
  a.Arguments = MakeSharedJSON(nlohmann::json{{"k", 1}});
  ToolCall b = a;
  b.Arguments = MakeSharedJSON(nlohmann::json{{"k", 1}});
  EXPECT_EQ(a, b);
  b.Arguments = MakeSharedJSON(nlohmann::json{{"k", 2}});
  EXPECT_NE(a, b);
  b.Arguments = nullptr;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmor::message
