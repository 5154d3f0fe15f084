// Reply decoding without a server: plain replies, error replies, HTML
// detection, previews, tool-call arguments and the server-sent-events reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/captured_output.h"
#include "core/context.h"
#include "fakes/model_fake.h"
#include "log/logger.h"
#include "log/plain.h"
#include "message/protocoltypes_json.h"
#include "providers/common.h"
#include "providers/openai_compat_stream.h"

namespace velmor::providers {
namespace {

using message::LLMResponse;
using message::SharedJSON;
using message::StreamChunk;
using message::ToolCall;
using message::UsageInfo;

using testutil::LogCapture;

// An empty reply that only says "stop".
LLMResponse StopOnly() {
  // Only FinishReason is set and every other member keeps its default, so comparing against it
  // shows that nothing else was filled in.
  LLMResponse r;
  r.FinishReason = "stop";
  return r;
}

// ---- HTTPError, previews, HTML ------------------------------------------------------

TEST(HTTPErrorTest, TextLayout) {
  // The last member picks the layout. false gives the plain status-and-body text. true puts the
  // URL, the content type and the configuration hint in front of the same status and body lines.
  HTTPError plain{400, R"({"error":"bad"})", "application/json", "http://h/v1", false};
  EXPECT_EQ(plain.Error(), "API request failed:\n  Status: 400\n  Body:   {\"error\":\"bad\"}");
  HTTPError html{200, "<html>", "text/html", "http://h/v1", true};
  EXPECT_EQ(html.Error(),
            "API request failed: http://h/v1 returned HTML instead of JSON (content-type: "
            "text/html); check api_base or proxy configuration.\n  Status: 200\n  Body:   <html>");
  // A null error gives only the fixed heading. A non-null one gives its Error() text unchanged.
  EXPECT_EQ(HTTPErrorText(nullptr), "API request failed");
  EXPECT_EQ(HTTPErrorText(&plain), plain.Error());
  // ToError keeps the text and lets core::Is match ErrHTTPStatus, so callers can test the kind of
  // error without parsing the message.
  core::Error err = ToError(plain);
  EXPECT_EQ(err.Message(), plain.Error());
  EXPECT_TRUE(core::Is(err, ErrHTTPStatus));
}

// Empty or whitespace-only bodies print as "<empty>". Any other body is trimmed at both ends and
// cut to the given length, with "..." added only when something was cut. "  abc \n" trims to
// "abc", which is 3 long, so no dots. "  abcd" trims to "abcd" and is cut to "abc...".
TEST(ResponsePreviewTest, Cases) {
  EXPECT_EQ(ResponsePreview("", 128), "<empty>");
  EXPECT_EQ(ResponsePreview(" \n\t ", 128), "<empty>");
  EXPECT_EQ(ResponsePreview("  abc \n", 3), "abc");
  EXPECT_EQ(ResponsePreview("  abcd", 3), "abc...");
}

TEST(LooksLikeHTMLTest, Cases) {
  struct Case {
    std::string body, type;
    bool want;
  };
  // Either signal is enough. One is a content type naming HTML or XHTML, in any letter case and
  // with parameters. The other is a body that, after leading whitespace including \r, \v and \f,
  // starts with a doctype or an html, head or body tag in any case. A <div> tag, "<html>" inside
  // JSON, and empty or blank bodies are not HTML.
  const std::vector<Case> cases = {
      {"{}", " Text/HTML; charset=utf-8", true},
      {"{}", "application/xhtml+xml", true},
      {"\r\n\t\v\f <!DOCTYPE html><html>", "application/json", true},
      {"<HTML lang=en>", "", true},
      {"<head>", "", true},
      {"<Body>", "", true},
      {"<div>", "", false},
      {"{\"a\":\"<html>\"}", "application/json", false},
      {"", "", false},
      {"   ", "", false},
  };
  // The body is streamed into the failure message so that a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(LooksLikeHTML(c.body, c.type), c.want) << c.body;
}

TEST(HandleErrorResponseTest, PreviewOfTheFirstBytes) {
  // The body begins with two blanks and is over 300 characters long.
  std::string longBody = "  {\"error\":\"" + std::string(300, 'x') + "\"}";
  core::Error err = HandleErrorResponse({400, "application/json", longBody, {}}, "http://h/v1");
  // The preview trims the two leading blanks and keeps 128 characters. The body is longer than
  // that, so the expected text is this substring followed by "...".
  std::string trimmed = longBody.substr(2, 128);
  EXPECT_EQ(err.Message(), "API request failed:\n  Status: 400\n  Body:   " + trimmed + "...");

  // With an empty body and an empty content type, the preview falls back to "<empty>" and no HTML
  // heading is added.
  EXPECT_EQ(HandleErrorResponse({500, "", "", {}}, "b").Message(),
            "API request failed:\n  Status: 500\n  Body:   <empty>");

  // An HTML content type on a 502 gives the HTML heading, which names the base passed in, here
  // just "b".
  core::Error html = HandleErrorResponse({502, "text/html", "<html>bad gateway</html>", {}}, "b");
  EXPECT_NE(html.Message().find("b returned HTML instead of JSON (content-type: text/html)"),
            std::string::npos);

  // A read error in the fourth member wins over the status and the body: the message names only
  // the read failure.
  core::Error cut = HandleErrorResponse(
      {500, "text/plain", "partial", core::Error::New("unexpected EOF")}, "b");
  EXPECT_EQ(cut.Message(), "failed to read response: unexpected EOF");
}

// A 200 status with a JSON type and body decodes to the content of the first choice.
TEST(ReadAndParseResponseTest, Cases) {
  const std::string ok = R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})";
  auto parsed = ReadAndParseResponse({200, "application/json", ok, {}}, "b");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Content, "hi");

  // A 200 status is still an error when the type is HTML. The whole JSON body is shorter than the
  // 128-character preview, so it appears in full with no "...".
  auto html = ReadAndParseResponse({200, "text/html", ok, {}}, "http://b/v1");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Message(),
            "API request failed: http://b/v1 returned HTML instead of JSON (content-type: "
            "text/html); check api_base or proxy configuration.\n  Status: 200\n  Body:   " +
                ok);

  // The type claims JSON, but after a newline and blanks the body starts with a doctype, so
  // sniffing the body alone flags it. The preview trims the leading whitespace, and because the
  // body runs past 128 characters it ends with "...".
  auto doctype = ReadAndParseResponse(
      {200, "application/json", "\n  <!DOCTYPE html><p>" + std::string(400, 'y'), {}}, "b");
  ASSERT_FALSE(doctype);
  EXPECT_NE(doctype.error().Message().find("Status: 200\n  Body:   <!DOCTYPE html><p>yyy"),
            std::string::npos);
  EXPECT_TRUE(doctype.error().Message().ends_with("..."));

  // A body that is neither HTML nor JSON gives a parse error that wraps ParseResponse's own decode
  // message.
  auto notJSON = ReadAndParseResponse({200, "application/json", "oops", {}}, "b");
  ASSERT_FALSE(notJSON);
  EXPECT_EQ(notJSON.error().Message(),
            "failed to parse JSON response: failed to decode response: invalid character 'o' "
            "looking for beginning of value");

  // A read error on a 200 reply reads "failed to inspect response", not the "failed to read
  // response" that HandleErrorResponse gives.
  auto inspect = ReadAndParseResponse(
      {200, "application/json", "{\"cho", core::Error::New("unexpected EOF")}, "b");
  ASSERT_FALSE(inspect);
  EXPECT_EQ(inspect.error().Message(), "failed to inspect response: unexpected EOF");
}

