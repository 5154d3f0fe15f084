// JSON codecs of the records in protocoltypes.h: keys in member order,
// omit-when-empty rules, decoding over defaults with the record rules of
// core/json.h (unknown keys ignored, key names matched ignoring ASCII case,
// null keeps the default, a wrong kind fails).
//
//   nlohmann::ordered_json v = ToJSON(message);
//   std::string text = core::json::Dump(v);
//   core::Result<Message> m = FromJSON<Message>(v);
#pragma once

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "message/protocoltypes.h"

namespace velmor::message {

SharedJSON MakeSharedJSON(nlohmann::json value);

nlohmann::ordered_json ToJSON(const FunctionCall& v);
nlohmann::ordered_json ToJSON(const GoogleExtra& v);
nlohmann::ordered_json ToJSON(const ExtraContent& v);
nlohmann::ordered_json ToJSON(const ToolCall& v);
nlohmann::ordered_json ToJSON(const CacheControl& v);
nlohmann::ordered_json ToJSON(const ContentBlock& v);
nlohmann::ordered_json ToJSON(const Attachment& v);
nlohmann::ordered_json ToJSON(const Message& v);
nlohmann::ordered_json ToJSON(const ToolFunctionDefinition& v);
nlohmann::ordered_json ToJSON(const ToolDefinition& v);
nlohmann::ordered_json ToJSON(const UsageInfo& v);
nlohmann::ordered_json ToJSON(const ReasoningDetail& v);
nlohmann::ordered_json ToJSON(const LLMResponse& v);

// A list of messages as a JSON array (an empty list gives []).
nlohmann::ordered_json ToJSON(const std::vector<Message>& messages);

// Decodes a record from a parsed value. Defined for FunctionCall,
// GoogleExtra, ExtraContent, ToolCall, CacheControl, ContentBlock,
// Attachment, Message, ToolFunctionDefinition, ToolDefinition, UsageInfo,
// ReasoningDetail and LLMResponse.
template <class T>
core::Result<T> FromJSON(const nlohmann::ordered_json& value);
template <>
core::Result<FunctionCall> FromJSON<FunctionCall>(const nlohmann::ordered_json& value);
template <>
core::Result<GoogleExtra> FromJSON<GoogleExtra>(const nlohmann::ordered_json& value);
template <>
core::Result<ExtraContent> FromJSON<ExtraContent>(const nlohmann::ordered_json& value);
template <>
core::Result<ToolCall> FromJSON<ToolCall>(const nlohmann::ordered_json& value);
template <>
core::Result<CacheControl> FromJSON<CacheControl>(const nlohmann::ordered_json& value);
template <>
core::Result<ContentBlock> FromJSON<ContentBlock>(const nlohmann::ordered_json& value);
template <>
core::Result<Attachment> FromJSON<Attachment>(const nlohmann::ordered_json& value);
template <>
core::Result<Message> FromJSON<Message>(const nlohmann::ordered_json& value);
template <>
core::Result<ToolFunctionDefinition> FromJSON<ToolFunctionDefinition>(const nlohmann::ordered_json& value);
template <>
core::Result<ToolDefinition> FromJSON<ToolDefinition>(const nlohmann::ordered_json& value);
template <>
core::Result<UsageInfo> FromJSON<UsageInfo>(const nlohmann::ordered_json& value);
template <>
core::Result<ReasoningDetail> FromJSON<ReasoningDetail>(const nlohmann::ordered_json& value);
template <>
core::Result<LLMResponse> FromJSON<LLMResponse>(const nlohmann::ordered_json& value);

// The decoder of Message, for records that embed messages (a conversation
// file decodes its "messages" straight into Message values with it).
const core::json::Record<Message>& MessageRecord();

}  // namespace velmor::message
