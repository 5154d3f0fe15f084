// The Provider against the fake model endpoint: what goes on the wire,
// plain and streamed replies, and every failure of the failure table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/captured_output.h"
#include "core/context.h"
#include "core/gofmt.h"
#include "fakes/model_fake.h"
#include "log/logger.h"
#include "net/client.h"
#include "providers/common.h"
#include "providers/openai_compat.h"

namespace velmor::providers {
namespace {

using message::Message;
using message::StreamChunk;

using testutil::LogCapture;

using fakes::FakeCompletion;
using fakes::FakeReply;
using fakes::ModelFake;
using namespace std::chrono_literals;

// Every test gets its own ModelFake. SetUp stops the test early when the fake did not start, so no
// case runs against a dead endpoint.
class ProviderHTTPTest : public ::testing::Test {
 protected:
  // Runs once before any test in the suite, so the network layer is ready before the first request
  // is made.
  static void SetUpTestSuite() { net::GlobalInit(); }
  void SetUp() override { ASSERT_TRUE(fake_.ok()); }

  // The trailing "/" is added on purpose: the Provider trims it, which is why the expected error
  // texts show ".../chat/completions" without a double slash.
  Provider Make(std::vector<ProviderOption> opts = {}) {
    return NewProvider("sk-test", fake_.BaseURL() + "/", "", std::move(opts));
  }

  // Two messages, system then user. PlainChatRequestAndReply checks that both reach the wire in
  // this order.
  std::vector<Message> History() const {
    Message sys;
    sys.Role = "system";
    sys.Content = "be brief";
    Message user;
    user.Role = "user";
    user.Content = "hello";
    return {sys, user};
  }

