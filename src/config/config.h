// The configuration: which chat model the assistant talks to, its system
// prompt, its access level and its limits. Stored in <Home>/config.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::config {

// What the assistant may do on this computer. Exactly three values are
// valid; the comparison is exact and case-sensitive.
class AccessLevel {
 public:
  static constexpr std::string_view kInternetOnly = "internet_only";
  static constexpr std::string_view kFilesAndInternet = "files_and_internet";
  static constexpr std::string_view kFull = "full";

  AccessLevel() = default;
  AccessLevel(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit
  AccessLevel(std::string_view value) : value_(value) {}        // NOLINT: implicit
  AccessLevel(const char* value) : value_(value) {}             // NOLINT: implicit

  const std::string& str() const { return value_; }
  bool Valid() const;
  bool AllowsFiles() const;
  bool AllowsExec() const;

  friend bool operator==(const AccessLevel&, const AccessLevel&) = default;

 private:
  std::string value_;
};

struct LLMConfig {
  std::string Provider;  // "provider"
  std::string BaseURL;   // "base_url"
  std::string Model;     // "model"
  std::string APIKey;    // in memory only, never written
};

struct AgentConfig {
  std::string SystemPrompt;                         // "system_prompt"
  ::velmor::config::AccessLevel AccessLevel;        // "access_level"
  std::int64_t MaxToolIterations = 0;               // "max_tool_iterations"
  std::int64_t ContextWindow = 0;                   // "context_window"
};

inline constexpr std::int64_t kConfigVersion = 2;
inline constexpr std::int64_t kDefaultMaxToolIterations = 5;
inline constexpr std::int64_t kDefaultContextWindow = 32000;
inline constexpr std::string_view kProviderOpenAICompatible = "openai-compatible";
inline constexpr std::string_view kDefaultModel = "deepseek/deepseek-chat";

struct Config {
  std::int64_t Version = 0;  // "version"
  LLMConfig LLM;             // "llm"
  AgentConfig Agent;         // "agent"

  // Resets the endpoint to the built-in (or environment) values and replaces
  // out-of-range settings with their defaults.
  void normalize();
  // Fails with "неизвестный уровень доступа" for an invalid access level.
  core::Status Validate() const;

  // Writes <dir>/config.json atomically (mode 0600), creating dir (0700).
  core::Status SaveTo(const std::string& dir) const;
  core::Status Save() const;

  // The file form: two-space indentation, a final newline, no API key.
  std::string ToJSON() const;

  // The block of facts about this computer appended to the system prompt.
  std::string SystemContext() const;
};

std::string DefaultSystemPrompt();
std::string DefaultBaseURL();
Config DefaultConfig();

// Reads <dir>/config.json over the defaults, then normalizes. A missing file
// gives the defaults; damaged JSON fails with "parse config: %w".
core::Result<Config> LoadFrom(const std::string& dir);
core::Result<Config> Load();

// The check of a chat-model endpoint address (http or https, a host, and a
// /v1 path part).
core::Status ValidateBaseURL(std::string_view url);

}  // namespace velmor::config