// ---- ParseResponse -----------------------------------------------------------------------

TEST(ParseResponseTest, FirstChoiceWithToolCallsAndUsage) {
  // The arguments come in several shapes: a JSON string, an object, an empty string, no function
  // at all, and a function with no arguments. Text after the closing brace must not make the parse
  // fail, and only the first of the two choices is read.
  const char* body = R"({
    "choices":[{"message":{"role":"assistant","content":null,"reasoning_content":"rc",
        "reasoning":"r","reasoning_details":[{"format":"f","index":1,"type":"t","text":"x"}],
        "tool_calls":[
          {"id":"a","type":"function","function":{"name":"read","arguments":"{\"p\":\"x\"}"}},
          {"id":"b","type":"function","function":{"name":"g","arguments":{"k":2},
              "thought_signature":"fn-sig"},"extra_content":{"google":{"thought_signature":"x"}}},
          {"id":"c","function":{"name":"h","arguments":""},
              "extra_content":{"google":{"thought_signature":"ex-sig"}}},
          {"id":"d","extra_content":{"tool_feedback_explanation":"  "}},
          {"id":"e","function":{"name":"k"},"extra_content":{"tool_feedback_explanation":"why"}}
        ]},"finish_reason":"length"},
      {"message":{"content":"second"},"finish_reason":"stop"}],
    "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}} trailing)";
  auto r = ParseResponse(body);
  ASSERT_TRUE(r) << r.error().Message();
  // A null content decodes as the empty string.
  EXPECT_EQ(r->Content, "");
  EXPECT_EQ(r->ReasoningContent, "rc");
  EXPECT_EQ(r->Reasoning, "r");
  ASSERT_EQ(r->ReasoningDetails.size(), 1u);
  EXPECT_EQ(r->ReasoningDetails[0].Index, 1);
  // The non-stream parser turns "length" into "truncated". Other reasons pass through unchanged,
  // as FinishReasons shows.
  EXPECT_EQ(r->FinishReason, "truncated");
  ASSERT_TRUE(r->Usage);
  EXPECT_EQ(r->Usage->TotalTokens, 7);
  ASSERT_EQ(r->ToolCalls.size(), 5u);

  // The decoded arguments go to Arguments and the name to Name, while Type and Function stay
  // empty. A call sent with no extra content gets no ExtraContent.
  const ToolCall& a = r->ToolCalls[0];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Name, "read");
  EXPECT_EQ(a.Type, "");
  EXPECT_FALSE(a.Function);
  EXPECT_EQ(*a.Arguments, nlohmann::json({{"p", "x"}}));
  EXPECT_FALSE(a.ExtraContent);

  // An object given as arguments is kept as it is. The signature inside function wins over the one
  // under extra_content.google and is copied into ExtraContent->Google as well.
  const ToolCall& b = r->ToolCalls[1];
  EXPECT_EQ(*b.Arguments, nlohmann::json({{"k", 2}}));
  EXPECT_EQ(b.ThoughtSignature, "fn-sig");
  ASSERT_TRUE(b.ExtraContent && b.ExtraContent->Google);
  EXPECT_EQ(b.ExtraContent->Google->ThoughtSignature, "fn-sig");

  // With no signature at function level, the one under extra_content.google is used. Empty-string
  // arguments decode to an empty map.
  const ToolCall& c = r->ToolCalls[2];
  EXPECT_EQ(c.ThoughtSignature, "ex-sig");
  EXPECT_TRUE(c.Arguments->empty());

  const ToolCall& d = r->ToolCalls[3];  // no function: empty name, empty map
  EXPECT_EQ(d.Name, "");
  ASSERT_TRUE(d.Arguments);
  EXPECT_TRUE(d.Arguments->empty());
  EXPECT_FALSE(d.ExtraContent);  // blank explanation, no signature: dropped

  // A non-blank explanation on its own keeps ExtraContent, with no Google part because no
  // signature was sent.
  const ToolCall& e = r->ToolCalls[4];
  ASSERT_TRUE(e.ExtraContent);
  EXPECT_FALSE(e.ExtraContent->Google);
  EXPECT_EQ(e.ExtraContent->ToolFeedbackExplanation, "why");
}

