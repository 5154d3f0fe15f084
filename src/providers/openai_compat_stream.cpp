/*
 * Decodes a streamed chat-completions body, sent as server-sent events, into one LLMResponse. Feed
 * cuts the incoming pieces into lines and HandleLine gathers the "data:" payloads. An empty line
 * makes Dispatch pass the joined payload to DecodeEvent, which folds each event's first choice
 * into running texts, reasoning details, tool-call fragments, a finish reason and usage. Finish
 * flushes a last line or event left unterminated and then Build assembles the reply, while Fail
 * reports a body that broke off. Events are read by a hand-written fast path over the parsed JSON,
 * which falls back to a declarative record decoder when an event has an unusual shape.
 */
#include "providers/openai_compat_stream.h"

#include <utility>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "log/logger.h"
#include "message/protocoltypes_json.h"

namespace velmor::providers {

using message::FromJSON;
using message::LLMResponse;
using message::MakeSharedJSON;
using message::ReasoningDetail;
using message::StreamChunk;
using message::ToolCall;
using message::UsageInfo;

using core::Error;

namespace {

// ---- The wire form of one stream event -------------------------------------

struct WireFunctionDelta {
  std::string name;
  std::string arguments;
};

// index defaults to 0, so fragments that carry no index all merge into the first tool call.
struct WireToolCallDelta {
  long long index = 0;
  std::string id;
  std::string type;
  WireFunctionDelta function;
};

struct WireDelta {
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
  nlohmann::ordered_json reasoning_details;  // null when absent
  std::vector<WireToolCallDelta> tool_calls;
};

struct WireStreamChoice {
  WireDelta delta;
  // Left empty when the member is absent or null, so only a real string replaces the finish reason
  // seen so far.
  std::optional<std::string> finish_reason;
};

struct WireStreamEvent {
  std::vector<WireStreamChoice> choices;
  nlohmann::ordered_json usage;  // null when absent
};

// The records are function-local statics, built once on first use and then shared by every
// decoder; each nested record is handed to the field that holds it.
const core::json::Record<WireStreamEvent>& EventRecord() {
  static const auto kFunction = core::json::Record<WireFunctionDelta>("FunctionDelta")
                                    .Field("name", &WireFunctionDelta::name)
                                    .Field("arguments", &WireFunctionDelta::arguments);
  static const auto kToolCall = core::json::Record<WireToolCallDelta>("ToolCallDelta")
                                    .Field("index", &WireToolCallDelta::index)
                                    .Field("id", &WireToolCallDelta::id)
                                    .Field("type", &WireToolCallDelta::type)
                                    .Field("function", &WireToolCallDelta::function, kFunction);
  static const auto kDelta = core::json::Record<WireDelta>("Delta")
                                 .Field("content", &WireDelta::content)
                                 .Field("reasoning_content", &WireDelta::reasoning_content)
                                 .Field("reasoning", &WireDelta::reasoning)
                                 .Field("reasoning_details", &WireDelta::reasoning_details)
                                 .Field("tool_calls", &WireDelta::tool_calls, kToolCall);
  static const auto kChoice = core::json::Record<WireStreamChoice>("StreamChoice")
                                  .Field("delta", &WireStreamChoice::delta, kDelta)
                                  .Field("finish_reason", &WireStreamChoice::finish_reason);
  static const auto r = core::json::Record<WireStreamEvent>("streamEvent")
                            .Field("choices", &WireStreamEvent::choices, kChoice)
                            .Field("usage", &WireStreamEvent::usage);
  return r;
}

// The error text of a line that does not fit the line limit.
const Error& ErrTokenTooLong() {
  static const Error err = Error::New("bufio.Scanner: token too long");
  return err;
}

}  // namespace

// An empty std::function is stored as null, so DecodeEvent needs only a pointer test before each
// call.
StreamDecoder::StreamDecoder(const core::Context& ctx, const StreamChunkHandler* handler)
    : ctx_(ctx), handler_(handler != nullptr && *handler ? handler : nullptr) {}

bool StreamDecoder::Feed(std::string_view bytes) {
  // Consuming stops as soon as the end marker or an error is seen; any bytes after it in the same
  // piece are dropped.
  while (!done_ && !error_ && !bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // With no line break left, the tail is carried in partial_ to the next piece, unless the
      // carried line would grow past kStreamMaxLineBytes.
      if (partial_.size() + bytes.size() > kStreamMaxLineBytes) {
        error_ = Error::Prefix("streaming read error: ", ErrTokenTooLong());
        break;
      }
      partial_.append(bytes);
      break;
    }
    // A line that lies wholly inside this piece is handled straight from the slice without
    // copying; only a line that continues an earlier piece goes through partial_.
    if (partial_.empty()) {
      HandleLine(bytes.substr(0, nl));
    } else {
      if (partial_.size() + nl > kStreamMaxLineBytes) {
        error_ = Error::Prefix("streaming read error: ", ErrTokenTooLong());
        break;
      }
      partial_.append(bytes.substr(0, nl));
      // partial_ is cleared after the move so that it is certainly empty, which the emptiness test
      // above and the next append rely on.
      std::string line = std::move(partial_);
      partial_.clear();
      HandleLine(line);
    }
    // Drops the handled line together with its '\n'.
    bytes.remove_prefix(nl + 1);
  }
  return !done_ && !error_;
}

