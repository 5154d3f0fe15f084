/*
 * Builds the backend's request pipeline and its basic handlers. New constructs a Server, fills in
 * defaults for missing dependencies, and registers every route on the router. Handler then wraps
 * the router, innermost first, in the Origin rule, the launch-secret gate, CORS, the Host check
 * and recovery, so a request meets them in the reverse order. Routes marked kSignedIn are wrapped
 * in requireAuth, which puts the stored account into the request context for Account. The shared
 * rules isDevOrigin, originMatchesHost and OpenableAddress are also used by handlers in other
 * files.
 */
#include "server/server.h"

#include <chrono>
#include <exception>

#include "buildinfo/build_info.h"
#include "agent/agent.h"
#include "assets/assets.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "core/url.h"
#include "log/logger.h"
#include "platform/opener.h"
#include "server/json_io.h"
#include "server/launch_secret.h"

namespace velmor::server {

namespace {

// User-facing error texts passed to writeError.
constexpr std::string_view kTextRejected = "запрос отклонён";
constexpr std::string_view kTextSignInRequired = "требуется вход в аккаунт";
constexpr std::string_view kTextInternal = "внутренняя ошибка";
constexpr std::string_view kTextBadLink = "недопустимая ссылка";
constexpr std::string_view kTextOpenFailed = "не удалось открыть ссылку";
constexpr std::string_view kTextNoLaunchSecret =
    "нет доступа: откройте Velmor из его окна или по ссылке, которую он показал при запуске";

// Recovery: an exception escaping below becomes 500 and a log entry; the
// server goes on serving.
HandlerFunc recoverMiddleware(HandlerFunc next) {
  return [next = std::move(next)](Request& r, Response& w) {
    std::string panic;
    try {
      next(r, w);
      return;
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    log::ErrorCF("http", "panic recovered", {{"panic", panic}, {"path", r.path}});
    // Once the handler has hijacked the connection, no error answer is written.
    if (w.Hijacked()) return;
    w.Reset();
    writeError(w, 500, kTextInternal);
  };
}

// DNS-rebinding defence: only requests addressed to this listener by its
// loopback names pass.
HandlerFunc hostCheck(HandlerFunc next) {
  return [next = std::move(next)](Request& r, Response& w) {
    // With port 8080, "LOCALHOST:8080" passes, while "localhost", "[::1]:8080" and
    // "example.com:8080" all get 403.
    const std::string port = std::to_string(r.local_port);
    if (!r.has_host ||
        !(EqualFold(r.host, "127.0.0.1:" + port) || EqualFold(r.host, "localhost:" + port))) {
      writeError(w, 403, kTextRejected);
      return;
    }
    next(r, w);
  };
}

HandlerFunc corsMiddleware(HandlerFunc next, bool dev_origins) {
  return [next = std::move(next), dev_origins](Request& r, Response& w) {
    std::string origin = r.header.Get("Origin");
    // Without dev origins no Allow-Origin header is ever set, so other pages cannot read the
    // answers.
    if (dev_origins && isDevOrigin(origin)) {
      Headers& h = w.Header();
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
      h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      h.Set("Vary", "Origin");
    }
    // Every OPTIONS request ends here with 204, before the launch secret and the router, whatever
    // its path or origin.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
}

// Cross-site request defence: a changing API request from a page of
// another site is refused.
HandlerFunc originGuard(HandlerFunc next, bool dev_origins) {
  return [next = std::move(next), dev_origins](Request& r, Response& w) {
    // Only POST, PUT and DELETE under /api/ are checked, and a request with no Origin passes (see
    // originMatchesHost).
    const bool changing = r.method == "POST" || r.method == "PUT" || r.method == "DELETE";
    if (changing && r.path.starts_with("/api/") &&
        !(dev_origins && isDevOrigin(r.header.Get("Origin"))) && !originMatchesHost(r)) {
      writeError(w, 403, kTextRejected);
      return;
    }
    next(r, w);
  };
}

// The launch secret: an /api/ request (the chat connection included)
// without it is refused; the page's first load with "?token=<secret>" gets
// it as a cookie and is sent on to "/" (a fixed target: nothing of the
// request's own spelling goes into the Location).
HandlerFunc launchSecretGuard(HandlerFunc next, std::string secret) {
  return [next = std::move(next), secret = std::move(secret)](Request& r, Response& w) {
    if (r.path.starts_with("/api/")) {
      // Either the per-port cookie or a Bearer header is enough.
      const bool held =
          CookieHoldsSecret(r.header.Get("Cookie"), LaunchSecretCookieName(r.local_port), secret) ||
          AuthorizationHoldsSecret(r.header.Get("Authorization"), secret);
      if (!held) {
        writeError(w, 403, kTextNoLaunchSecret);
        return;
      }
    } else if (r.method == "GET" || r.method == "HEAD") {
      const std::string token = core::ParseQuery(r.raw_query).Get(kLaunchSecretQueryKey);
      if (LaunchSecretEquals(token, secret)) {
        Headers& h = w.Header();
        h.Add("Set-Cookie", LaunchSecretCookie(r.local_port, secret));
        h.Set("Location", "/");
        h.Set("Cache-Control", "no-store");
        h.Set("Referrer-Policy", "no-referrer");
        // 303 makes the browser load "/" with GET, and the token stays out of the new address.
        w.WriteHeader(303);
        return;
      }
    }
    next(r, w);
  };
}

struct OpenUrlRequest {
  std::string URL;
};

// Decodes {"url": "..."} into OpenUrlRequest.
const auto kOpenURLRequest =
    core::json::Record<OpenUrlRequest>("OpenUrlRequest").Field("url", &OpenUrlRequest::URL);

}  // namespace

bool isDevOrigin(std::string_view origin) {
  return origin == "http://127.0.0.1:5173" || origin == "http://localhost:5173";
}

std::optional<std::string> OpenableAddress(std::string_view raw) {
  std::string address(core::TrimSpace(raw));
  auto u = core::ParseURL(address);
  if (!u) return std::nullopt;
  const bool web = (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
  const bool mail = u->scheme == "mailto" && !u->opaque.empty();
  if (!web && !mail) return std::nullopt;
  return address;
}

bool originMatchesHost(const Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = core::ParseURL(origin);
  return u && EqualFold(u->HostPort(), r.host);
}

std::optional<credentials::Data> Account(const Request& r) {
  // nullopt on routes that requireAuth did not wrap.
  return r.ctx.ValueAs<credentials::Data>(kAccountContextKey);
}

Server::Server(Deps deps) : deps_(std::move(deps)) {
  // If no random bytes can be had, the secret stays empty and the failure is only logged.
  if (deps_.launch_secret.empty()) {
    if (auto secret = NewLaunchSecret()) {
      deps_.launch_secret = std::move(*secret);
    } else {
      log::ErrorCF("http", "no launch secret", {{"error", secret.error()}});
    }
  }
  openURL_ = deps_.open_url ? deps_.open_url : OpenURLFunc(platform::OpenURL);
  openPath_ = deps_.open_path ? deps_.open_path : OpenURLFunc(platform::OpenPath);
  if (deps_.static_files) {
    if (auto dist = deps_.static_files->Sub("dist")) {
      dist_ = std::make_shared<const assets::FileTree>(std::move(*dist));
    }
  }
  // Only fills in chat when none was given, adapting the agent's reply to its Content text.
  if (!deps_.chat && deps_.agent) {
    deps_.chat = [agent = deps_.agent](const core::Context& ctx, const std::string& key,
                                       const std::string& text, const TextFunc& on_text,
                                       const ApproveFunc& approve,
                                       const ToolFunc& on_tool) -> core::Result<std::string> {
      auto result = agent->Chat(ctx, key, text, on_text, approve, on_tool);
      if (!result) return core::Fail(result.error());
      return std::move(result->Content);
    };
  }
}

std::shared_ptr<Server> Server::New(Deps deps) {
  // The constructor is private, so every Server is owned by a shared_ptr; Handler's
  // shared_from_this relies on that.
  std::shared_ptr<Server> s(new Server(std::move(deps)));
  s->registerRoutes();
  return s;
}

HandlerFunc Server::bind(void (Server::*h)(Request&, Response&)) {
  // Captures a raw this; the closure from Handler is what keeps the server alive.
  return [this, h](Request& r, Response& w) { (this->*h)(r, w); };
}

void Server::registerRoutes() {
  // Only /health lies outside /api/, so it needs neither the launch secret nor a sign-in.
  Handle("GET", "/health", bind(&Server::handleHealth));
  Handle("POST", "/api/auth/login", bind(&Server::handleLogin));
  Handle("POST", "/api/auth/logout", bind(&Server::handleLogout));
  Handle("GET", "/api/auth/status", bind(&Server::handleAuthStatus));
  Handle("POST", "/api/open-url", bind(&Server::handleOpenURL));
  Handle("GET", "/api/update", bind(&Server::handleUpdateStatus));
  Handle("POST", "/api/update/apply", bind(&Server::handleUpdateApply));
  Handle("GET", "/api/chat/ws", bind(&Server::handleChatWS), Access::kSignedIn);
  Handle("GET", "/api/sessions", bind(&Server::handleListSessions), Access::kSignedIn);
  Handle("GET", "/api/sessions/{id}", bind(&Server::handleGetSession), Access::kSignedIn);
  Handle("DELETE", "/api/sessions/{id}", bind(&Server::handleDeleteSession), Access::kSignedIn);
  Handle("PUT", "/api/sessions/{id}", bind(&Server::handleRenameSession), Access::kSignedIn);
  Handle("GET", "/api/media/{id}", bind(&Server::handleMedia), Access::kSignedIn);
  Handle("POST", "/api/media/{id}/open", bind(&Server::handleMediaOpen), Access::kSignedIn);
  Handle("POST", "/api/media/{id}/reveal", bind(&Server::handleMediaReveal), Access::kSignedIn);
  Handle("POST", "/api/uploads", bind(&Server::handleUpload), Access::kSignedIn);
  Handle("GET", "/api/settings", bind(&Server::handleGetSettings), Access::kSignedIn);
  Handle("PUT", "/api/settings", bind(&Server::handleUpdateSettings), Access::kSignedIn);
  Handle("POST", "/api/settings/test", bind(&Server::handleTestSettings), Access::kSignedIn);
  mux_.SetFallback(bind(&Server::handleStatic));
}

void Server::Handle(std::string method, std::string pattern, HandlerFunc handler,
                    Access access) {
  if (access == Access::kSignedIn) handler = requireAuth(std::move(handler));
  mux_.Handle(std::move(method), std::move(pattern), std::move(handler));
}

HandlerFunc Server::Handler() {
  // The router closure holds self, so the server lives as long as the returned handler.
  auto self = shared_from_this();
  HandlerFunc h = [self](Request& r, Response& w) { self->mux_.Serve(r, w); };
  // Each line wraps the previous handler, so the last wrapper added (recovery) runs first.
  h = originGuard(std::move(h), deps_.dev_origins);
  h = launchSecretGuard(std::move(h), deps_.launch_secret);
  h = corsMiddleware(std::move(h), deps_.dev_origins);
  h = hostCheck(std::move(h));
  return recoverMiddleware(std::move(h));
}

HandlerFunc Server::requireAuth(HandlerFunc next) {
  return [this, next = std::move(next)](Request& r, Response& w) {
    // Read afresh every time: signing out elsewhere takes effect at once.
    std::optional<credentials::Data> record;
    if (deps_.creds) {
      auto loaded = deps_.creds->Load();
      // A failed load, no stored record, or a blank email all count as signed out and get 401.
      if (loaded && *loaded && !core::TrimSpace((*loaded)->email).empty()) record = **loaded;
    }
    if (!record) {
      writeError(w, 401, kTextSignInRequired);
      return;
    }
    // Handlers read this record back through Account.
    r.ctx = core::WithValue(r.ctx, kAccountContextKey, *record);
    next(r, w);
  };
}

void Server::handleHealth(Request&, Response& w) {
  writeJSON(w, 200,
            nlohmann::json{{"status", "ok"},
                           {"time", core::FormatRFC3339(std::chrono::system_clock::now(), true)}});
}

void Server::handleOpenURL(Request& r, Response& w) {
  // Checked again here without the dev-origin exception that originGuard allows, so a
  // development-server page cannot open links unless its origin matches Host.
  if (!originMatchesHost(r)) {
    writeError(w, 403, kTextRejected);
    return;
  }
  OpenUrlRequest req;
  // decodeJSON writes its own error answer when it returns false.
  if (!decodeJSON(r, w, kOpenURLRequest, req)) return;
  const std::optional<std::string> address = OpenableAddress(req.URL);
  if (!address) {
    writeError(w, 400, kTextBadLink);
    return;
  }
  // The opener's error goes only to the log; the client gets a generic 500.
  if (auto st = openURL_(*address); !st) {
    log::WarnCF("http", "open url failed", {{"error", st.error()}});
    writeError(w, 500, kTextOpenFailed);
    return;
  }
  writeJSON(w, 200, nlohmann::json{{"ok", true}});
}

}  // namespace velmor::server