TEST(ParseResponseTest, FinishReasons) {
  // Returns the finish reason or, on failure, the error text, so a parse failure also shows up as
  // a mismatch.
  auto fr = [](const std::string& reason) {
    auto r = ParseResponse(R"({"choices":[{"message":{"content":"x"},"finish_reason":")" +
                           reason + R"("}]})");
    return r ? r->FinishReason : r.error().Message();
  };
  EXPECT_EQ(fr("length"), "truncated");
  EXPECT_EQ(fr("stop"), "stop");
  EXPECT_EQ(fr("tool_calls"), "tool_calls");
  // The mapping matches "length" exactly, so "Length" is left as sent.
  EXPECT_EQ(fr("Length"), "Length");
}

TEST(ParseResponseTest, NoChoices) {
  auto r = ParseResponse(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  ASSERT_TRUE(r);
  // With an empty choices array the result equals StopOnly. That means no usage either, although
  // the body carries usage.
  EXPECT_EQ(*r, StopOnly());
}

TEST(ParseResponseTest, DecodeErrors) {
  // Empty input fails with "EOF" in the message instead of giving an empty reply.
  auto empty = ParseResponse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "failed to decode response: EOF");
  // A number where content expects a string is a decode error, not a value that gets skipped.
  auto wrongKind = ParseResponse(R"({"choices":[{"message":{"content":5}}]})");
  ASSERT_FALSE(wrongKind);
  EXPECT_TRUE(wrongKind.error().Message().starts_with(
      "failed to decode response: json: cannot unmarshal number into Go struct field"))
      << wrongKind.error().Message();
}