void StreamDecoder::HandleLine(std::string_view line) {
  // Cancellation is noticed between lines, so a caller's cancel surfaces as the context's error at
  // the next line.
  if (auto err = ctx_.Err()) {
    error_ = *err;
    return;
  }
  // Accepts CRLF endings, so "data: x" followed by a carriage return is read as "data: x".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    Dispatch();
    return;
  }
  // Comment lines such as keep-alive pings are skipped; other fields (event, id, retry) match
  // nothing below and are ignored.
  if (line.front() == ':') return;
  if (line.starts_with("data:")) {
    std::string_view payload = line.substr(5);
    // Only one leading space is removed. Further data lines are joined with a line break, so
    // "data: a" and then "data: b" give the payload a, line break, b.
    if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    if (!data_.empty()) data_ += '\n';
    data_.append(payload);
  }
}

void StreamDecoder::Dispatch() {
  // The pending data is taken out and cleared first, so the next event starts empty whatever the
  // outcome of decoding.
  std::string data = std::move(data_);
  data_.clear();
  std::string_view trimmed = core::TrimSpace(data);
  if (trimmed.empty()) return;
  // The end marker sets done_, which makes Feed return false and stop reading.
  if (trimmed == "[DONE]") {
    done_ = true;
    return;
  }
  // A decode failure becomes the pending error; Feed then stops and Finish returns that error.
  if (auto st = DecodeEvent(data); !st) error_ = st.error();
}

