// The signed-in user's conversations: list, reopen, rename, delete.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "core/strings.h"
#include "core/url.h"
#include "platform/fs.h"
#include "log/logger.h"
#include "media/store.h"
#include "message/protocoltypes.h"
#include "server/files.h"
#include "server/json_io.h"
#include "server/server.h"
#include "session/session_manager.h"
#include "tools/send_file.h"

namespace velmor::server {

namespace {

constexpr std::string_view kTextNotFound = "диалог не найден";
constexpr std::string_view kTextDeleteFailed = "не удалось удалить диалог";
constexpr std::string_view kTextTitleTooLong = "название длиннее 200 символов";
constexpr std::string_view kTextRenameFailed = "не удалось сохранить название";
constexpr std::string_view kUntitled = "Новый диалог";

constexpr int kDefaultListLimit = 20;
constexpr int kMaxListLimit = 100;
constexpr size_t kTitleLength = 60;  // code points
constexpr size_t kMaxGivenTitleLength = 200;  // code points

struct RenameRequest {
  std::optional<std::string> Title;
};

const auto kRenameRequest =
    core::json::Record<RenameRequest>("RenameRequest").Field("title", &RenameRequest::Title);

// The start of every key of the user's conversations.
std::string sessionPrefix(const Request& r) {
  std::optional<credentials::Data> account = Account(r);
  return session::UserSessionPrefix(account ? account->email : std::string());
}

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

// A message the web interface shows: from the user or the assistant, with
// text in it.
bool isVisible(const message::Message& m) {
  return (m.Role == message::kRoleUser || m.Role == message::kRoleAssistant) &&
         !isBlank(m.Content);
}

// The limit query value: 20 when missing, not a decimal integer or not
// positive; at most 100.
int listLimit(const Request& r) {
  std::string raw = core::ParseQuery(r.raw_query).Get("limit");
  std::string_view digits = raw;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) {
    return kDefaultListLimit;
  }
  return static_cast<int>(std::min<long long>(n, kMaxListLimit));
}

// The first non-blank user message, line feeds made spaces and trimmed,
// cut to 60 code points with "…"; "Новый диалог" without one. Of a message
// with attached files only the person's own text counts, or, without any,
// the files' names.
std::string sessionTitle(const std::vector<message::Message>& history) {
  for (const message::Message& m : history) {
    if (m.Role != message::kRoleUser || isBlank(m.Content)) continue;
    UserText parts = SplitUploadLines(m.Content);
    std::string text = std::move(parts.text);
    if (isBlank(text)) {
      for (const std::string& path : parts.paths) {
        if (!text.empty()) text += ", ";
        text += platform::BaseName(path);
      }
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::string_view trimmed = core::TrimSpace(text);
    if (core::CodePointCount(trimmed) > kTitleLength) {
      return std::string(core::TruncateCodePoints(trimmed, kTitleLength)) + "…";
    }
    return std::string(trimmed);
  }
  return std::string(kUntitled);
}

// The title the list shows: the one the person gave, else the one made
// from the first message.
std::string displayTitle(const std::string& given, const std::vector<message::Message>& history) {
  return given.empty() ? sessionTitle(history) : given;
}

// A title as given: control characters (line breaks, tabs) become spaces,
// white space at both ends goes.
std::string normalizeTitle(std::string_view raw) {
  std::string text(raw);
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  return std::string(core::TrimSpace(text));
}

// `created_at` of the last message that has one.
std::optional<core::WallTime> lastMessageTime(const std::vector<message::Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->CreatedAt) return it->CreatedAt;
  }
  return std::nullopt;
}

nlohmann::ordered_json sessionItemJSON(const std::string& id, const std::string& title,
                                       const std::optional<core::WallTime>& updated, int count) {
  return {{"id", id},
          {"title", title},
          {"updated_at", updated ? message::FormatRecordTime(*updated)
                                 : std::string(message::kZeroRecordTime)},
          {"message_count", count}};
}

// Messages from the user or the assistant with text; tool answers and
// call-only assistant messages are not counted.
int visibleMessageCount(const std::vector<message::Message>& history) {
  return static_cast<int>(std::count_if(history.begin(), history.end(), isVisible));
}

}  // namespace

void Server::handleListSessions(Request& r, Response& w) {
  struct Item {
    std::string id;
    std::string title;
    std::optional<core::WallTime> updated;
    int count = 0;
  };
  const int limit = listLimit(r);
  const std::string prefix = sessionPrefix(r);
  std::vector<Item> items;
  if (deps_.sessions) {
    for (const std::string& key : deps_.sessions->ListSessions()) {
      if (!key.starts_with(prefix)) continue;
      const std::vector<message::Message> history = deps_.sessions->GetHistory(key);
      items.push_back(Item{key.substr(prefix.size()),
                           displayTitle(deps_.sessions->Title(key), history),
                           lastMessageTime(history), visibleMessageCount(history)});
    }
  }
  // Newest first; a conversation without any time sorts last.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.updated > b.updated; });
  if (items.size() > static_cast<size_t>(limit)) items.resize(static_cast<size_t>(limit));

  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Item& item : items) {
    out.push_back(sessionItemJSON(item.id, item.title, item.updated, item.count));
  }
  writeJSON(w, 200, out);
}