  // Replies are served in the order they were enqueued. With nothing queued, the fake answers
  // "fake reply: " plus the user text, which ConcurrentCallsOnOneProvider relies on. Requests()
  // returns what was received.
  ModelFake fake_;
};

// The "deepseek/" prefix is dropped because the fake is not a router base. FinishReason reads
// "stop" even though the completion sets no finish reason.
TEST_F(ProviderHTTPTest, PlainChatRequestAndReply) {
  FakeCompletion c;
  c.content = "Hi there";
  c.reasoning_content = "greeting";
  // The third value is the total: it is the only one checked, through TotalTokens.
  c.usage = fakes::FakeUsage{12, 3, 15};
  fake_.Enqueue(FakeReply::Of(c));
  Provider p = Make();
  auto r = p.Chat(core::Context(), History(), {}, "deepseek/deepseek-chat", {{"temperature", 0.7}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "Hi there");
  EXPECT_EQ(r->ReasoningContent, "greeting");
  EXPECT_EQ(r->FinishReason, "stop");
  ASSERT_TRUE(r->Usage);
  EXPECT_EQ(r->Usage->TotalTokens, 15);

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  // A plain request sends no Accept header. Only streamed requests ask for text/event-stream.
  EXPECT_EQ(reqs[0].accept, "");
  EXPECT_EQ(reqs[0].body["model"], "deepseek-chat");
  EXPECT_EQ(reqs[0].body["temperature"], 0.7);
  // A plain request leaves the stream member out entirely rather than writing false.
  EXPECT_FALSE(reqs[0].body.contains("stream"));
  EXPECT_EQ(reqs[0].body["messages"].size(), 2u);
  EXPECT_EQ(reqs[0].body["messages"][1]["content"], "hello");
}

// A finish reason of "length" is mapped to "truncated". The call's arguments arrive as a JSON
// string and come back decoded into an object, along with the thought signature.
TEST_F(ProviderHTTPTest, PlainToolCallsAndTruncation) {
  FakeCompletion c;
  c.tool_calls = {{"call_1", "read_file", R"({"path":"a.txt"})", 1, "sig-1"}};
  c.finish_reason = "length";
  fake_.Enqueue(FakeReply::Of(c));
  auto r = Make().Chat(core::Context(), History(), {}, "m", {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "");
  EXPECT_EQ(r->FinishReason, "truncated");
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0].Name, "read_file");
  EXPECT_EQ((*r->ToolCalls[0].Arguments)["path"], "a.txt");
  EXPECT_EQ(r->ToolCalls[0].ThoughtSignature, "sig-1");
}

// The error text has a fixed shape of status plus body, shared by plain and streamed calls. The
// body is trimmed of surrounding whitespace ("  slow down\n" becomes "slow down"). It is cut to
// 128 bytes plus "..." when longer, and shown as "<empty>" when it has no bytes.
TEST_F(ProviderHTTPTest, ErrorStatusesGiveTheHTTPErrorText) {
  struct Case {
    FakeReply reply;
    bool streamed;
    std::string want;
  };
  // A 200-character message guarantees the JSON error body is longer than 128 bytes, so the
  // cut-off branch is taken.
  std::string longMessage(200, 'm');
  // raw_body is the exact text the fake sends, so the expected value is that text cut at byte 128.
  std::string longBody = FakeReply::Error(400, longMessage).raw_body.value();
  const std::vector<Case> cases = {
      {FakeReply::Error(400, "bad model"), false,
       "API request failed:\n  Status: 400\n  Body:   "
       R"({"error":{"code":null,"message":"bad model","type":"invalid_request_error"}})"},
      {FakeReply::Error(400, longMessage), true,
       "API request failed:\n  Status: 400\n  Body:   " + longBody.substr(0, 128) + "..."},
      {FakeReply::Raw(401, "application/json", R"({"error":"invalid api key"})"), false,
       "API request failed:\n  Status: 401\n  Body:   {\"error\":\"invalid api key\"}"},
      {FakeReply::Raw(403, "application/json", "forbidden"), true,
       "API request failed:\n  Status: 403\n  Body:   forbidden"},
      {FakeReply::Raw(429, "application/json", "  slow down\n"), false,
       "API request failed:\n  Status: 429\n  Body:   slow down"},
      {FakeReply::Raw(500, "application/json", ""), true,
       "API request failed:\n  Status: 500\n  Body:   <empty>"},
  };
  // One Provider serves every case. Each iteration enqueues exactly one reply for its one call.
  Provider p = Make();
  for (const auto& c : cases) {
    fake_.Enqueue(c.reply);
    // Made inside the loop so each case reads only the log lines of its own call.
    LogCapture logs;
    auto r = c.streamed ? p.ChatStreamEvents(core::Context(), History(), {}, "deepseek/x", {}, {})
                        : p.Chat(core::Context(), History(), {}, "deepseek/x", {});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // The sentinel matches whatever the message says, so callers can tell HTTP status failures
    // apart from transport failures.
    EXPECT_TRUE(core::Is(r.error(), ErrHTTPStatus));
    std::string text = logs.Text();
    EXPECT_NE(text.find(c.streamed ? "chat stream request failed" : "chat request failed"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("status=" + std::to_string(c.reply.status)), std::string::npos) << text;
    // The log records the normalized model: "deepseek/x" is logged as model=x.
    EXPECT_NE(text.find("model=x"), std::string::npos) << text;
  }
}

TEST_F(ProviderHTTPTest, HTMLPages) {
  const std::string base = fake_.BaseURL();
  Provider p = Make();
  // Held only to keep the failure logs of these calls out of the test output.
  LogCapture quiet;

  // A status of 200 is still a failure when the reply is an HTML page. The text names the base URL
  // and the content type before the usual status and body lines.
  fake_.Enqueue(FakeReply::HTMLPage(200));
  auto plain = p.Chat(core::Context(), History(), {}, "m", {});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Message().starts_with(
      "API request failed: " + base +
      " returned HTML instead of JSON (content-type: text/html; charset=utf-8); check api_base "
      "or proxy configuration.\n  Status: 200\n  Body:   <!DOCTYPE html>"))
      << plain.error().Message();

  // Typed as JSON, but an HTML page all the same.
  fake_.Enqueue(FakeReply::Raw(200, "application/json", "\n\n<!DOCTYPE html><html></html>"));
  // Here detection comes from the body: leading newlines are skipped and "<!DOCTYPE html>" is
  // found, despite the JSON content type.
  auto typed = p.Chat(core::Context(), History(), {}, "m", {});
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().Message().find("returned HTML instead of JSON (content-type: "
                                         "application/json)"),
            std::string::npos);

  // A non-200 HTML page on a stream keeps both the status line and the HTML hint.
  fake_.Enqueue(FakeReply::HTMLPage(502));
  auto gateway = p.ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
  ASSERT_FALSE(gateway);
  EXPECT_NE(gateway.error().Message().find("\n  Status: 502\n"), std::string::npos);
  EXPECT_NE(gateway.error().Message().find("returned HTML"), std::string::npos);

