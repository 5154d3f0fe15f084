// GET /api/chat/ws: one WebSocket per open conversation. The reader (on the
// connection's strand) answers pings, reports bad frames, queues user
// messages and passes approval answers on; the turn worker (the request's
// own thread) runs one agent turn at a time.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/store.h"
#include "core/random.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"
#include "fileutil/write_error.h"
#include "log/logger.h"
#include "server/approval_broker.h"
#include "server/chat_frames.h"
#include "server/files.h"
#include "server/humanize.h"
#include "server/server.h"
#include "server/ws_conn.h"
#include "session/session_manager.h"

namespace velmor::server {

namespace {

// How many user messages may wait while a turn runs.
constexpr std::size_t kTurnQueueSize = 8;
// Largest incoming frame.
constexpr std::size_t kMaxFrameBytes = 1 << 20;

struct ErrorText {
  std::string_view code;
  std::string_view message;
};
constexpr ErrorText kInvalidMessage{"invalid_message", "Некорректное сообщение"};
constexpr ErrorText kUnknownType{"unknown_type", "Неизвестный тип сообщения"};
constexpr ErrorText kBusy{"busy", "Слишком много сообщений. Дождитесь ответа"};
constexpr ErrorText kEmptyContent{"empty_content", "Пустое сообщение"};
constexpr ErrorText kAuth{"auth", "Требуется войти в аккаунт"};
// Its message is the user's text for the turn's error.
constexpr ErrorText kLLMError{"llm_error", ""};
// The conversation could not be written to its file; its message names why
// (saveFailedText).
constexpr ErrorText kSaveFailed{"save_failed", ""};

std::string saveFailedText(const core::Error& err) {
  return "Не удалось сохранить разговор: " + fileutil::WriteErrorReason(err) +
         ". Он останется в памяти до закрытия программы; сохранение повторится со следующим "
         "сообщением.";
}

// "Always allow" chosen in an approval question whose file could not be
// written: it holds until the program closes.
std::string preferenceNotSavedText(const core::Error& err) {
  return "Не удалось сохранить выбор «Разрешать всегда»: " + fileutil::WriteErrorReason(err) +
         ". Он действует до закрытия программы; после перезапуска помощник снова будет "
         "спрашивать.";
}

bool validSessionID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// True when the comma-separated header value holds token (any case).
bool headerHasToken(const Request& r, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : r.header.Fields()) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = core::TrimSpace(rest.substr(0, comma));
      if (EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The upgrade's refusal: the status text as body, the version we speak.
void refuseUpgrade(Response& w, int status, std::string_view reason) {
  log::DebugCF("chat", "upgrade refused", {{"reason", reason}});
  w.Header().Set("Sec-Websocket-Version", "13");
  std::string_view text = status == 403 ? "Forbidden"
                          : status == 405 ? "Method Not Allowed"
                                          : "Bad Request";
  WriteText(w, status, text);
}

// The chat's origin rule, stricter than the API's: no Origin header
// passes, the development origins pass, and any other one, empty included,
// must name exactly the host the request was sent to.
bool chatOriginAllowed(const Request& r, bool dev_origins) {
  if (!r.header.Has("Origin")) return true;
  const std::string origin = r.header.Get("Origin");
  if (dev_origins && isDevOrigin(origin)) return true;
  auto u = core::ParseURL(origin);
  return u && u->HostPort() == r.host;
}

// The checks of a WebSocket handshake before the connection is taken
// over; false after answering.
bool checkUpgrade(const Request& r, Response& w, bool dev_origins) {
  if (!headerHasToken(r, "Connection", "upgrade")) {
    refuseUpgrade(w, 400, "'upgrade' token not found in 'Connection' header");
    return false;
  }
  if (!headerHasToken(r, "Upgrade", "websocket")) {
    refuseUpgrade(w, 400, "'websocket' token not found in 'Upgrade' header");
    return false;
  }
  if (r.method != "GET") {
    refuseUpgrade(w, 405, "request method is not GET");
    return false;
  }
  if (!headerHasToken(r, "Sec-Websocket-Version", "13")) {
    refuseUpgrade(w, 400, "unsupported version");
    return false;
  }
  if (!chatOriginAllowed(r, dev_origins)) {
    refuseUpgrade(w, 403, "request origin not allowed");
    return false;
  }
  if (core::TrimSpace(r.header.Get("Sec-Websocket-Key")).size() != 24) {
    refuseUpgrade(w, 400, "bad Sec-WebSocket-Key");
    return false;
  }
  return true;
}

// The state of one chat connection.
class ChatConn {
 public:
  ChatConn(std::string session_id, std::string email, std::string session_key, core::Context ctx,
           WsConn* ws, const Deps& deps)
      : sessionID_(std::move(session_id)),
        email_(std::move(email)),
        sessionKey_(std::move(session_key)),
        ctx_(std::move(ctx)),
        ws_(ws),
        deps_(deps),
        broker_(deps.approvals,
                [this](const std::string& id, const std::string& command) {
                  send(frame("approval.request", id, true,
                             {{"id", id}, {"command", command}}));
                },
                deps.approval_timeout) {}

  // Reader side: one incoming message, on the strand.
  void onMessage(const std::string& text, const WsConn::Reply& reply) {
    auto decoded = DecodeFrame(text);
    if (!decoded) {
      reply(encodeError(kInvalidMessage, ""));
      return;
    }
    const LumoMessage& m = *decoded;
    if (m.Type == "ping") {
      reply(frame("pong", m.ID, false));
    } else if (m.Type == "message.send" || m.Type == "media.send") {
      bool queued = false;
      {
        std::lock_guard lk(mu_);
        if (queue_.size() < kTurnQueueSize) {
          queue_.push_back(m);
          queued = true;
        }
      }
      if (queued) {
        cv_.notify_one();
      } else {
        reply(encodeError(kBusy, m.ID));
      }
    } else if (m.Type == "approval.response") {
      std::string id;
      bool approved = false;
      bool always = false;
      if (m.Payload) {
        id = core::json::GetString(*m.Payload, "id").value_or("");
        approved = core::json::GetBool(*m.Payload, "approved").value_or(false);
        always = core::json::GetBool(*m.Payload, "always").value_or(false);
      }
      if (auto saved = broker_.Respond(id, approved, always); !saved) {
        log::ErrorCF("chat", "approval preference not saved", {{"error", saved.error()}});
        reply(encodeError(kSaveFailed, "", preferenceNotSavedText(saved.error())));
      }
    } else if (m.Type == "message.stop") {
      // Ends the running turn, if any; its closing frames follow from the
      // worker. Messages waiting behind it still run.
      core::CancelFunc cancel;
      {
        std::lock_guard lk(mu_);
        if (running_) {
          stopped_ = true;
          cancel = running_;
        }
      }
      if (cancel) cancel();
    } else {
      reply(encodeError(kUnknownType, m.ID));
    }
  }

  // Worker side: turns one after another until the connection ends.
  void runWorker() {
    for (;;) {
      LumoMessage next;
      {
        std::unique_lock lk(mu_);
        if (!core::WaitUntil(ctx_, lk, cv_, [&] { return !queue_.empty(); })) return;
        if (ctx_.Done()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      handleUserMessage(next);
    }
  }

 private:
  // A frame of this connection, stamped now.
  std::string frame(std::string_view type, std::string_view id, bool has_payload,
                    std::initializer_list<FrameField> payload = {}) const {
    return EncodeFrame(type, id, sessionID_, NowMillis(), has_payload, payload);
  }

  std::string encodeError(const ErrorText& e, std::string_view request_id,
                          std::string_view message = {}) const {
    const std::string_view text = message.empty() ? e.message : message;
    if (request_id.empty()) return frame("error", "", true, {{"code", e.code}, {"message", text}});
    return frame("error", "", true,
                 {{"code", e.code}, {"message", text}, {"request_id", request_id}});
  }

  // The "attachments" of a user message that name files the person put
  // into the working folder: [{"path": "uploads/<name>"}, ...]; anything
  // else among them is left out.
  std::vector<std::string> attachedFiles(const LumoMessage& m) const {
    std::vector<std::string> out;
    if (!m.Payload || !m.Payload->is_object()) return out;
    auto it = m.Payload->find("attachments");
    if (it == m.Payload->end() || !it->is_array()) return out;
    for (const nlohmann::json& a : *it) {
      if (!a.is_object()) continue;
      std::optional<std::string> path = core::json::GetString(a, "path");
      if (!path) continue;
      if (auto ok = UploadedPath(deps_.workspace, *path); ok && std::find(out.begin(), out.end(), *ok) == out.end()) {
        out.push_back(*ok);
      }
    }
    return out;
  }

  // Write failures are the reader's business: it sees the dead connection.
  void send(std::string text) { (void)ws_->Send(std::move(text)); }
  void sendError(const ErrorText& e, std::string_view request_id, std::string_view message = {}) {
    (void)ws_->Send(encodeError(e, request_id, message));
  }

  void handleUserMessage(const LumoMessage& m) {
    std::string content;
    if (m.Payload) content = core::json::GetString(*m.Payload, "content").value_or("");
    content = std::string(core::TrimSpace(content));
    // Files the person attached (put into the working folder before): the
    // model is told their paths on lines of the message.
    std::vector<std::string> files = attachedFiles(m);
    if (!files.empty()) content = WithUploadLines(content, files);
    if (content.empty()) {
      sendError(kEmptyContent, m.ID);
      return;
    }

    const config::Config cfg = deps_.cfg ? deps_.cfg->Get() : config::Config{};
    // The turn belongs to the account the connection was opened under: after
    // signing out and in as someone else, the old connection may not write
    // into the former account's conversations.
    bool signed_in = false;
    if (deps_.creds) {
      auto record = deps_.creds->Load();
      signed_in = record && *record && !core::TrimSpace((*record)->email).empty() &&
                 (*record)->email == email_;
    }
    if (!signed_in || core::TrimSpace(cfg.LLM.APIKey).empty()) {
      sendError(kAuth, m.ID);
      return;
    }

    auto message_id = core::NewUUID();
    if (!message_id) {
      sendError(kLLMError, m.ID, humanizeLLMError(message_id.error()));
      return;
    }

    send(frame("typing.start", "", false));
    send(frame("message.create", m.ID, true,
               {{"message_id", *message_id},
                {"content", ""},
                {"kind", "normal"},
                {"session_id", sessionID_}}));

    auto [turnCtx, cancelTurn] = core::WithCancel(ctx_);
    struct CancelAtEnd {
      core::CancelFunc& cancel;
      ~CancelAtEnd() { cancel(); }
    } cancel_at_end{cancelTurn};

    {
      std::lock_guard lk(mu_);
      running_ = cancelTurn;
      stopped_ = false;
    }
    const std::string& mid = *message_id;
    std::string shown;
    TextFunc on_text = [this, &mid, &shown](const std::string& so_far) {
      shown = so_far;
      send(frame("message.update", "", true,
                 {{"message_id", mid}, {"content", so_far}, {"session_id", sessionID_}}));
    };
    ApproveFunc approve = [this](const core::Context& c, const std::string& detail) {
      return broker_.Request(c, detail);
    };

    ToolFunc on_tool = [this, &mid](const agent::ToolStep& step) {
      if (step.status.empty()) {
        send(frame("tool.start", "", true,
                   {{"message_id", mid},
                    {"call_id", step.id},
                    {"name", step.name},
                    {"arguments", step.arguments},
                    {"session_id", sessionID_}}));
      } else {
        // "media" only for a step that produced files.
        const std::string cards =
            step.media.empty()
                ? std::string()
                : core::json::Dump(MediaCards(deps_.media.get(), email_, step.media));
        send(frame("tool.result", "", true,
                   {{"message_id", mid},
                    {"call_id", step.id},
                    {"status", step.status},
                    {"detail", step.detail},
                    {"media", cards, true},
                    {"session_id", sessionID_}}));
      }
    };

    core::Result<std::string> result =
        deps_.chat ? deps_.chat(turnCtx, sessionKey_, content, on_text, approve, on_tool)
                   : core::Result<std::string>(core::Fail("chat: no agent"));
    bool stopped = false;
    {
      std::lock_guard lk(mu_);
      running_ = nullptr;
      stopped = stopped_;
    }
    if (!result && stopped) {
      // Stopped by the person: what was shown of the answer is the answer.
      send(frame("message.update", "", true,
                 {{"message_id", mid}, {"content", shown}, {"session_id", sessionID_}}));
      send(frame("typing.stop", "", false));
      reportUnsaved(m.ID);
      return;
    }
    if (!result && ctx_.Done()) {
      // The connection itself is going away (closed, or the program stops):
      // no closing frames, so the page sees the turn end with the socket and
      // says the answer was cut off, instead of racing the close.
      return;
    }
    if (!result) {
      send(frame("typing.stop", "", false));
      log::ErrorCF("chat", "turn failed", {{"error", result.error()}});
      sendError(kLLMError, m.ID, humanizeLLMError(result.error()));
      reportUnsaved(m.ID);
      return;
    }
    send(frame("message.update", "", true,
               {{"message_id", mid}, {"content", *result}, {"session_id", sessionID_}}));
    send(frame("typing.stop", "", false));
    reportUnsaved(m.ID);
  }

  // The turn saved the conversation as it went. When its latest save
  // failed, the turn lives in memory only: said after the turn's closing
  // frames, the answer staying as it was. The next turn saves again.
  void reportUnsaved(const std::string& request_id) {
    if (!deps_.sessions) return;
    std::optional<core::Error> failure = deps_.sessions->SaveFailure(sessionKey_);
    if (!failure) return;
    log::ErrorCF("chat", "conversation not saved", {{"error", *failure}});
    sendError(kSaveFailed, request_id, saveFailedText(*failure));
  }

  const std::string sessionID_;
  const std::string email_;  // the sign-in the connection was opened under
  const std::string sessionKey_;
  const core::Context ctx_;
  // Owned by the request handler, which outlives the worker; the reader
  // never writes through it (it answers through its Reply).
  WsConn* const ws_;
  const Deps& deps_;
  ApprovalBroker broker_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LumoMessage> queue_;
  // The running turn's cancel function (empty between turns), and whether
  // the person stopped it.
  core::CancelFunc running_;
  bool stopped_ = false;
};

}  // namespace

void Server::handleChatWS(Request& r, Response& w) {
  std::string session_id;
  {
    const core::QueryValues q = core::ParseQuery(r.raw_query);
    for (const auto& [k, v] : q.items) {
      if (k == "session_id") {
        session_id = std::string(core::TrimSpace(v));
        break;
      }
    }
  }
  if (session_id.empty()) {
    auto id = core::NewUUID();
    if (!id) {
      WriteText(w, 500, "Internal Server Error");
      return;
    }
    session_id = *id;
  }
  if (!validSessionID(session_id)) {
    WriteText(w, 400, "invalid session_id");
    return;
  }
  if (!checkUpgrade(r, w, deps_.dev_origins)) return;

  // Fixed for the life of the connection, from the sign-in the gate saw.
  const std::optional<credentials::Data> account = Account(r);
  const std::string email = account ? account->email : std::string();
  const std::string session_key = session::UserSessionKey(email, session_id);

  auto [ctx, cancel] = core::WithCancel(r.ctx);
  WsOptions opts;
  opts.max_message = kMaxFrameBytes;
  opts.read_timeout = deps_.chat_read_timeout;
  opts.write_timeout = deps_.chat_write_timeout;
  auto ws = WsConn::Accept(w, opts);
  if (!ws) {
    cancel();
    if (!w.Hijacked()) WriteText(w, 500, "Internal Server Error");
    log::DebugCF("chat", "upgrade failed", {{"error", ws.error()}});
    return;
  }

  const std::shared_ptr<WsConn> socket = *ws;
  const core::CancelFunc cancel_conn = cancel;
  auto conn = std::make_shared<ChatConn>(session_id, email, session_key, ctx, socket.get(), deps_);
  // The server closing, or the reader ending, closes the socket.
  auto close_on_done = ctx.OnDone([socket] { socket->Close(); });
  socket->Start([conn](std::string message,
                       const WsConn::Reply& reply) { conn->onMessage(message, reply); },
                [cancel_conn] { cancel_conn(); });
  conn->runWorker();
  cancel_conn();
  socket->Close();
}

}  // namespace velmor::server
