/*
 * Converts the chat records between C++ values and ordered JSON, and reads and writes their
 * timestamps. Encoding is hand-written per record: ToJSON overloads write keys in member order and
 * leave out empty members. Decoding goes through json::Record tables, each built once inside a
 * getter function. The getter of a nested record is passed into its parent's table, so a ToolCall
 * table reuses the FunctionCall and ExtraContent tables. Every FromJSON specialization and
 * MessageFromJSON ends in Decode, which runs a table in lenient mode over a default-constructed
 * value.
 */
#include "message/protocoltypes.h"

#include <utility>

#include "core/json.h"
#include "core/timefmt.h"
#include "message/protocoltypes_json.h"

namespace velmor::message {

namespace json = core::json;
using core::Status;
using OJ = nlohmann::ordered_json;

namespace {

// Equality of two shared JSON handles. The same pointer, including two nulls, is equal. Exactly
// one null is unequal. Otherwise the pointed-to values are compared, so two separately built
// {"a":1} objects are equal.
bool SameJSON(const SharedJSON& a, const SharedJSON& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// An optional nested record: absent or null leaves it as it is (absent by
// default); an object is decoded over a fresh value.
template <class T, class N>
void OptionalRecord(json::Record<T>& rec, std::string key, std::optional<N> T::*member,
                    const json::Record<N>& nested) {
  // The value is decoded into a fresh N and assigned only after that succeeds. A failing nested
  // decode returns its status and leaves out.*member untouched. On success any earlier value is
  // replaced whole, not merged.
  rec.template Setter<OJ>(std::move(key), [member, nested](T& out, OJ v) -> Status {
    N value{};
    if (Status st = nested.DecodeValue(v, value, json::Mode::kLenient); !st) return st;
    out.*member = std::move(value);
    return {};
  });
}

// A JSON value kept as a shared, read-only map; only objects are accepted.
template <class T>
void SharedObject(json::Record<T>& rec, std::string key, SharedJSON T::*member,
                  std::string record_name) {
  rec.template Setter<OJ>(std::move(key), [member, record_name](T& out, OJ v) -> Status {
    // Arrays, strings, numbers and booleans are refused with an error worded like a Go unmarshal
    // error. For example "parameters": [1] gives "json: cannot unmarshal <kind> into Go struct
    // field ToolFunctionDefinition.parameters of type map[string]interface {}".
    if (!v.is_object()) {
      return core::Fail("json: cannot unmarshal " + std::string(json::detail::JsonKind(v)) +
                        " into Go struct field " + record_name +
                        " of type map[string]interface {}");
    }
    // The ordered value is copied into a plain nlohmann::json, whose objects keep keys sorted by
    // name. The stored object therefore loses the key order of the input.
    out.*member = MakeSharedJSON(nlohmann::json(v));
    return {};
  });
}

const json::Record<FunctionCall>& FunctionCallRecord() {
  // A function-local static is built once, on the first call, with thread-safe initialization by
  // the C++ rules. Every later call returns the same table by reference.
  static const auto rec = json::Record<FunctionCall>("FunctionCall")
                              .Field("name", &FunctionCall::Name)
                              .Field("arguments", &FunctionCall::Arguments)
                              .Field("thought_signature", &FunctionCall::ThoughtSignature);
  return rec;
}

const json::Record<GoogleExtra>& GoogleExtraRecord() {
  static const auto rec = json::Record<GoogleExtra>("GoogleExtra")
                              .Field("thought_signature", &GoogleExtra::ThoughtSignature);
  return rec;
}

const json::Record<ExtraContent>& ExtraContentRecord() {
  // OptionalRecord adds to an existing table rather than returning one for chaining. So the table
  // is built step by step inside an immediately invoked lambda.
  static const auto rec = [] {
    json::Record<ExtraContent> r("ExtraContent");
    OptionalRecord(r, "google", &ExtraContent::Google, GoogleExtraRecord());
    r.Field("tool_feedback_explanation", &ExtraContent::ToolFeedbackExplanation);
    return r;
  }();
  return rec;
}

const json::Record<ToolCall>& ToolCallRecord() {
  static const auto rec = [] {
    json::Record<ToolCall> r("ToolCall");
    r.Field("id", &ToolCall::ID).Field("type", &ToolCall::Type);
    // Only the wire members are read. Name, Arguments and ThoughtSignature have no entry, so JSON
    // never sets them.
    OptionalRecord(r, "function", &ToolCall::Function, FunctionCallRecord());
    OptionalRecord(r, "extra_content", &ToolCall::ExtraContent, ExtraContentRecord());
    return r;
  }();
  return rec;
}

const json::Record<CacheControl>& CacheControlRecord() {
  static const auto rec =
      json::Record<CacheControl>("CacheControl").Field("type", &CacheControl::Type);
  return rec;
}

const json::Record<ContentBlock>& ContentBlockRecord() {
  static const auto rec = [] {
    json::Record<ContentBlock> r("ContentBlock");
    r.Field("type", &ContentBlock::Type).Field("text", &ContentBlock::Text);
    OptionalRecord(r, "cache_control", &ContentBlock::CacheControl, CacheControlRecord());
    return r;
  }();
  return rec;
}

const json::Record<Attachment>& AttachmentRecord() {
  static const auto rec = json::Record<Attachment>("Attachment")
                              .Field("type", &Attachment::Type)
                              .Field("ref", &Attachment::Ref)
                              .Field("url", &Attachment::URL)
                              .Field("filename", &Attachment::Filename)
                              .Field("content_type", &Attachment::ContentType);
  return rec;
}

const json::Record<ToolFunctionDefinition>& ToolFunctionDefinitionRecord() {
  static const auto rec = [] {
    json::Record<ToolFunctionDefinition> r("ToolFunctionDefinition");
    r.Field("name", &ToolFunctionDefinition::Name)
        .Field("description", &ToolFunctionDefinition::Description);
    SharedObject(r, "parameters", &ToolFunctionDefinition::Parameters,
                 "ToolFunctionDefinition.parameters");
    return r;
  }();
  return rec;
}

const json::Record<ToolDefinition>& ToolDefinitionRecord() {
  static const auto rec =
      json::Record<ToolDefinition>("ToolDefinition")
          .Field("type", &ToolDefinition::Type)
          .Field("function", &ToolDefinition::Function, ToolFunctionDefinitionRecord());
  return rec;
}

const json::Record<UsageInfo>& UsageInfoRecord() {
  static const auto rec = json::Record<UsageInfo>("UsageInfo")
                              .Field("prompt_tokens", &UsageInfo::PromptTokens)
                              .Field("completion_tokens", &UsageInfo::CompletionTokens)
                              .Field("total_tokens", &UsageInfo::TotalTokens);
  return rec;
}

const json::Record<ReasoningDetail>& ReasoningDetailRecord() {
  static const auto rec = json::Record<ReasoningDetail>("ReasoningDetail")
                              .Field("format", &ReasoningDetail::Format)
                              .Field("index", &ReasoningDetail::Index)
                              .Field("type", &ReasoningDetail::Type)
                              .Field("text", &ReasoningDetail::Text);
  return rec;
}

const json::Record<LLMResponse>& LLMResponseRecord() {
  static const auto rec = [] {
    json::Record<LLMResponse> r("LLMResponse");
    r.Field("content", &LLMResponse::Content)
        .Field("reasoning_content", &LLMResponse::ReasoningContent)
        .Field("tool_calls", &LLMResponse::ToolCalls, ToolCallRecord())
        .Field("finish_reason", &LLMResponse::FinishReason);
    OptionalRecord(r, "usage", &LLMResponse::Usage, UsageInfoRecord());
    r.Field("reasoning", &LLMResponse::Reasoning)
        .Field("reasoning_details", &LLMResponse::ReasoningDetails, ReasoningDetailRecord());
    return r;
  }();
  return rec;
}

// Starts from T{}, so members missing from the JSON keep their defaults, such as a ToolDefinition
// Type of "function". A failed status is turned into an unexpected result carrying the same error.
template <class T>
core::Result<T> Decode(const json::Record<T>& rec, const OJ& value) {
  T out{};
  if (Status st = rec.DecodeValue(value, out, json::Mode::kLenient); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

template <class T>
OJ Array(const std::vector<T>& items) {
  // An empty vector gives [], not null. Each item is encoded with the ToJSON overload for its
  // type.
  OJ out = OJ::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

}  // namespace

// Arguments goes through SameJSON, because comparing the shared_ptr values alone would compare
// addresses. Two copies parsed from the same text would then differ.
bool operator==(const ToolCall& a, const ToolCall& b) {
  return a.ID == b.ID && a.Type == b.Type && a.Function == b.Function && a.Name == b.Name &&
         SameJSON(a.Arguments, b.Arguments) && a.ThoughtSignature == b.ThoughtSignature &&
         a.ExtraContent == b.ExtraContent;
}

bool operator==(const ToolFunctionDefinition& a, const ToolFunctionDefinition& b) {
  return a.Name == b.Name && a.Description == b.Description &&
         SameJSON(a.Parameters, b.Parameters);
}

SharedJSON MakeSharedJSON(nlohmann::json value) {
  // The pointee is const, so every record copy that shares the handle sees the same unchangeable
  // value.
  return std::make_shared<const nlohmann::json>(std::move(value));
}

// ---- Record times ---------------------------------------------------------

namespace {
// 0001-01-01T00:00:00Z.
constexpr core::WallTime kZeroInstant = core::WallTime::FromUnix(-62135596800, 0);
// The largest zone offset a record time may carry: 23:59.
constexpr int64_t kMaxOffsetSeconds = 23 * 3600 + 59 * 60;

// Times read back only with a year of four digits (0000-9999).
bool HasReadableYear(std::string_view text) {
  // True only when the fifth character is '-', which means a year of exactly four digits.
  // "10000-01-01T..." has '0' there and "-0001-01-01T..." starts with '-', so both return false.
  return text.size() > 4 && text[0] != '-' && text[4] == '-';
}
}  // namespace

std::string FormatRecordTime(core::WallTime t) {
  // The local form is tried first. It is the normal result whenever its year has four digits.
  std::string local = core::FormatRFC3339Nano(t, false);
  if (HasReadableYear(local)) return local;
  // At the ends of the years 0000-9999 the local date may fall outside
  // them, and a time read with its own offset ("9999-12-31T23:00:00-12:00")
  // may lie outside them even in UTC: the same instant is then written in
  // UTC, or with the furthest offset, which brings the date inside.
  std::string utc = core::FormatRFC3339Nano(t, true);
  if (HasReadableYear(utc)) return utc;
  // A UTC text without a leading '-' whose year is still not four digits has run past 9999. A text
  // with a leading '-' lies before year 0000.
  const bool late = utc[0] != '-';
  // The furthest offset moves the wall-clock date toward the range. For 10000-01-01T10:00:00Z,
  // 86340 seconds are subtracted to get 9999-12-31T10:01:00. That is written as
  // "9999-12-31T10:01:00-23:59", which is the same instant.
  const int64_t offset = late ? -kMaxOffsetSeconds : kMaxOffsetSeconds;
  std::string shifted = core::FormatRFC3339Nano(
      core::WallTime::FromUnix(t.UnixSeconds() + offset, t.Nanos()), true);
  shifted.pop_back();  // the "Z"
  return shifted + (late ? "-23:59" : "+23:59");
}

core::Result<std::optional<core::WallTime>> ParseRecordTime(std::string_view text) {
  // The two common spellings of the zero time are caught before any parsing.
  if (text == kZeroRecordTime || text == "0001-01-01T00:00:00+00:00") {
    return std::optional<core::WallTime>();
  }
  auto t = core::ParseRFC3339(text);
  // A text that is not RFC 3339 fails with the parser's own error unchanged.
  if (!t) return std::unexpected(t.error());
  // The zero time in another spelling ("0001-01-01T00:00:00.000Z").
  if (*t == kZeroInstant) return std::optional<core::WallTime>();
  return std::optional<core::WallTime>(*t);
}

// ---- Encoding ---------------------------------------------------------------

OJ ToJSON(const FunctionCall& v) {
  OJ out = OJ::object();
  out["name"] = v.Name;
  // The arguments text is always written, even when empty. Only the signature is left out when
  // empty.
  out["arguments"] = v.Arguments;
  if (!v.ThoughtSignature.empty()) out["thought_signature"] = v.ThoughtSignature;
  return out;
}

OJ ToJSON(const GoogleExtra& v) {
  OJ out = OJ::object();
  if (!v.ThoughtSignature.empty()) out["thought_signature"] = v.ThoughtSignature;
  return out;
}

OJ ToJSON(const ExtraContent& v) {
  OJ out = OJ::object();
  if (v.Google) out["google"] = ToJSON(*v.Google);
  if (!v.ToolFeedbackExplanation.empty()) {
    out["tool_feedback_explanation"] = v.ToolFeedbackExplanation;
  }
  return out;
}

OJ ToJSON(const ToolCall& v) {
  OJ out = OJ::object();
  out["id"] = v.ID;
  // A decoded-form call, with Name and Arguments set and Function absent, writes only "id" and any
  // "extra_content". Its name and arguments do not survive a file.
  if (!v.Type.empty()) out["type"] = v.Type;
  if (v.Function) out["function"] = ToJSON(*v.Function);
  if (v.ExtraContent) out["extra_content"] = ToJSON(*v.ExtraContent);
  return out;
}

OJ ToJSON(const CacheControl& v) {
  OJ out = OJ::object();
  out["type"] = v.Type;
  return out;
}

OJ ToJSON(const ContentBlock& v) {
  OJ out = OJ::object();
  out["type"] = v.Type;
  out["text"] = v.Text;
  if (v.CacheControl) out["cache_control"] = ToJSON(*v.CacheControl);
  return out;
}

OJ ToJSON(const Attachment& v) {
  OJ out = OJ::object();
  if (!v.Type.empty()) out["type"] = v.Type;
  if (!v.Ref.empty()) out["ref"] = v.Ref;
  if (!v.URL.empty()) out["url"] = v.URL;
  if (!v.Filename.empty()) out["filename"] = v.Filename;
  if (!v.ContentType.empty()) out["content_type"] = v.ContentType;
  return out;
}

OJ ToJSON(const Message& v) {
  OJ out = OJ::object();
  out["role"] = v.Role;
  out["content"] = v.Content;
  if (!v.ModelName.empty()) out["model_name"] = v.ModelName;
  // FormatRecordTime keeps the year readable, so the "created_at" setter in MessageRecord can
  // parse the text back.
  if (v.CreatedAt) out["created_at"] = FormatRecordTime(*v.CreatedAt);
  // Media is written as a plain array of strings.
  if (!v.Media.empty()) out["media"] = v.Media;
  if (!v.Attachments.empty()) out["attachments"] = Array(v.Attachments);
  if (!v.ReasoningContent.empty()) out["reasoning_content"] = v.ReasoningContent;
  if (!v.SystemParts.empty()) out["system_parts"] = Array(v.SystemParts);
  if (!v.ToolCalls.empty()) out["tool_calls"] = Array(v.ToolCalls);
  if (!v.ToolCallID.empty()) out["tool_call_id"] = v.ToolCallID;
  return out;
}

// Each message goes through the Message overload, in list order.
OJ ToJSON(const std::vector<Message>& messages) { return Array(messages); }

OJ ToJSON(const ToolFunctionDefinition& v) {
  OJ out = OJ::object();
  out["name"] = v.Name;
  out["description"] = v.Description;
  // The key is always present. A missing schema is written as null, and an object comes out with
  // its keys in sorted order.
  out["parameters"] = v.Parameters ? OJ(*v.Parameters) : OJ(nullptr);
  return out;
}

OJ ToJSON(const ToolDefinition& v) {
  OJ out = OJ::object();
  out["type"] = v.Type;
  // Unlike the optional records, the function definition is always written.
  out["function"] = ToJSON(v.Function);
  return out;
}

OJ ToJSON(const UsageInfo& v) {
  OJ out = OJ::object();
  out["prompt_tokens"] = v.PromptTokens;
  out["completion_tokens"] = v.CompletionTokens;
  out["total_tokens"] = v.TotalTokens;
  return out;
}

OJ ToJSON(const ReasoningDetail& v) {
  OJ out = OJ::object();
  out["format"] = v.Format;
  out["index"] = v.Index;
  out["type"] = v.Type;
  out["text"] = v.Text;
  return out;
}

OJ ToJSON(const LLMResponse& v) {
  OJ out = OJ::object();
  out["content"] = v.Content;
  if (!v.ReasoningContent.empty()) out["reasoning_content"] = v.ReasoningContent;
  if (!v.ToolCalls.empty()) out["tool_calls"] = Array(v.ToolCalls);
  // "finish_reason" and "reasoning" are written even when empty, unlike "reasoning_content".
  out["finish_reason"] = v.FinishReason;
  if (v.Usage) out["usage"] = ToJSON(*v.Usage);
  out["reasoning"] = v.Reasoning;
  // An empty list is written as null, as a list that was never filled.
  out["reasoning_details"] = v.ReasoningDetails.empty() ? OJ(nullptr) : Array(v.ReasoningDetails);
  return out;
}

// ---- Decoding ---------------------------------------------------------------

const json::Record<Message>& MessageRecord() {
  // The table is built in a lambda so the created_at setter can sit among the chained fields in
  // JSON key order.
  static const auto rec = [] {
    json::Record<Message> r("Message");
    r.Field("role", &Message::Role)
        .Field("content", &Message::Content)
        .Field("model_name", &Message::ModelName)
        .Setter<std::string>("created_at",
                             [](Message& m, std::string text) -> Status {
                               // An empty result, the zero time in any spelling, leaves CreatedAt
                               // absent, so encoding leaves the key out again. A parse error fails
                               // the whole message.
                               auto t = ParseRecordTime(text);
                               if (!t) return std::unexpected(t.error());
                               m.CreatedAt = *t;
                               return {};
                             })
        .Field("media", &Message::Media)
        .Field("attachments", &Message::Attachments, AttachmentRecord())
        .Field("reasoning_content", &Message::ReasoningContent)
        .Field("system_parts", &Message::SystemParts, ContentBlockRecord())
        .Field("tool_calls", &Message::ToolCalls, ToolCallRecord())
        .Field("tool_call_id", &Message::ToolCallID);
    // PromptLayer, PromptSlot and PromptSource have no entry, so a decoded message always has them
    // empty.
    return r;
  }();
  return rec;
}

template <>
core::Result<FunctionCall> FromJSON<FunctionCall>(const OJ& v) {
  // Every specialization below only pairs its type with its table getter and hands both to Decode.
  return Decode(FunctionCallRecord(), v);
}
template <>
core::Result<GoogleExtra> FromJSON<GoogleExtra>(const OJ& v) {
  return Decode(GoogleExtraRecord(), v);
}
template <>
core::Result<ExtraContent> FromJSON<ExtraContent>(const OJ& v) {
  return Decode(ExtraContentRecord(), v);
}
template <>
core::Result<ToolCall> FromJSON<ToolCall>(const OJ& v) {
  return Decode(ToolCallRecord(), v);
}
template <>
core::Result<CacheControl> FromJSON<CacheControl>(const OJ& v) {
  return Decode(CacheControlRecord(), v);
}
template <>
core::Result<ContentBlock> FromJSON<ContentBlock>(const OJ& v) {
  return Decode(ContentBlockRecord(), v);
}
template <>
core::Result<Attachment> FromJSON<Attachment>(const OJ& v) {
  return Decode(AttachmentRecord(), v);
}
template <>
core::Result<Message> FromJSON<Message>(const OJ& v) {
  return Decode(MessageRecord(), v);
}
template <>
core::Result<ToolFunctionDefinition> FromJSON<ToolFunctionDefinition>(const OJ& v) {
  return Decode(ToolFunctionDefinitionRecord(), v);
}
template <>
core::Result<ToolDefinition> FromJSON<ToolDefinition>(const OJ& v) {
  return Decode(ToolDefinitionRecord(), v);
}
template <>
core::Result<UsageInfo> FromJSON<UsageInfo>(const OJ& v) {
  return Decode(UsageInfoRecord(), v);
}
template <>
core::Result<ReasoningDetail> FromJSON<ReasoningDetail>(const OJ& v) {
  return Decode(ReasoningDetailRecord(), v);
}
template <>
core::Result<LLMResponse> FromJSON<LLMResponse>(const OJ& v) {
  return Decode(LLMResponseRecord(), v);
}

// ---- Text forms -------------------------------------------------------------

std::string MessageToJSON(const Message& message) { return json::Dump(ToJSON(message)); }

core::Result<Message> MessageFromJSON(std::string_view text) {
  // The text is parsed into an ordered value first. A syntax error returns before any record rule
  // is applied.
  auto parsed = json::ParseOrdered(text);
  if (!parsed) return std::unexpected(parsed.error());
  return FromJSON<Message>(*parsed);
}

std::string ToolDefinitionsToJSON(const std::vector<ToolDefinition>& tools) {
  // Each definition is encoded with its ToJSON overload, so the Prompt* members never appear, and
  // an empty list gives "[]".
  return json::Dump(Array(tools));
}

}  // namespace velmor::message
