// Signing in and out: POST /api/auth/login, POST /api/auth/logout and
// GET /api/auth/status.
#include <nlohmann/json.hpp>

#include "account/client.h"
#include "config/store.h"
#include "core/strings.h"
#include "server/json_io.h"
#include "server/server.h"

namespace velmor::server {

namespace {

struct CredentialsRequest {
  std::string Email;
  std::string Password;
};

// Describes the login body for decodeJSON: the members "email" and "password" fill the struct's
// two fields.
const auto kCredentialsRequest = core::json::Record<CredentialsRequest>("CredentialsRequest")
                                     .Field("email", &CredentialsRequest::Email)
                                     .Field("password", &CredentialsRequest::Password);

// {"authenticated": ..., "email": ...}; the e-mail is left out when empty.
nlohmann::ordered_json authStatus(bool authenticated, const std::string& email) {
  nlohmann::ordered_json out;
  out["authenticated"] = authenticated;
  if (!email.empty()) out["email"] = email;
  return out;
}

}  // namespace

void Server::handleLogin(Request& r, Response& w) {
  CredentialsRequest req;
  if (!decodeJSON(r, w, kCredentialsRequest, req)) return;
  // Only the e-mail is trimmed; the password is used exactly as sent, so one made only of spaces
  // passes the emptiness check.
  const std::string email(core::TrimSpace(req.Email));
  if (email.empty() || req.Password.empty()) {
    writeError(w, 400, "Укажите email и пароль");
    return;
  }
  // Each failure that is not the person's doing answers 502 naming the API host; the host is empty
  // when no API client is set.
  auto unreachable = [&] {
    const std::string host = deps_.api ? deps_.api->Host() : std::string();
    writeError(w, 502, "Не удалось связаться со " + host + ". Проверьте интернет.");
  };
  if (!deps_.api || !deps_.creds) {
    unreachable();
    return;
  }

  auto account = deps_.api->Login(r.ctx, email, req.Password);
  if (!account) {
    // Wrong credentials give 401, rate limiting gives 429, and any other login failure gets the
    // 502 of unreachable.
    if (account.error().Is(account::ErrInvalidCredentials)) {
      writeError(w, 401, "Неверный email или пароль");
    } else if (account.error().Is(account::ErrRateLimited)) {
      writeError(w, 429, "Слишком много попыток. Подождите минуту.");
    } else {
      unreachable();
    }
    return;
  }
  // The credentials are stored before the key reaches the config; if storing fails, the config
  // keeps its old key and the reply is 502.
  if (!deps_.creds->Save(credentials::Data{email, account->APIKey})) {
    unreachable();
    return;
  }
  if (deps_.cfg) deps_.cfg->SetAPIKey(account->APIKey);
  writeJSON(w, 200, authStatus(true, email));
}

void Server::handleLogout(Request&, Response& w) {
  // Without a credential store, logout still clears the config's key and reports success.
  if (deps_.creds && !deps_.creds->Clear()) {
    writeError(w, 500, "не удалось выйти из аккаунта");
    return;
  }
  if (deps_.cfg) deps_.cfg->SetAPIKey("");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Server::handleAuthStatus(Request&, Response& w) {
  std::string email;
  if (deps_.creds) {
    auto loaded = deps_.creds->Load();
    // Load can fail or find no record; either of these, or an e-mail of only spaces, reads as
    // signed out.
    if (loaded && *loaded && !core::TrimSpace((*loaded)->email).empty()) email = (*loaded)->email;
  }
  writeJSON(w, 200, authStatus(!email.empty(), email));
}

}  // namespace velmor::server