  // A 200 HTML page to a streamed request fails as it does for a plain
  // one, whether its type or its first bytes tell, and whatever size the
  // pieces it comes in.
  fake_.Enqueue(FakeReply::HTMLPage(200));
  auto streamed = p.ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().Message(), plain.error().Message());
  EXPECT_TRUE(core::Is(streamed.error(), ErrHTTPStatus));
  // Sent three bytes at a time, the first piece is "\n  ", which is only whitespace. The check
  // must keep reading until the "<!DOCTYPE" bytes arrive instead of judging the first read.
  FakeReply slow = FakeReply::Raw(200, "text/event-stream",
                                  "\n  <!DOCTYPE html><html><body>" + std::string(300, 'x'));
  slow.drip_bytes = 3;
  fake_.Enqueue(slow);
  auto typedStream = p.ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
  ASSERT_FALSE(typedStream);
  EXPECT_NE(typedStream.error().Message().find("returned HTML instead of JSON (content-type: "
                                               "text/event-stream)"),
            std::string::npos)
      << typedStream.error().Message();
}

// A 200 answer to a streamed request that holds no event, or an error
// event, is an error: never an empty answer.
TEST_F(ProviderHTTPTest, StreamsWithoutAnAnswerFail) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;
  };
  // A JSON body has no "data:" lines, and "[DONE]" alone is not an event, so all three end
  // "without any event". An error event aborts the call even after text has arrived. Its error may
  // be an object, with an optional code shown as "(code N)", or a bare string.
  const std::vector<Case> cases = {
      {"plain JSON",
       FakeReply::Raw(200, "application/json", R"({"choices":[{"message":{"content":"x"}}]})"),
       "API stream ended without any event"},
      {"empty body", FakeReply::Raw(200, "text/event-stream", ""),
       "API stream ended without any event"},
      {"only the end marker", FakeReply::Raw(200, "text/event-stream", "data: [DONE]\n\n"),
       "API stream ended without any event"},
      {"error event",
       FakeReply::Raw(200, "text/event-stream",
                      "data: {\"error\":{\"message\":\"Rate limit exceeded\",\"code\":429}}\n\n"),
       "API stream error: Rate limit exceeded (code 429)"},
      {"error event after text",
       FakeReply::Raw(200, "text/event-stream",
                      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
                      "data: {\"error\":{\"message\":\"upstream died\"}}\n\n"
                      "data: [DONE]\n\n"),
       "API stream error: upstream died"},
      {"error as text", FakeReply::Raw(200, "text/event-stream", "data: {\"error\":\"nope\"}\n\n"),
       "API stream error: nope"},
  };
  Provider p = Make();
  LogCapture quiet;
  // Each case enqueues one reply and makes one streamed call on the shared Provider.
  for (const Case& c : cases) {
    fake_.Enqueue(c.reply);
    auto r = p.ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

// For "not json", the parser takes 'n' as the start of the literal null and then finds 'o' where
// 'u' must follow, which gives the exact reason in the text.
TEST_F(ProviderHTTPTest, InvalidJSONReply) {
  fake_.Enqueue(FakeReply::Raw(200, "application/json", "not json"));
  auto r = Make().Chat(core::Context(), History(), {}, "m", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to parse JSON response: failed to decode response: invalid character 'o' in "
            "literal null (expecting 'u')");
}

// With chunk_chars 5, each callback carries the text accumulated so far, not the new piece. "let
// me think" yields "let m", "let me thi", "let me think". All reasoning chunks come before the
// content chunks.
TEST_F(ProviderHTTPTest, StreamedReply) {
  FakeCompletion c;
  c.reasoning_content = "let me think";
  c.content = "Hello, world";
  c.chunk_chars = 5;
  c.usage = fakes::FakeUsage{1, 2, 3};
  fake_.Enqueue(FakeReply::Of(c));
  std::vector<StreamChunk> chunks;
  // The option value of int64_t 50 is written as max_tokens for the model "m". The user agent
  // option shows up as the request header.
  auto r = Make({WithUserAgent("VelmorTest/1")})
               .ChatStreamEvents(core::Context(), History(), {}, "m", {{"max_tokens", int64_t{50}}},
                                 [&](const StreamChunk& ch) { chunks.push_back(ch); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "Hello, world");
  EXPECT_EQ(r->ReasoningContent, "let me think");
  ASSERT_TRUE(r->Usage);
  EXPECT_EQ(r->Usage->TotalTokens, 3);
  const std::vector<StreamChunk> want = {{"", "let m"},        {"", "let me thi"},
                                         {"", "let me think"}, {"Hello", ""},
                                         {"Hello, wor", ""},   {"Hello, world", ""}};
  EXPECT_EQ(chunks, want);

  auto req = fake_.Requests().at(0);
  EXPECT_EQ(req.accept, "text/event-stream");
  EXPECT_EQ(req.user_agent, "VelmorTest/1");
  EXPECT_EQ(req.body["stream"], true);
  EXPECT_EQ(req.body["max_tokens"], 50);
}

// Drips of 7 bytes with a 1 ms pause split SSE events across reads. Each call's argument fragments
// must still join into one JSON object, and "tool_calls" passes through as the finish reason
// unchanged.
TEST_F(ProviderHTTPTest, StreamedToolCallsInSlowDrip) {
  FakeCompletion c;
  c.content = "calling";
  c.tool_calls = {{"call_a", "exec", R"({"command":"ls -la","timeout":30})", 3, ""},
                  {"call_b", "read_file", R"({"path":"x"})", 2, ""}};
  c.finish_reason = "tool_calls";
  FakeReply reply = FakeReply::Of(c);
  reply.drip_bytes = 7;
  reply.write_delay = 1ms;
  fake_.Enqueue(reply);
  auto r = Make().ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->FinishReason, "tool_calls");
  ASSERT_EQ(r->ToolCalls.size(), 2u);
  EXPECT_EQ(r->ToolCalls[0].ID, "call_a");
  EXPECT_EQ(*r->ToolCalls[0].Arguments, nlohmann::json({{"command", "ls -la"}, {"timeout", 30}}));
  EXPECT_EQ(r->ToolCalls[1].Name, "read_file");
}

// ChatStream passes only content, never reasoning, and it gives the accumulated text. The
// all-blank "  " is held back, so the single callback receives "  ok".
TEST_F(ProviderHTTPTest, ChatStreamPassesNonBlankContentOnly) {
  fake_.Enqueue(FakeReply::Raw(200, "text/event-stream",
                               "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n\n"
                               "data: {\"choices\":[{\"delta\":{\"content\":\"  \"}}]}\n\n"
                               "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"
                               "data: [DONE]\n\n"));
  std::vector<std::string> texts;
  auto r = Make().ChatStream(core::Context(), History(), {}, "m", {},
                             [&](std::string_view t) { texts.emplace_back(t); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(texts, std::vector<std::string>({"  ok"}));
}

// The two writes are the role event and the "part" event, four characters each. After them the
// fake stays silent until the 150 ms idle limit ends the read.
TEST_F(ProviderHTTPTest, StreamIdleTimeout) {
  FakeReply reply = FakeReply::Text("partial answer", 4);
  reply.stop_after_writes = 2;  // two events, then silence
  fake_.Enqueue(reply);
  std::vector<StreamChunk> chunks;
  auto r = Make({WithStreamIdleTimeout(150ms)})
               .ChatStreamEvents(core::Context(), History(), {}, "m", {},
                                 [&](const StreamChunk& ch) { chunks.push_back(ch); });
  ASSERT_FALSE(r);
  // The duration in the text is formatted as "150ms". The error still matches net::ErrIdleTimeout
  // through wrapping.
  EXPECT_EQ(r.error().Message(), "streaming read error: stream idle timeout after 150ms");
  EXPECT_TRUE(core::Is(r.error(), net::ErrIdleTimeout));
  ASSERT_EQ(chunks.size(), 1u);  // the role event, then "part"
  EXPECT_EQ(chunks[0].Content, "part");
}

// kStreamIdleTimeout is formatted as "5m0s", and StreamDecoder::Fail adds the "streaming read
// error: " prefix around the client's reason.
TEST_F(ProviderHTTPTest, DefaultIdleTimeoutReadsFiveMinutes) {
  // The text the default limit produces, without waiting for it: the
  // decoder's wrapping of the client's reason.
  EXPECT_EQ(kStreamIdleTimeout, std::chrono::minutes(5));
  // No callback is given. Only Fail is called, so nothing is ever decoded.
  StreamDecoder dec(core::Context(), nullptr);
  core::Error reason = core::Error::Wrap(
      "stream idle timeout after " + core::FormatDuration(kStreamIdleTimeout), net::ErrIdleTimeout);
  EXPECT_EQ(dec.Fail(reason).Message(), "streaming read error: stream idle timeout after 5m0s");
}

// cut closes the connection after the third write, so the read fails in the middle of the body.
TEST_F(ProviderHTTPTest, BrokenStream) {
  FakeReply reply = FakeReply::Text("abcdefgh", 2);
  reply.stop_after_writes = 3;
  reply.cut = true;
  fake_.Enqueue(reply);
  auto r = Make().ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("streaming read error: ")) << r.error().Message();
  // Read failures carry no "Post \"<url>\"" prefix. Only failures to send the request do, as
  // TransportFailures shows.
  EXPECT_EQ(r.error().Message().find("Post \""), std::string::npos) << r.error().Message();
}

// A data line whose JSON does not parse fails the whole call with its own prefix, instead of being
// skipped.
TEST_F(ProviderHTTPTest, BadStreamEvent) {
  fake_.Enqueue(FakeReply::Raw(200, "text/event-stream", "data: {\"choices\": nope}\n\n"));
  auto r = Make().ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to decode stream event: "))
      << r.error().Message();
}

// The reader is blocked on a connection that stays open, and the default idle limit is minutes
// away. Only the cancel from another thread can end the call here.
TEST_F(ProviderHTTPTest, CancellingEndsAStalledStream) {
  FakeReply reply = FakeReply::Text("one two three", 4);
  reply.stop_after_writes = 2;  // then the connection hangs open
  fake_.Enqueue(reply);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::vector<StreamChunk> chunks;
  auto r = Make().ChatStreamEvents(ctx, History(), {}, "m", {}, [&](const StreamChunk& ch) {
    chunks.push_back(ch);
    // Cancel from another thread while the reader waits for the next data.
    std::thread([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    }).detach();
  });
  ASSERT_FALSE(r);
  // Cancelling yields the plain "context canceled" text with no read-error prefix, and it matches
  // core::ErrCanceled.
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  EXPECT_EQ(chunks.size(), 1u);
}

TEST_F(ProviderHTTPTest, TransportFailures) {
  // Nothing listens on port 1.
  Provider refused = NewProvider("", "http://127.0.0.1:1/v1", "");
  auto r = refused.Chat(core::Context(), History(), {}, "m", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to send request: Post \"http://127.0.0.1:1/v1/chat/completions\": dial tcp "
            "127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(core::Is(r.error(), net::ErrConnectionRefused));
  auto rs = refused.ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
  ASSERT_FALSE(rs);
  // A streamed call that cannot connect fails with exactly the same text as a plain one.
  EXPECT_EQ(rs.error().Message(), r.error().Message());

  // The overall limit of the plain client while waiting for headers.
  FakeReply slow = FakeReply::Text("late");
  // Headers are held back for 2 s, far longer than the 100 ms request limit, so the client's
  // deadline always fires first.
  slow.header_delay = 2s;
  fake_.Enqueue(slow);
  auto late = Make({WithRequestTimeout(100ms)}).Chat(core::Context(), History(), {}, "m", {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "failed to send request: Post \"" + fake_.BaseURL() +
                "/chat/completions\": context deadline exceeded (Client.Timeout exceeded while "
                "awaiting headers)");
  EXPECT_TRUE(core::Is(late.error(), net::ErrTimeout));
}

TEST_F(ProviderHTTPTest, ConfigurationErrors) {
  // An empty base fails before any network use. "///" ends up the same way because every trailing
  // slash is trimmed away.
  auto none = NewProvider("k", "", "").Chat(core::Context(), History(), {}, "m", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "API base not configured");
  auto noneStream = NewProvider("k", "///", "").ChatStreamEvents(core::Context(), History(), {}, "m", {}, {});
  ASSERT_FALSE(noneStream);
  EXPECT_EQ(noneStream.error().Message(), "API base not configured");

  // The space in the host makes URL parsing fail. The message quotes the full endpoint URL that
  // was built.
  auto bad = NewProvider("k", "http://bad host/v1", "").Chat(core::Context(), History(), {}, "m", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "failed to create request: parse \"http://bad host/v1/chat/completions\": "))
      << bad.error().Message();
}

// Eight threads share one Provider: even ones call Chat, odd ones stream. Each thread writes only
// its own slot of answers, and all threads are joined before the checks. On failure a slot holds
// the error text, so a mismatch shows why.
TEST_F(ProviderHTTPTest, ConcurrentCallsOnOneProvider) {
  Provider p = Make();
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      Message m;
      m.Role = "user";
      m.Content = "n" + std::to_string(i);
      auto r = i % 2 == 0 ? p.Chat(core::Context(), {m}, {}, "m", {})
                          : p.ChatStreamEvents(core::Context(), {m}, {}, "m", {}, {});
      answers[i] = r ? r->Content : r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], "fake reply: n" + std::to_string(i));
  }
}

}  // namespace
}  // namespace velmor::providers
