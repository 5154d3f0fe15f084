/*
 * Turns config.json into a Config and back. LoadFrom starts from DefaultConfig and decodes the
 * file over it through a field table; normalize then pins the endpoint to built-in or environment
 * values and repairs bad settings. SaveTo validates, creates the folder and writes ToJSON
 * atomically. ValidateBaseURL checks an endpoint address on its own.
 */
#include "config/config.h"

#include <nlohmann/json.hpp>

#include "paths/paths.h"
#include "buildinfo/build_info.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"
#include "fileutil/atomic.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace velmor::config {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

bool AccessLevel::Valid() const {
  // The match is exact and case-sensitive: "Full" or "full " is invalid.
  return value_ == kInternetOnly || value_ == kFilesAndInternet || value_ == kFull;
}

// Files are allowed at the two higher levels; AllowsExec holds only at full.
bool AccessLevel::AllowsFiles() const { return value_ == kFilesAndInternet || value_ == kFull; }

bool AccessLevel::AllowsExec() const { return value_ == kFull; }

// The default prompt, which normalize also puts back when the loaded one is empty.
std::string DefaultSystemPrompt() {
  return "Ты — дружелюбный помощник. Говори простым языком, без технических терминов. Если "
         "пользователь просит что-то сделать — уточни, всё ли ты понял. Не выполняй опасных "
         "действий (удаление файлов, платёжные операции) без явного подтверждения. "
         "Если не знаешь ответа — скажи об этом честно.";
}

std::string DefaultBaseURL() { return buildinfo::kDefaultLLMBaseURL; }

Config DefaultConfig() {
  Config cfg;
  cfg.Version = kConfigVersion;
  cfg.LLM.Provider = std::string(kProviderOpenAICompatible);
  cfg.LLM.BaseURL = DefaultBaseURL();
  cfg.LLM.Model = std::string(kDefaultModel);
  cfg.Agent.SystemPrompt = DefaultSystemPrompt();
  cfg.Agent.AccessLevel = AccessLevel::kInternetOnly;
  cfg.Agent.MaxToolIterations = kDefaultMaxToolIterations;
  cfg.Agent.ContextWindow = kDefaultContextWindow;
  return cfg;
}

void Config::normalize() {
  if (Version <= 0) Version = kConfigVersion;
  // Provider, base URL and model from the file are always overwritten. Only the two environment
  // variables, after trimming whitespace, can change the URL and the model.
  LLM.Provider = std::string(kProviderOpenAICompatible);
  LLM.BaseURL = DefaultBaseURL();
  LLM.Model = std::string(kDefaultModel);
  const std::string url_env = platform::Getenv("VELMOR_LLM_BASE_URL");
  if (auto url = core::TrimSpace(url_env); !url.empty()) LLM.BaseURL = std::string(url);
  const std::string model_env = platform::Getenv("VELMOR_LLM_MODEL");
  if (auto model = core::TrimSpace(model_env); !model.empty()) LLM.Model = std::string(model);
  // An invalid level falls back to internet_only, and non-positive limits fall back to their
  // defaults: a context_window of 0 becomes 32000.
  if (!Agent.AccessLevel.Valid()) Agent.AccessLevel = AccessLevel::kInternetOnly;
  if (Agent.MaxToolIterations <= 0) Agent.MaxToolIterations = kDefaultMaxToolIterations;
  if (Agent.ContextWindow <= 0) Agent.ContextWindow = kDefaultContextWindow;
  if (Agent.SystemPrompt.empty()) Agent.SystemPrompt = DefaultSystemPrompt();
}

Status Config::Validate() const {
  // Only the access level is checked; the limits and the URL are not.
  if (!Agent.AccessLevel.Valid()) return Fail("неизвестный уровень доступа");
  return {};
}

std::string Config::ToJSON() const {
  // ordered_json keeps keys in insertion order, so the file lists version, llm and agent in this
  // order. APIKey is left out.
  nlohmann::ordered_json doc;
  doc["version"] = Version;
  doc["llm"]["provider"] = LLM.Provider;
  doc["llm"]["base_url"] = LLM.BaseURL;
  doc["llm"]["model"] = LLM.Model;
  doc["agent"]["system_prompt"] = Agent.SystemPrompt;
  doc["agent"]["access_level"] = Agent.AccessLevel.str();
  doc["agent"]["max_tool_iterations"] = Agent.MaxToolIterations;
  doc["agent"]["context_window"] = Agent.ContextWindow;
  return core::json::Dump(doc, {.indent = 2}) + "\n";
}

Status Config::SaveTo(const std::string& dir) const {
  // Validation runs before anything touches the disk, so an invalid config creates neither the
  // folder nor the file.
  if (auto st = Validate(); !st) return st;
  if (auto st = platform::MkdirAll(dir, 0700); !st) return st;
  return fileutil::WriteSmallFileAtomic(platform::JoinPath(dir, "config.json"), ToJSON(), 0600);
}

Status Config::Save() const { return SaveTo(paths::Home()); }

namespace {

namespace json = core::json;

const json::Record<Config>& configRecord() {
  // The field table is built once, on first use.
  static const auto record = [] {
    auto llm = json::Record<LLMConfig>("LLMConfig")
                   .Field("provider", &LLMConfig::Provider)
                   .Field("base_url", &LLMConfig::BaseURL)
                   .Field("model", &LLMConfig::Model);
    auto agent = json::Record<AgentConfig>("AgentConfig")
                     .Field("system_prompt", &AgentConfig::SystemPrompt)
                     .Setter<std::string>("access_level",
                                          [](AgentConfig& a, std::string v) {
                                            // access_level is built from the string through a
                                            // setter; its validity is left to normalize.
                                            a.AccessLevel = std::move(v);
                                          })
                     .Field("max_tool_iterations", &AgentConfig::MaxToolIterations)
                     .Field("context_window", &AgentConfig::ContextWindow);
    return json::Record<Config>("Config")
        .Field("version", &Config::Version)
        .Field("llm", &Config::LLM, llm)
        .Field("agent", &Config::Agent, agent);
  }();
  return record;
}

}  // namespace

Result<Config> LoadFrom(const std::string& dir) {
  // Starting from the defaults means fields absent from the file keep their default values.
  Config cfg = DefaultConfig();
  auto data = platform::ReadFile(platform::JoinPath(dir, "config.json"));
  if (!data) {
    // Only a missing file is tolerated; any other read error is returned.
    if (!core::IsNotExist(data.error())) return Fail(data.error());
  } else if (auto st = configRecord().Decode(*data, cfg, json::Mode::kLenient); !st) {
    return Fail(Error::Prefix("parse config: ", st.error()));
  }
  // Runs both when the file was decoded and when it was missing.
  cfg.normalize();
  return cfg;
}

Result<Config> Load() { return LoadFrom(paths::Home()); }

Status ValidateBaseURL(std::string_view raw) {
  // Surrounding whitespace is ignored before parsing.
  const std::string_view url = core::TrimSpace(raw);
  if (url.empty()) return Fail("адрес API не может быть пустым");
  auto parsed = core::ParseURL(url);
  if (!parsed) return Fail(Error::Prefix("некорректный адрес API: ", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail("адрес API должен начинаться с http:// или https://");
  }
  if (parsed->host.empty()) return Fail("в адресе API отсутствует домен");
  std::string_view path = parsed->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == "/v1" || path.find("/v1/") != std::string_view::npos || path.ends_with("/v1")) {
    return {};
  }
  return Fail(std::string("адрес API должен содержать /v1 (например, ") +
              buildinfo::kExampleLLMBaseURL + ")");
}

}  // namespace velmor::config
