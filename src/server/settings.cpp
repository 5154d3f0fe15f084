// The user settings (access level, the always-allow preference) and the
// test of the connection to the chat model.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/check.h"
#include "approvals/store.h"
#include "config/store.h"
#include "core/strings.h"
#include "fileutil/write_error.h"
#include "log/logger.h"
#include "net/client.h"
#include "server/humanize.h"
#include "server/json_io.h"
#include "server/server.h"

namespace velmor::server {

namespace {

constexpr std::string_view kTextUnknownLevel = "неизвестный уровень доступа";
constexpr std::string_view kTextApprovalsSaveFailed =
    "не удалось сохранить настройку подтверждений";
constexpr std::string_view kTextConfigSaveFailed = "не удалось сохранить настройки: ";
constexpr std::string_view kTextSignIn = "Войдите в аккаунт";
constexpr std::string_view kTextConnected = "Подключено";

// The part of a models-list answer that is read before it is dropped.
constexpr int64_t kModelsBodyLimit = 4096;

struct SettingsUpdate {
  std::optional<std::string> AccessLevel;
  std::optional<bool> AlwaysAllowActions;
};

const auto kSettingsUpdate = core::json::Record<SettingsUpdate>("SettingsUpdate")
                                 .Field("access_level", &SettingsUpdate::AccessLevel)
                                 .Field("always_allow_actions", &SettingsUpdate::AlwaysAllowActions);

nlohmann::ordered_json settingsResponse(const config::Store* cfg, const approvals::Store* ap) {
  config::Config c = cfg ? cfg->Get() : config::Config{};
  return {{"access_level", c.Agent.AccessLevel.str()},
          {"model", c.LLM.Model},
          {"always_allow_actions", ap ? ap->AlwaysAllow() : false}};
}

}  // namespace

void Server::handleGetSettings(Request&, Response& w) {
  writeJSON(w, 200, settingsResponse(deps_.cfg.get(), deps_.approvals.get()));
}

void Server::handleUpdateSettings(Request& r, Response& w) {
  SettingsUpdate req;
  if (!decodeJSON(r, w, kSettingsUpdate, req)) return;
  // Runs (normalizing and saving the file) also when no level is given.
  core::Status st;
  // Whether the change itself was refused; any other failure of Update is
  // the configuration file that could not be written.
  bool refused = false;
  if (deps_.cfg) {
    st = deps_.cfg->Update([&](config::Config& c) -> core::Status {
      if (!req.AccessLevel) return {};
      config::AccessLevel level(core::TrimSpace(*req.AccessLevel));
      if (!level.Valid()) {
        refused = true;
        return core::Fail(std::string(kTextUnknownLevel));
      }
      c.Agent.AccessLevel = std::move(level);
      return {};
    });
  }
  if (!st && refused) {
    writeError(w, 400, st.error().Message());
    return;
  }
  if (!st) {
    log::WarnCF("http", "save config failed", {{"error", st.error()}});
    writeError(w, 500, std::string(kTextConfigSaveFailed) + fileutil::WriteErrorReason(st.error()));
    return;
  }
  if (req.AlwaysAllowActions && deps_.approvals) {
    if (auto saved = deps_.approvals->SetAlwaysAllow(*req.AlwaysAllowActions); !saved) {
      log::WarnCF("http", "save approvals failed", {{"error", saved.error()}});
      writeError(w, 500, kTextApprovalsSaveFailed);
      return;
    }
  }
  writeJSON(w, 200, settingsResponse(deps_.cfg.get(), deps_.approvals.get()));
}

void Server::handleTestSettings(Request& r, Response& w) {
  const config::Config c = deps_.cfg ? deps_.cfg->Get() : config::Config{};
  if (core::TrimSpace(c.LLM.APIKey).empty()) {
    writeJSON(w, 200, nlohmann::json{{"ok", false}, {"error", kTextSignIn}});
    return;
  }
  if (core::Status st = testConnection(r.ctx, c); !st) {
    writeJSON(w, 200, nlohmann::json{{"ok", false}, {"error", humanizeLLMError(st)}});
    return;
  }
  writeJSON(w, 200, nlohmann::json{{"ok", true}, {"message", kTextConnected}});
}

core::Status Server::testConnection(const core::Context& parent, const config::Config& c) {
  auto [ctx, cancel] = core::WithTimeout(parent, deps_.settings_test_budget);
  // Ends the deadline's timer when the test is over.
  struct CancelAtEnd {
    core::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{cancel};

  std::string base = c.LLM.BaseURL;
  while (base.ends_with('/')) base.pop_back();

  net::ClientOptions options;
  options.timeout = deps_.models_list_timeout;
  net::Client client(options);
  net::Request req;
  req.method = "GET";
  req.url = base + "/models";
  req.headers.Add("Authorization", "Bearer " + c.LLM.APIKey);
  // The status decides as soon as an answer arrives; at most a little of
  // its body is read, and a body that breaks off changes nothing.
  std::optional<int> status;
  int64_t body_left = kModelsBodyLimit;
  (void)client.Stream(
      ctx, req,
      [&body_left](std::string_view chunk) {
        body_left -= static_cast<int64_t>(chunk.size());
        return body_left > 0;
      },
      [&status](const net::Response& head) {
        status = head.status;
        return true;
      });
  if (status) {
    if (*status >= 200 && *status <= 299) return {};
    if (*status == 401 || *status == 403) return core::Fail("401 unauthorized");
  }
  // No answer, or one that does not decide: a real model request tells.
  return agent::CheckProvider(ctx, c.LLM.Provider, c.LLM.BaseURL, c.LLM.Model, c.LLM.APIKey);
}

}  // namespace velmor::server