// ---- DecodeToolCallArguments ------------------------------------------------------

TEST(DecodeToolCallArgumentsTest, Shapes) {
  struct Case {
    std::string raw;
    nlohmann::json want;
    std::string log;  // expected plain-log text, empty: none
  };
  // Arguments may come as an object, as a JSON string holding an object, or empty. Empty text,
  // null, a blank string and the string "null" all give an empty map. Anything else gives {"raw":
  // text} plus one plain-log line naming the tool and the cause. The raw text is trimmed (" {bad "
  // keeps "{bad") and, when the payload is a string, unquoted ("\"{bad\"" keeps "{bad"). "payload"
  // marks text that is not JSON at all, and "arguments" marks a string whose contents do not
  // decode to an object.
  const std::vector<Case> cases = {
      {R"({"a":1})", {{"a", 1}}, ""},
      {R"(  "{\"a\":[1,2]}"  )", {{"a", {1, 2}}}, ""},
      {"", nlohmann::json::object(), ""},
      {"  null ", nlohmann::json::object(), ""},
      {R"("   ")", nlohmann::json::object(), ""},
      {R"("null")", nlohmann::json::object(), ""},
      {"42", {{"raw", "42"}}, R"(common: unsupported tool call arguments type for "t": float64)"},
      {"[1]", {{"raw", "[1]"}},
       R"(common: unsupported tool call arguments type for "t": []interface {})"},
      {"true", {{"raw", "true"}}, R"(common: unsupported tool call arguments type for "t": bool)"},
      {" {bad ", {{"raw", "{bad"}},
       R"(common: failed to decode tool call arguments payload for "t": invalid character 'b' looking for beginning of object key string)"},
      {R"("{bad")", {{"raw", "{bad"}},
       R"(common: failed to decode tool call arguments for "t": invalid character 'b' looking for beginning of object key string)"},
      {R"("[1,2]")", {{"raw", "[1,2]"}},
       R"(common: failed to decode tool call arguments for "t": json: cannot unmarshal array into Go value of type map[string]interface {})"},
  };
  for (const auto& c : cases) {
    // One capture is made per case, before that case's decode runs.
    LogCapture plain(LogCapture::kPlain);
    SharedJSON got = DecodeToolCallArguments(c.raw, "t");
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
    std::string text = plain.Text();
    // Rows with no expected log must produce no plain-log text at all. The others only need to
    // contain the expected line somewhere.
    if (c.log.empty()) {
      EXPECT_EQ(text, "") << c.raw;
    } else {
      EXPECT_NE(text.find(c.log), std::string::npos) << c.raw << "\n" << text;
    }
  }
}

// ---- The server-sent-events reader ------------------------------------------------------

std::string Event(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
  // Builds one server-sent event: a "data: " line with a single choice at index 0 carrying delta
  // and finish_reason (null by default), ended by a blank line.
  nlohmann::json ev = {{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return "data: " + ev.dump() + "\n\n";
}

// Keeps every chunk the handler receives, in order.
struct Collected {
  std::vector<StreamChunk> chunks;
  // The lambda captures this, so a Collected must stay where it was made. A copy would still push
  // into the original's vector.
  StreamChunkHandler handler = [this](const StreamChunk& c) { chunks.push_back(c); };
};

// Each chunk holds the content so far, not the new piece: after "Hel" and "lo" the second call
// gets "Hello". A stream that never sends a finish_reason ends as "stop".
TEST(StreamReaderTest, HandlerHearsTheWholeTextSoFar) {
  Collected got;
  auto r = parseStreamResponse(core::Context(),
                               Event({{"content", "Hel"}}) + Event({{"content", "lo"}}) +
                                   "data: [DONE]\n\n",
                               &got.handler);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "Hello");
  // [DONE] produces no chunk of its own.
  ASSERT_EQ(got.chunks.size(), 2u);
  EXPECT_EQ(got.chunks[0], (StreamChunk{"Hel", ""}));
  EXPECT_EQ(got.chunks[1], (StreamChunk{"Hello", ""}));
  EXPECT_EQ(r->FinishReason, "stop");
}

// Within one event, reasoning_content is reported before content. Each kind of text accumulates on
// its own: "reasoning" r1 then r2 gives chunks "r1" and "r1r2". Reasoning chunks carry an empty
// content member even after "A" has arrived.
TEST(StreamReaderTest, ReasoningBeforeContentWithinOneEvent) {
  Collected got;
  auto r = parseStreamResponse(
      core::Context(),
      Event({{"content", "A"}, {"reasoning_content", "think"}}) + Event({{"reasoning", "r1"}}) +
          Event({{"reasoning", "r2"}, {"reasoning_details", {{{"type", "t"}, {"text", "x"}}}}}),
      &got.handler);
  ASSERT_TRUE(r);
  // There are four chunks for three events because the first event yields two. reasoning_details
  // are kept in the result but add no chunk.
  ASSERT_EQ(got.chunks.size(), 4u);
  EXPECT_EQ(got.chunks[0], (StreamChunk{"", "think"}));
  EXPECT_EQ(got.chunks[1], (StreamChunk{"A", ""}));
  EXPECT_EQ(got.chunks[2], (StreamChunk{"", "r1"}));
  EXPECT_EQ(got.chunks[3], (StreamChunk{"", "r1r2"}));
  EXPECT_EQ(r->ReasoningContent, "think");
  EXPECT_EQ(r->Reasoning, "r1r2");
  ASSERT_EQ(r->ReasoningDetails.size(), 1u);
  EXPECT_EQ(r->ReasoningDetails[0].Text, "x");
}

TEST(StreamReaderTest, ToolCallFragmentsByIndex) {
  // Fragments are joined by their index field. The id and name come with the first fragment of
  // each index, and argument text is appended across events: "{\"pa" + "th\":\"a" + ".txt\"}"
  // gives {"path":"a.txt"}.
  std::string body =
      Event({{"tool_calls",
              {{{"index", 0}, {"id", "call_1"}, {"function", {{"name", "read"}, {"arguments", ""}}}}}}}) +
      Event({{"tool_calls", {{{"index", 1}, {"id", "call_2"}, {"function", {{"name", "list"}}}}}}}) +
      Event({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"pa"}}}}}}}) +
      Event({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "th\":\"a"}}}}}}}) +
      Event({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", ".txt\"}"}}}}}}}) +
      Event(nlohmann::json::object(), "tool_calls") + "data: [DONE]\n\n";
  // A null handler is accepted, and only the returned result is checked.
  auto r = parseStreamResponse(core::Context(), body, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->ToolCalls.size(), 2u);
  EXPECT_EQ(r->ToolCalls[0].ID, "call_1");
  EXPECT_EQ(r->ToolCalls[0].Name, "read");
  EXPECT_EQ(*r->ToolCalls[0].Arguments, nlohmann::json({{"path", "a.txt"}}));
  EXPECT_EQ(r->ToolCalls[1].Name, "list");
  // Index 1 never received any argument text, so it decodes to an empty map.
  EXPECT_TRUE(r->ToolCalls[1].Arguments->empty());
  EXPECT_EQ(r->FinishReason, "tool_calls");
}