void Server::handleGetSession(Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  const std::string key = sessionPrefix(r) + id;
  if (!deps_.sessions || !deps_.sessions->HasSession(key)) {
    writeError(w, 404, kTextNotFound);
    return;
  }
  // The tool calls of a turn go with the answer that follows them: on that
  // assistant message as "tools", or, when the turn ended without one, on
  // an assistant message of its own with empty content.
  const std::vector<message::Message> history = deps_.sessions->GetHistory(key);
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  std::optional<core::WallTime> tools_at;
  const std::optional<credentials::Data> account = Account(r);
  const std::string email = account ? account->email : std::string();
  auto step_json = [&](const agent::ToolStep& step) {
    nlohmann::ordered_json out{{"id", step.id},
                               {"name", step.name},
                               {"arguments", step.arguments},
                               {"status", step.status},
                               {"detail", step.detail}};
    if (!step.media.empty()) {
      nlohmann::json cards = MediaCards(deps_.media.get(), email, step.media);
      if (!cards.empty()) out["media"] = std::move(cards);
    }
    return out;
  };
  auto flush_tools = [&] {
    if (tools.empty()) return;
    nlohmann::ordered_json item = {{"role", message::kRoleAssistant}, {"content", ""}};
    if (tools_at) item["created_at"] = message::FormatRecordTime(*tools_at);
    item["tools"] = std::move(tools);
    messages.push_back(std::move(item));
    tools = nlohmann::ordered_json::array();
  };
  for (size_t i = 0; i < history.size(); ++i) {
    const message::Message& m = history[i];
    if (m.Role == message::kRoleAssistant && !m.ToolCalls.empty()) {
      for (const message::ToolCall& call : m.ToolCalls) {
        const message::Message* answer = nullptr;
        for (size_t j = i + 1; j < history.size() && history[j].Role == message::kRoleTool; ++j) {
          if (history[j].ToolCallID == call.ID) {
            answer = &history[j];
            break;
          }
        }
        tools.push_back(step_json(agent::storedToolStep(call, answer)));
      }
      if (m.CreatedAt) tools_at = m.CreatedAt;
      if (isBlank(m.Content)) continue;
    }
    if (!isVisible(m)) continue;
    if (m.Role == message::kRoleUser) flush_tools();
    nlohmann::ordered_json item = {{"role", m.Role}, {"content", m.Content}};
    if (m.Role == message::kRoleUser) {
      // Files the person attached: their lines become "files", the text
      // keeps what the person wrote.
      UserText parts = SplitUploadLines(m.Content);
      if (!parts.paths.empty()) {
        item["content"] = parts.text;
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const std::string& path : parts.paths) {
          nlohmann::ordered_json file{{"name", platform::BaseName(path)}, {"path", path}};
          if (auto size = UploadedSize(deps_.workspace, path)) file["size"] = *size;
          files.push_back(std::move(file));
        }
        item["files"] = std::move(files);
      }
    }
    if (m.CreatedAt) item["created_at"] = message::FormatRecordTime(*m.CreatedAt);
    if (m.Role == message::kRoleAssistant && !tools.empty()) {
      item["tools"] = std::move(tools);
      tools = nlohmann::ordered_json::array();
    }
    messages.push_back(std::move(item));
  }
  flush_tools();
  writeJSON(w, 200, nlohmann::ordered_json{{"id", id}, {"messages", std::move(messages)}});
}

// Gives a conversation the title in the body ({"title": "…"}); an empty one
// (after trimming) goes back to the title made from the first message.
// Answers the conversation's list item.
void Server::handleRenameSession(Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  const std::string key = sessionPrefix(r) + id;
  RenameRequest req;
  if (!decodeJSON(r, w, kRenameRequest, req)) return;
  if (!req.Title) {
    writeError(w, 400, kTextBadRequest);
    return;
  }
  const std::string title = normalizeTitle(*req.Title);
  if (core::CodePointCount(title) > kMaxGivenTitleLength) {
    writeError(w, 400, kTextTitleTooLong);
    return;
  }
  if (!deps_.sessions || !deps_.sessions->HasSession(key)) {
    writeError(w, 404, kTextNotFound);
    return;
  }
  const std::string before = deps_.sessions->Title(key);
  if (!deps_.sessions->SetTitle(key, title)) {
    writeError(w, 404, kTextNotFound);  // deleted in the meantime
    return;
  }
  if (auto st = deps_.sessions->Save(key); !st) {
    // The file keeps the old title, so memory does too.
    deps_.sessions->SetTitle(key, before);
    log::WarnCF("http", "save session title failed", {{"error", st.error()}});
    writeError(w, 500, kTextRenameFailed);
    return;
  }
  const std::vector<message::Message> history = deps_.sessions->GetHistory(key);
  writeJSON(w, 200, sessionItemJSON(id, displayTitle(title, history), lastMessageTime(history),
                                    visibleMessageCount(history)));
}

void Server::handleDeleteSession(Request& r, Response& w) {
  const std::string key = sessionPrefix(r) + r.PathValue("id");
  if (deps_.sessions) {
    if (auto st = deps_.sessions->Delete(key); !st) {
      log::WarnCF("http", "delete session failed", {{"error", st.error()}});
      writeError(w, 500, kTextDeleteFailed);
      return;
    }
  }
  // The files the assistant handed over in it go with it.
  if (deps_.media) {
    if (auto st = deps_.media->ReleaseAll(tools::SendFileScope(tools::kDesktopChannel, key)); !st) {
      log::WarnCF("http", "delete media failed", {{"error", st.error()}});
      writeError(w, 500, kTextDeleteFailed);
      return;
    }
  }
  w.WriteHeader(204);
}

}  // namespace velmor::server
