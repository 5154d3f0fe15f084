// The local web backend: the REST API under /api/, the chat connection and
// the embedded web interface, behind one handler.
//
//   auto srv = server::Server::New({.cfg = cfg, .creds = creds,
//                                   .approvals = approvals,
//                                   .static_files = &assets::Dist()});
//   srv->StartUpdateCheck(root_ctx);
//   server::HttpServer http(srv->Handler());
//
// Every request passes recovery, the Host check, the cross-origin headers,
// the launch secret (launch_secret.h) for /api/ and the Origin rule for
// changing API requests, then the router. Routes
// are registered in registerRoutes (server.cpp); handlers of later features
// are Server members in their own files of this folder, added there.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/tool_step.h"
#include "core/context.h"
#include "core/error.h"
#include "credentials/store.h"
#include "server/approval_broker.h"
#include "server/http.h"
#include "server/router.h"

namespace velmor::config {
class Store;
struct Config;
}
namespace velmor::approvals {
class Store;
}
namespace velmor::assets {
class FileTree;
}
namespace velmor::account {
class Client;
}
namespace velmor::session {
class SessionManager;
}
namespace velmor::agent {
class Agent;
}
namespace velmor::media {
class FileStore;
}
namespace velmor::updater {
class Updater;
struct Release;
}

namespace velmor::server {

// Handlers behind the sign-in gate find the signed-in user's record
// (credentials::Data) in the request context under this key.
inline constexpr core::ContextKey kAccountContextKey{"account"};

// The signed-in user's record put there by the gate.
std::optional<credentials::Data> Account(const Request& r);

// Opens an address with the system's default application.
using OpenURLFunc = std::function<core::Status(const std::string& address)>;

// The whole time the settings connection test may take.
inline constexpr std::chrono::milliseconds kSettingsTestBudget{45000};
// The time-out of its models-list request.
inline constexpr std::chrono::milliseconds kModelsListTimeout{15000};

// Hears the whole answer text written so far in the current model call.
using TextFunc = std::function<void(const std::string& so_far)>;
// Asks the person whether the described action may run.
using ApproveFunc =
    std::function<core::Result<bool>(const core::Context& ctx, const std::string& detail)>;
// Hears each tool call of the turn as it starts and as it ends.
using ToolFunc = agent::ToolHandler;
// One chat turn (the agent's Chat): the final answer text, or the error.
using ChatFunc = std::function<core::Result<std::string>(
    const core::Context& ctx, const std::string& session_key, const std::string& user_text,
    const TextFunc& on_text, const ApproveFunc& approve, const ToolFunc& on_tool)>;

// The largest file the person may hand to the assistant (and the assistant
// to the person): 20 MiB.
inline constexpr std::int64_t kUploadLimit = 20971520;

// Self-update: how long an installation may take, and how long after the
// answer to the installing request the program restarts.
inline constexpr std::chrono::minutes kUpdateInstallTimeout{10};
inline constexpr std::chrono::milliseconds kRestartDelay{1500};

// Time limits of the chat connection.
inline constexpr std::chrono::minutes kChatReadTimeout{10};
inline constexpr std::chrono::seconds kChatWriteTimeout{10};

// What the backend works with.
struct Deps {
  std::shared_ptr<config::Store> cfg;
  std::shared_ptr<credentials::Store> creds;
  std::shared_ptr<approvals::Store> approvals;
  // The account service client used for signing in.
  std::shared_ptr<const account::Client> api;
  // The embedded web-interface tree holding the "dist" folder (it must
  // outlive the server); null: static requests answer 404.
  const assets::FileTree* static_files = nullptr;
  // Empty: platform::OpenURL. Tests put a fake here.
  OpenURLFunc open_url;
  // Opens a local file or folder with the system's default program; empty:
  // platform::OpenPath. Tests put a fake here.
  OpenURLFunc open_path;
  // The files the assistant handed to the person (send_file); null: none
  // can be served and deleting a conversation leaves no media to remove.
  std::shared_ptr<media::FileStore> media = nullptr;
  // The assistant's working folder, where the person's files go (uploads/);
  // empty: uploads are refused.
  std::string workspace;
  // The largest file the person may hand over.
  std::int64_t upload_limit = kUploadLimit;
  // The conversation store; null: the sessions routes see no conversations
  // (lists are empty, reopening answers 404).
  std::shared_ptr<session::SessionManager> sessions = nullptr;
  // Time limits of the settings connection test (tests shorten them).
  std::chrono::milliseconds settings_test_budget = kSettingsTestBudget;
  std::chrono::milliseconds models_list_timeout = kModelsListTimeout;
  // The agent that runs chat turns; null: every turn fails.
  std::shared_ptr<const agent::Agent> agent = nullptr;
  // Runs a chat turn instead of the agent (tests).
  ChatFunc chat = nullptr;
  // Time limits of the chat connection and its approval questions (tests
  // shorten them).
  std::chrono::nanoseconds chat_read_timeout = kChatReadTimeout;
  std::chrono::nanoseconds chat_write_timeout = kChatWriteTimeout;
  std::chrono::nanoseconds approval_timeout = kApprovalTimeout;
  // Self-update; null: updating stays disabled.
  std::shared_ptr<const updater::Updater> updater = nullptr;
  // How long the update check waits before it looks: loading the network
  // libraries for it would otherwise compete with the program's own start
  // and the window's. Tests leave none.
  std::chrono::milliseconds update_check_delay{0};
  // Restarts the program after an installation instead of the updater's
  // Restart (tests).
  std::function<core::Status()> restart = nullptr;
  std::chrono::nanoseconds restart_delay = kRestartDelay;
  std::chrono::nanoseconds update_install_timeout = kUpdateInstallTimeout;
  // The page's per-launch secret (launch_secret.h); empty: the server makes
  // one. Every /api/ request must carry it.
  std::string launch_secret;
  // Trust the web interface's development server (isDevOrigin) for
  // changing requests, credentialed CORS and the chat connection: only
  // development builds do.
  bool dev_origins = false;
};

enum class Access {
  kPublic,    // anyone
  kSignedIn,  // behind requireAuth: 401 unless a sign-in is stored
};

// The answer of GET /api/update; keys in this order, the last three left
// out when empty.
struct UpdateState {
  bool enabled = false;
  std::string current_version;
  bool checking = false;
  bool available = false;
  bool applying = false;
  bool applied = false;
  std::string version;
  std::string notes;
  std::string error;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Stores the services, creates the router and registers the routes.
  static std::shared_ptr<Server> New(Deps deps);