// Bad streamed arguments are kept as {"raw": text} with a structured log entry naming the
// component, the message and the tool, and the reply still succeeds.
TEST(StreamReaderTest, BadToolArgumentsAreKeptRawWithAWarning) {
  LogCapture logs(LogCapture::kStructured);
  auto r = parseStreamResponse(
      core::Context(),
      Event({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "w"}, {"arguments", "{oops"}}}}}}}),
      nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(*r->ToolCalls[0].Arguments, nlohmann::json({{"raw", "{oops"}}));
  std::string text = logs.Text();
  EXPECT_NE(text.find("openai_compat"), std::string::npos);
  EXPECT_NE(text.find("stream: failed to decode tool call arguments"), std::string::npos) << text;
  EXPECT_NE(text.find("tool=w"), std::string::npos) << text;
}

TEST(StreamReaderTest, LineRules) {
  struct Case {
    std::string name, body, content;
  };
  // Lines starting with ":" are comments, and event, id and retry lines are skipped. "data:" needs
  // no blank after it, and several data lines of one event form one payload. A final event with no
  // blank line, or even no newline, is still decoded. Nothing after [DONE] is read, so the broken
  // event there raises no error, and [DONE] may have blanks around it. Blank data lines are
  // skipped. Member names match in any letter case, and unknown members are ignored.
  const std::vector<Case> cases = {
      {"comments and other fields",
       ": keep-alive\nevent: message\nid: 7\nretry: 100\n" + Event({{"content", "a"}}) +
           ":x\n\n" + Event({{"content", "b"}}),
       "ab"},
      {"CRLF line ends", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n", "x"},
      {"no blank after data:", "data:{\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n\n", "y"},
      {"data split over lines",
       "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"z\"}}]}\n\n", "z"},
      {"unterminated last event", Event({{"content", "a"}}) + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}", "ab"},
      {"unterminated last event with newline",
       Event({{"content", "a"}}) + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n", "ab"},
      {"lines after [DONE] are not read",
       Event({{"content", "a"}}) + "data: [DONE]\n\n" + Event({{"content", "b"}}) + "data: {broken\n\n",
       "a"},
      {"[DONE] with blanks", Event({{"content", "a"}}) + "data:  [DONE] \n\ndata: {broken\n\n", "a"},
      {"blank data", "data: \n\ndata:\n\n" + Event({{"content", "a"}}), "a"},
      {"member names in other letter case, unknown members",
       "data: {\"Choices\":[{\"DELTA\":{\"Content\":\"q\",\"audio\":{}}}],\"x\":1}\n\n", "q"},
      {"empty choices and role only",
       "data: {\"choices\":[]}\n\n" + Event({{"role", "assistant"}, {"content", ""}}), ""},
  };
  for (const auto& c : cases) {
    auto r = parseStreamResponse(core::Context(), c.body, nullptr);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Content, c.content) << c.name;
    // None of these bodies sends a finish_reason, so every case must end as "stop".
    EXPECT_EQ(r->FinishReason, "stop") << c.name;
  }
}

TEST(StreamReaderTest, FinishReasonAndUsage) {
  // The usage event has no choices, and the event after it sends no finish_reason. The earlier
  // "length" must survive both, and usage is taken from the event that has no choices.
  std::string body = Event({{"content", "a"}}, "length") +
                     "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,"
                     "\"completion_tokens\":2,\"total_tokens\":7}}\n\n" +
                     Event({{"content", "b"}}) + "data: [DONE]\n\n";
  auto r = parseStreamResponse(core::Context(), body, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FinishReason, "length");  // a stream keeps "length"
  ASSERT_TRUE(r->Usage);
  EXPECT_EQ(*r->Usage, (UsageInfo{5, 2, 7}));
}

TEST(StreamReaderTest, PiecesOfAnySizeGiveTheSameResult) {
  fakes::FakeCompletion c;
  c.content = "Привет, мир! Hello world, streamed in small pieces.";
  c.reasoning_content = "thinking first";
  c.chunk_chars = 3;
  c.tool_calls = {{"call_9", "write_file", R"({"path":"a.txt","content":"x\ny"})", 4, ""}};
  c.finish_reason = "tool_calls";
  c.usage = fakes::FakeUsage{10, 20, 30};
  std::string body;
  // A parse of the whole body gives the reference result for the sliced runs below.
  for (const auto& ev : fakes::ModelFake::RenderStream(c, "m")) body += ev;

  auto whole = parseStreamResponse(core::Context(), body, nullptr);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->Content, c.content);
  EXPECT_EQ(whole->ReasoningContent, c.reasoning_content);
  ASSERT_EQ(whole->ToolCalls.size(), 1u);
  EXPECT_EQ((*whole->ToolCalls[0].Arguments)["content"], "x\ny");
  EXPECT_EQ(whole->FinishReason, "tool_calls");

  // The same body is fed to a StreamDecoder in slices of 1, 2, 7 and 64 bytes, so line ends, event
  // ends and multi-byte UTF-8 characters fall inside slices. Each run must compare equal to the
  // parse of the whole body.
  for (size_t step : {1u, 2u, 7u, 64u}) {
    StreamDecoder dec(core::Context(), nullptr);
    for (size_t at = 0; at < body.size(); at += step) {
      // Every Feed before the last slice must return true. Only the last slice may return false.
      ASSERT_TRUE(dec.Feed(std::string_view(body).substr(at, step)) || at + step >= body.size());
    }
    auto r = dec.Finish();
    ASSERT_TRUE(r) << step;
    EXPECT_EQ(*r, *whole) << step;
  }
}