namespace {

// The text member `key` of object o: true with out set (or left alone when
// absent or null); false when it has another kind.
bool TextMember(const nlohmann::json& o, const char* key, std::string& out) {
  // For example, {"id": null} leaves out unchanged and returns true, while {"id": 5} returns
  // false.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// The objects of a list value, each read by read into a new element of
// out. True for null (nothing to read); false when the value is not a list,
// an item is not an object or read refuses it.
template <typename T, typename Read>
bool ReadObjects(const nlohmann::json& list, std::vector<T>& out, Read read) {
  if (list.is_null()) return true;
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (!item.is_object()) return false;
    T value;
    if (!read(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Any member other than index, id, type and function, or a value of an unexpected kind, returns
// false so that the whole event is re-read by the record decoder.
bool FastToolCall(const nlohmann::json& t, WireToolCallDelta& tc) {
  for (const auto& [tk, tv] : t.items()) {
    if (tk == "index") {
      // A null index keeps the default 0.
      if (tv.is_null()) continue;
      if (!tv.is_number_integer()) return false;
      tc.index = tv.get<long long>();
    } else if (tk == "id" || tk == "type") {
      if (!TextMember(t, tk.c_str(), tk == "id" ? tc.id : tc.type)) return false;
    } else if (tk == "function") {
      if (tv.is_null()) continue;
      if (!tv.is_object()) return false;
      if (!TextMember(tv, "name", tc.function.name) ||
          !TextMember(tv, "arguments", tc.function.arguments)) {
        return false;
      }
      // Any extra member inside function also sends the event to the record decoder.
      for (const auto& [fk, fv] : tv.items()) {
        if (fk != "name" && fk != "arguments") return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool FastDelta(const nlohmann::json& cv, WireDelta& d) {
  for (const auto& [dk, dv] : cv.items()) {
    // Each of the three text members goes to its own field; a null member leaves that field empty.
    if (dk == "content" || dk == "reasoning_content" || dk == "reasoning") {
      std::string& out = dk == "content"     ? d.content
                         : dk == "reasoning" ? d.reasoning
                                             : d.reasoning_content;
      if (!TextMember(cv, dk.c_str(), out)) return false;
    } else if (dk == "reasoning_details") {
      // The value is copied as it is; DecodeEvent checks later whether it is a list and can return
      // a decode error from there.
      d.reasoning_details = nlohmann::ordered_json(dv);
    } else if (dk == "tool_calls") {
      if (!ReadObjects(dv, d.tool_calls, FastToolCall)) return false;
    } else if (dk != "role" && dk != "refusal") {
      // role and refusal are accepted and dropped; any other member means the event falls back to
      // the record decoder.
      return false;
    }
  }
  return true;
}

bool FastChoice(const nlohmann::json& c, WireStreamChoice& choice) {
  for (const auto& [ck, cv] : c.items()) {
    if (ck == "delta") {
      if (cv.is_null()) continue;
      if (!cv.is_object() || !FastDelta(cv, choice.delta)) return false;
    } else if (ck == "finish_reason") {
      if (cv.is_null()) continue;
      if (!cv.is_string()) return false;
      choice.finish_reason = cv.get<std::string>();
    } else if (ck != "index" && ck != "logprobs") {
      // index and logprobs are accepted and ignored; anything else means fallback.
      return false;
    }
  }
  return true;
}

// The common shape of an event read straight from the parsed value. False
// when anything is off the expected kinds (member names are matched
// exactly here); the record decoder then decides, with its error texts and
// its case-insensitive member names.
bool FastDecode(const nlohmann::json& v, WireStreamEvent& ev) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    if (key == "choices") {
      if (!ReadObjects(value, ev.choices, FastChoice)) return false;
    } else if (key == "usage") {
      // Kept raw here; DecodeEvent turns it into UsageInfo.
      ev.usage = nlohmann::ordered_json(value);
    } else if (key != "id" && key != "object" && key != "created" && key != "model" &&
               key != "system_fingerprint" && key != "provider") {
      // The envelope members id, object, created, model, system_fingerprint and provider are
      // tolerated and unused; any other top-level member means fallback.
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The error an endpoint sends inside the stream in place of the next
// event: {"error": {"message": ..., "code": ...}} or {"error": "text"}.
Error streamErrorEvent(const nlohmann::json& error) {
  std::string message;
  std::string code;
  // For example, {"message": "rate limited", "code": 429} gives "API stream error: rate limited
  // (code 429)", with the numeric code dumped as JSON text.
  if (error.is_string()) {
    message = error.get<std::string>();
  } else if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) {
      message = m->get<std::string>();
    }
    if (auto c = error.find("code"); c != error.end() && !c->is_null()) {
      code = c->is_string() ? c->get<std::string>() : core::json::Dump(*c);
    }
  }
  // Without a usable message, the JSON text of the whole error value stands in as the message.
  if (message.empty()) message = core::json::Dump(error);
  std::string text = "API stream error: " + message;
  if (!code.empty()) text += " (code " + code + ")";
  return Error::New(text);
}

}  // namespace

core::Status StreamDecoder::DecodeEvent(std::string_view data) {
  WireStreamEvent ev;
  auto parsed = core::json::Parse(data);
  if (!parsed) return std::unexpected(Error::Prefix("failed to decode stream event: ", parsed.error()));
  if (parsed->is_object()) {
    // An error member is checked before sawEvent_ is set and before normal decoding, so it wins
    // over any choices in the same object.
    if (auto it = parsed->find("error"); it != parsed->end() && !it->is_null()) {
      return std::unexpected(streamErrorEvent(*it));
    }
  }
  // Every parsed event other than an error counts here, including one without choices such as a
  // usage-only chunk.
  sawEvent_ = true;
  if (!FastDecode(*parsed, ev)) {
    // FastDecode may already have appended choices before it gave up; the reset keeps them from
    // being doubled by the record decoder.
    ev = WireStreamEvent{};
    if (auto st = EventRecord().DecodeValue(*parsed, ev, core::json::Mode::kLenient); !st) {
      return std::unexpected(Error::Prefix("failed to decode stream event: ", st.error()));
    }
  }
  // Each usage object replaces the one before it, so the last usage sent is the one reported.
  if (!ev.usage.is_null()) {
    auto usage = FromJSON<UsageInfo>(ev.usage);
    if (!usage) return std::unexpected(Error::Prefix("failed to decode stream event: ", usage.error()));
    usage_ = *usage;
  }
  if (ev.choices.empty()) return {};
  // Only the first choice is folded in; any further choices are ignored.
  WireStreamChoice& choice = ev.choices.front();
  WireDelta& delta = choice.delta;
  // The handler receives the accumulated text, not the delta: deltas "Hel" and then "lo" send
  // chunks with "Hel" and then "Hello". Within one event the order is reasoning_content,
  // reasoning, details, content.
  if (!delta.reasoning_content.empty()) {
    reasoningContent_ += delta.reasoning_content;
    if (handler_) (*handler_)(StreamChunk{"", reasoningContent_});
  }
  if (!delta.reasoning.empty()) {
    reasoning_ += delta.reasoning;
    if (handler_) (*handler_)(StreamChunk{"", reasoning_});
  }
  if (delta.reasoning_details.is_array()) {
    for (const auto& item : delta.reasoning_details) {
      auto d = FromJSON<ReasoningDetail>(item);
      if (!d) return std::unexpected(Error::Prefix("failed to decode stream event: ", d.error()));
      reasoningDetails_.push_back(std::move(*d));
    }
  } else if (!delta.reasoning_details.is_null()) {
    // A reasoning_details value that is neither a list nor null fails the event with a text that
    // names its JSON kind.
    return std::unexpected(Error::Prefix(
        "failed to decode stream event: ",
        Error::New("json: cannot unmarshal " + core::json::KindName(delta.reasoning_details) +
                   " into Go struct field Delta.choices.delta.reasoning_details of type "
                   "[]providers.ReasoningDetail")));
  }
  if (!delta.content.empty()) {
    content_ += delta.content;
    if (handler_) (*handler_)(StreamChunk{content_, ""});
  }
  // Fragments are merged by index. A non-empty id or name replaces the stored one and argument
  // pieces are concatenated, so '{"a":' followed by '1}' builds '{"a":1}'.
  for (WireToolCallDelta& frag : delta.tool_calls) {
    ToolAccum& acc = toolCalls_[frag.index];
    if (!frag.id.empty()) acc.id = std::move(frag.id);
    if (!frag.function.name.empty()) acc.name = std::move(frag.function.name);
    if (!frag.function.arguments.empty()) acc.args_json += frag.function.arguments;
  }
  // The last non-null finish_reason wins.
  if (choice.finish_reason) finishReason_ = *choice.finish_reason;
  return {};
}

LLMResponse StreamDecoder::Build() const {
  LLMResponse out;
  out.Content = content_;
  out.ReasoningContent = reasoningContent_;
  out.Reasoning = reasoning_;
  out.ReasoningDetails = reasoningDetails_;
  // Calls for indices 0 .. n-1, n being the number of distinct indices seen.
  const long long n = static_cast<long long>(toolCalls_.size());
  // The map keeps its indices sorted, so calls come out in index order whatever order their
  // fragments arrived in.
  for (long long i = 0; i < n; ++i) {
    auto it = toolCalls_.find(i);
    if (it == toolCalls_.end()) continue;
    const ToolAccum& acc = it->second;
    ToolCall tc;
    tc.ID = acc.id;
    tc.Name = acc.name;
    // A call with no argument text at all gets an empty object.
    if (acc.args_json.empty()) {
      tc.Arguments = MakeSharedJSON(nlohmann::json::object());
    } else {
      auto parsed = core::json::Parse(acc.args_json);
      std::optional<Error> err;
      if (!parsed) {
        err = parsed.error();
      } else if (parsed->is_null()) {
        // A literal null is treated like empty arguments.
        parsed = nlohmann::json::object();
      } else if (!parsed->is_object()) {
        // Valid JSON that is not an object, such as [1], is rejected with a text that names its
        // kind.
        err = Error::New("json: cannot unmarshal " +
                         std::string(parsed->is_array()    ? "array"
                                     : parsed->is_string() ? "string"
                                     : parsed->is_number() ? "number"
                                                           : "bool") +
                         " into Go value of type map[string]interface {}");
      }
      if (err) {
        log::WarnCF("openai_compat", "stream: failed to decode tool call arguments",
                    {{"tool", acc.name}, {"error", *err}});
        // The call is still returned, with its raw argument text under "raw", and a warning is
        // logged.
        tc.Arguments = MakeSharedJSON(nlohmann::json{{"raw", acc.args_json}});
      } else {
        tc.Arguments = MakeSharedJSON(std::move(*parsed));
      }
    }
    out.ToolCalls.push_back(std::move(tc));
  }
  // A stream that never sent a finish reason reports "stop".
  out.FinishReason = finishReason_.empty() ? "stop" : finishReason_;
  out.Usage = usage_;
  return out;
}

core::Result<LLMResponse> StreamDecoder::Finish() {
  // An error set during Feed takes precedence over anything still buffered.
  if (error_) return std::unexpected(*error_);
  if (!done_) {
    // A last line without its line break still counts as a line.
    if (!partial_.empty()) {
      std::string line = std::move(partial_);
      partial_.clear();
      HandleLine(line);
      if (error_) return std::unexpected(*error_);
    }
    // An event whose closing empty line never arrived is still dispatched.
    if (!done_) Dispatch();
    if (error_) return std::unexpected(*error_);
  }
  // Checked after the flush, so a body whose only event lacked its final blank line still
  // succeeds.
  if (!sawEvent_) return std::unexpected(ErrNoStreamEvent);
  return Build();
}

core::Error StreamDecoder::Fail(const core::Error& cause) {
  // The pending error is what made reading stop, for example a line that was too long or an error
  // event, so it is returned in place of the transport's cause.
  if (error_) return *error_;
  return Error::Prefix("streaming read error: ", cause);
}

core::Result<LLMResponse> parseStreamResponse(const core::Context& ctx, std::string_view body,
                                              const StreamChunkHandler* handler) {
  StreamDecoder dec(ctx, handler);
  // The result of Feed is not needed, because Finish reports both the end marker and any pending
  // error.
  dec.Feed(body);
  return dec.Finish();
}

}  // namespace velmor::providers