  // The handler to serve: recovery around the Host check around the
  // cross-origin headers around the launch secret around the Origin rule
  // around the router. The handler keeps the server alive.
  HandlerFunc Handler();

  // The secret the page must present; empty only when no random bytes
  // could be had (then every /api/ request is refused).
  const std::string& LaunchSecret() const { return deps_.launch_secret; }

  // Starts the background update check once and returns at once; later
  // calls do nothing. Without an updater the state stays disabled.
  void StartUpdateCheck(const core::Context& ctx);

  // Runs right before the restarted program starts, after an installation:
  // the place to stop listening and close the connections, so the new
  // program can take the same port. Set before serving.
  void OnBeforeRestart(std::function<void()> fn);

  ~Server();

  // Adds a route after those of New (tried in registration order, before
  // the static fallback). Call before serving.
  void Handle(std::string method, std::string pattern, HandlerFunc handler,
              Access access = Access::kPublic);

 private:
  explicit Server(Deps deps);
  void registerRoutes();

  // The sign-in gate around next.
  HandlerFunc requireAuth(HandlerFunc next);
  // The handler of a method for the router: h(r, w) runs this->*h.
  HandlerFunc bind(void (Server::*h)(Request&, Response&));

  void handleHealth(Request& r, Response& w);
  void handleLogin(Request& r, Response& w);
  void handleLogout(Request& r, Response& w);
  void handleAuthStatus(Request& r, Response& w);
  void handleOpenURL(Request& r, Response& w);
  void handleStatic(Request& r, Response& w);
  void handleUpdateStatus(Request& r, Response& w);
  void handleUpdateApply(Request& r, Response& w);

  // The signed-in user's conversations (sessions.cpp).
  void handleListSessions(Request& r, Response& w);
  void handleGetSession(Request& r, Response& w);
  void handleDeleteSession(Request& r, Response& w);
  void handleRenameSession(Request& r, Response& w);

  // The chat WebSocket (chat.cpp).
  void handleChatWS(Request& r, Response& w);

  // Files handed over in the chat (files.cpp): a delivered file, opening it
  // or its folder, and the person's own files put into the working folder.
  void handleMedia(Request& r, Response& w);
  void handleMediaOpen(Request& r, Response& w);
  void handleMediaReveal(Request& r, Response& w);
  void handleUpload(Request& r, Response& w);

  // The user settings and the connection test (settings.cpp).
  void handleGetSettings(Request& r, Response& w);
  void handleUpdateSettings(Request& r, Response& w);
  void handleTestSettings(Request& r, Response& w);
  // The models list, then the provider check, within the test budget, all
  // with the values of one configuration snapshot.
  core::Status testConnection(const core::Context& ctx, const config::Config& c);

  Deps deps_;
  OpenURLFunc openURL_;
  OpenURLFunc openPath_;
  Router mux_;
  // The "dist" folder of deps_.static_files, looked up once; null when
  // there is none.
  std::shared_ptr<const assets::FileTree> dist_;

  // The update state, the release found and the pending restart (update.cpp).
  void restartLater();
  std::mutex updateMu_;
  std::condition_variable_any updateCv_;
  UpdateState updateState_;
  std::shared_ptr<const updater::Release> updateRel_;
  std::once_flag updateOnce_;
  std::function<void()> beforeRestart_;
  bool closing_ = false;  // under updateMu_: the destructor runs
  // Last, so they end before the state they use.
  std::jthread updateCheck_;
  std::jthread restartTimer_;
};

// --- Shared request rules (also for handlers in other files) ---

// "http://127.0.0.1:5173" or "http://localhost:5173": the web interface's
// development server (trusted only with Deps::dev_origins).
bool isDevOrigin(std::string_view origin);
// True when the request has no Origin (or an empty one), or its Origin
// parses as a URL whose host with port equals the Host header, compared
// without regard to case.
bool originMatchesHost(const Request& r);
// The trimmed address when it may be opened outside: http or https with a
// host, or mailto with an address; nullopt otherwise.
std::optional<std::string> OpenableAddress(std::string_view raw);

}  // namespace velmor::server