TEST(StreamReaderTest, Errors) {
  // A malformed event after a good one fails the whole parse, with the decoder's message after
  // "failed to decode stream event: ".
  auto bad = parseStreamResponse(core::Context(), Event({{"content", "a"}}) + "data: {nope\n\n", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to decode stream event: invalid character 'n' looking for beginning of "
            "object key string");

  // A final data line with no line end is still decoded, so its broken JSON is an error too.
  auto lastBad = parseStreamResponse(core::Context(), "data: [1,", nullptr);
  ASSERT_FALSE(lastBad);
  EXPECT_TRUE(lastBad.error().Message().starts_with("failed to decode stream event: "));

  // A number where content expects text is a decode error in the stream as well.
  auto kind = parseStreamResponse(core::Context(), "data: {\"choices\":[{\"delta\":{\"content\":1}}]}\n\n", nullptr);
  ASSERT_FALSE(kind);
  EXPECT_TRUE(kind.error().Message().starts_with(
      "failed to decode stream event: json: cannot unmarshal number into Go struct field"));

  StreamDecoder broken(core::Context(), nullptr);
  broken.Feed(Event({{"content", "a"}}));
  core::Error cause = core::Error::New("unexpected EOF");
  // Fail wraps a read error from outside as "streaming read error: ..." and keeps the cause
  // matchable with core::Is.
  core::Error err = broken.Fail(cause);
  EXPECT_EQ(err.Message(), "streaming read error: unexpected EOF");
  EXPECT_TRUE(core::Is(err, cause));
}

