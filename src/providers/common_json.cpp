/*
 * Turns messages and their tool calls into the chat-completions JSON shape, using ordered_json so
 * keys come out in insertion order. SerializeMessages writes one object per message and hands any
 * tool calls to serializeToolCalls. A call is written from its Function member when present, whose
 * arguments are already a string, and otherwise from its decoded Name and Arguments JSON.
 */
#include "providers/common_json.h"

#include <string>

#include "core/json.h"
#include "providers/common.h"

namespace velmor::providers {

using message::Message;
using message::SharedJSON;
using message::ToolCall;

namespace {

// Only the Google part of ExtraContent carries a signature here; any other extra content yields an
// empty string.
std::string ExtraSignature(const ToolCall& tc) {
  if (tc.ExtraContent && tc.ExtraContent->Google) return tc.ExtraContent->Google->ThoughtSignature;
  return {};
}

// A null pointer, a scalar, or an empty object or array all count as no entries, so such arguments
// are sent as "{}".
bool HasEntries(const SharedJSON& args) {
  return args && (args->is_object() || args->is_array()) && !args->empty();
}

}  // namespace

nlohmann::ordered_json serializeToolCalls(const std::vector<ToolCall>& calls) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ToolCall& tc : calls) {
    nlohmann::ordered_json call = nlohmann::ordered_json::object();
    call["id"] = tc.ID;
    if (!tc.Type.empty()) call["type"] = tc.Type;
    if (tc.Function) {
      nlohmann::ordered_json fn = {{"name", tc.Function->Name},
                                   {"arguments", tc.Function->Arguments}};
      // Signature fallback order is the function's own, then the call's, then the one in extra
      // content; the first non-empty one wins.
      std::string sig = tc.Function->ThoughtSignature;
      if (sig.empty()) sig = tc.ThoughtSignature;
      if (sig.empty()) sig = ExtraSignature(tc);
      if (!sig.empty()) fn["thought_signature"] = sig;
      call["function"] = std::move(fn);
    } else if (!tc.Name.empty() || HasEntries(tc.Arguments) || !tc.ThoughtSignature.empty()) {
      // This branch runs only when the call's own name, arguments or signature is set, so a call
      // whose signature sits only in extra content gets no "function" key.
      nlohmann::ordered_json fn = {{"name", tc.Name}};
      // Dump never fails; values it cannot write come out as null.
      fn["arguments"] = HasEntries(tc.Arguments) ? core::json::Dump(*tc.Arguments) : "{}";
      std::string sig = tc.ThoughtSignature;
      if (sig.empty()) sig = ExtraSignature(tc);
      if (!sig.empty()) fn["thought_signature"] = sig;
      call["function"] = std::move(fn);
    }
    out.push_back(std::move(call));
  }
  return out;
}

nlohmann::ordered_json SerializeMessages(const std::vector<Message>& messages) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Message& m : messages) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["role"] = m.Role;
    if (m.Media.empty()) {
      v["content"] = m.Content;
      if (!m.ReasoningContent.empty()) v["reasoning_content"] = m.ReasoningContent;
      if (!m.ToolCalls.empty()) v["tool_calls"] = serializeToolCalls(m.ToolCalls);
      if (!m.ToolCallID.empty()) v["tool_call_id"] = m.ToolCallID;
      out.push_back(std::move(v));
      continue;
    }
    // With media, content becomes a list of parts: the text first when present, then each media
    // item in its original order.
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    if (!m.Content.empty()) parts.push_back({{"type", "text"}, {"text", m.Content}});
    for (const std::string& media : m.Media) {
      if (media.starts_with("data:image/")) {
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", media}}}});
        continue;
      }
      // Anything that is not an image data URL is tried as an audio data URL; if parsing fails,
      // the item is dropped without an error.
      DataAudio audio = ParseDataAudioURL(media);
      if (audio.OK) {
        parts.push_back({{"type", "input_audio"},
                         {"input_audio", {{"data", audio.Data}, {"format", audio.Format}}}});
      }
    }
    v["content"] = std::move(parts);
    if (!m.ToolCallID.empty()) v["tool_call_id"] = m.ToolCallID;
    if (!m.ToolCalls.empty()) v["tool_calls"] = serializeToolCalls(m.ToolCalls);
    if (!m.ReasoningContent.empty()) v["reasoning_content"] = m.ReasoningContent;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace velmor::providers
