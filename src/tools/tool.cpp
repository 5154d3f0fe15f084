/*
 * Builds and renders tool results, and stores the per-call channel and chat id in the context. The
 * factory functions set ForLLM and at most one further field or flag each, and the ref-qualified
 * With methods let those temporaries be chained. ContentForLLM assembles the model-facing text
 * from the result's fields, while ToJSON writes the serialized form in a fixed key order.
 */
#include "tools/tool.h"

#include "core/json.h"
#include "tools/tool_json.h"

namespace velmor::tools {

namespace {

// Keys of the per-call values; compared by address, so only this file can
// store or read them.
struct ToolCtxKey {
  core::ContextKey key;
};
// constinit makes both keys constant-initialised, so they exist before any dynamic initialisation
// that might read them.
constinit const ToolCtxKey kChannelKey{core::ContextKey("channel")};
constinit const ToolCtxKey kChatIDKey{core::ContextKey("chatID")};

constexpr std::string_view kArtifactHint =
    "Use `send_file` with one of these paths to send it to the user, or use file/exec tools to "
    "save it inside the workspace if requested.";

// Adds block to text: it becomes the text when the text is empty, else it
// goes after a line break unless the text already holds it.
void appendOnce(std::string& text, std::string_view block) {
  // For example, text "done" and block "X" give "done\nX"; a second call leaves it unchanged
  // because the text already holds X.
  if (text.empty()) {
    text = block;
  } else if (text.find(block) == std::string::npos) {
    text += '\n';
    text += block;
  }
}

std::string valueText(const core::Context& ctx, const core::ContextKey& key) {
  return ctx.ValueAs<std::string>(key).value_or(std::string());
}

}  // namespace

ToolResult& ToolResult::WithError(core::Error err) & {
  Err = std::move(err);
  return *this;
}

// The rvalue overload lets a temporary chain, as in MediaResult(...).WithResponseHandled(), and be
// returned by move.
ToolResult&& ToolResult::WithError(core::Error err) && {
  Err = std::move(err);
  return std::move(*this);
}

ToolResult& ToolResult::WithResponseHandled() & {
  ResponseHandled = true;
  return *this;
}

ToolResult&& ToolResult::WithResponseHandled() && {
  ResponseHandled = true;
  return std::move(*this);
}

std::string ToolResult::ContentForLLM() const {
  std::string text = ForLLM;
  // The error's message stands in only when ForLLM is empty; a non-empty ForLLM keeps Err out of
  // the model's text.
  if (text.empty() && Err) text = Err->Message();
  if (ResponseHandled) appendOnce(text, kDeliveredNotice);
  if (!ArtifactTags.empty()) {
    // Tags are joined by single spaces on one line, and the hint follows on the next.
    std::string block = "Local artifact paths: ";
    for (size_t i = 0; i < ArtifactTags.size(); ++i) {
      if (i > 0) block += ' ';
      block += ArtifactTags[i];
    }
    block += '\n';
    block += kArtifactHint;
    appendOnce(text, block);
  }
  return text;
}

std::string ContentForLLM(const ToolResult* result) {
  return result == nullptr ? std::string() : result->ContentForLLM();
}

nlohmann::ordered_json ToJSON(const ToolResult& r) {
  // ordered_json keeps insertion order, so keys come out in the order they are written here.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["for_llm"] = r.ForLLM;
  if (!r.ForUser.empty()) out["for_user"] = r.ForUser;
  out["silent"] = r.Silent;
  out["is_error"] = r.IsError;
  out["async"] = r.Async;
  if (!r.Media.empty()) out["media"] = r.Media;
  if (!r.ArtifactTags.empty()) out["artifact_tags"] = r.ArtifactTags;
  if (r.ResponseHandled) out["response_handled"] = true;
  return out;
}

std::string ToolResult::MarshalJSON() const { return core::json::Dump(ToJSON(*this)); }

ToolResult NewToolResult(std::string text) {
  ToolResult r;
  r.ForLLM = std::move(text);
  return r;
}

ToolResult SilentResult(std::string text) {
  ToolResult r = NewToolResult(std::move(text));
  r.Silent = true;
  return r;
}

ToolResult ErrorResult(std::string text) {
  ToolResult r = NewToolResult(std::move(text));
  r.IsError = true;
  return r;
}

ToolResult UserResult(std::string text) {
  // text is copied here rather than moved because it is moved into ForUser next; both fields end
  // up equal.
  ToolResult r = NewToolResult(text);
  r.ForUser = std::move(text);
  return r;
}

ToolResult MediaResult(std::string text, std::vector<std::string> refs) {
  ToolResult r = NewToolResult(std::move(text));
  r.Media = std::move(refs);
  return r;
}

std::string ToolChannel(const core::Context& ctx) { return valueText(ctx, kChannelKey.key); }

std::string ToolChatID(const core::Context& ctx) { return valueText(ctx, kChatIDKey.key); }

core::Context WithToolChannel(const core::Context& parent, std::string channel) {
  return core::WithValue(parent, kChannelKey.key, std::move(channel));
}

core::Context WithToolChatID(const core::Context& parent, std::string chat_id) {
  return core::WithValue(parent, kChatIDKey.key, std::move(chat_id));
}

}  // namespace velmor::tools