TEST(StreamReaderTest, LineLimit) {
  // Exactly at the limit passes (an ignored field line), one byte more fails.
  StreamDecoder fits(core::Context(), nullptr);
  // The line arrives in one Feed without its newline, so the decoder must hold a pending partial
  // line of the full limit. The newline comes in the next Feed together with a real event.
  std::string line(kStreamMaxLineBytes, 'x');
  EXPECT_TRUE(fits.Feed(line));
  EXPECT_TRUE(fits.Feed("\n" + Event({{"content", "ok"}})));
  auto r = fits.Finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "ok");

  StreamDecoder tooLong(core::Context(), nullptr);
  EXPECT_TRUE(tooLong.Feed("data: "));
  // "data: " has already used 6 bytes, so these y's take the pending line past the limit. Feed
  // returns false at once, and Finish then reports the read error.
  EXPECT_FALSE(tooLong.Feed(std::string(kStreamMaxLineBytes, 'y')));
  auto failed = tooLong.Finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "streaming read error: bufio.Scanner: token too long");

  // A big line well past the 1 MiB mark but under the limit is fine.
  std::string big(3u << 20, 'z');
  // The whole 3 << 20 = 3,145,728-byte content comes in a single event with no handler, and every
  // byte must reach the result.
  auto bigOK = parseStreamResponse(core::Context(), Event({{"content", big}}), nullptr);
  ASSERT_TRUE(bigOK);
  EXPECT_EQ(bigOK->Content.size(), big.size());
}

TEST(StreamReaderTest, CancelledContextStopsBeforeTheNextLine) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  StreamDecoder dec(ctx, nullptr);
  EXPECT_TRUE(dec.Feed(Event({{"content", "a"}})));
  cancel();
  // After cancel, the next Feed returns false. Finish then returns the context's error, which
  // matches core::ErrCanceled.
  EXPECT_FALSE(dec.Feed(Event({{"content", "b"}})));
  auto r = dec.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
}

}  // namespace
}  // namespace velmor::providers
