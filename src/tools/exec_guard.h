// The command guard: a fixed, conservative filter the exec tool runs on a
// command before starting it, after the person approved it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tools/fs_policy.h"

namespace velmor::tools {

// The deny patterns (general ones, then the encoded-command ones), compiled
// once for the whole program and shared by every guard.
const std::vector<std::shared_ptr<const re2::RE2>>& defaultDenyPatterns();

class CommandGuard {
 public:
  CommandGuard(std::string working_dir, bool restrict_to_workspace,
               AllowedPathPatterns allowed_path_patterns);

  // Empty when the command may run in cwd, else the refusal text.
  std::string guardCommand(const std::string& command, const std::string& cwd) const;

  // Replaces the allowlist, compiling in order; a pattern that does not
  // compile stops with `invalid allow pattern "<pattern>": <compile error>`
  // (the pattern quoted as core::Quote writes it), the earlier ones staying
  // set.
  core::Status SetAllowPatterns(const std::vector<std::string>& patterns);
  void SetCustomAllowPatterns(std::vector<std::shared_ptr<const re2::RE2>> patterns);
  bool commandMatchesAllowPattern(const std::string& text) const;

  void SetRestrictToWorkspace(bool restrict) { restrictToWorkspace_ = restrict; }
  bool RestrictToWorkspace() const { return restrictToWorkspace_; }
  const std::string& WorkingDir() const { return workingDir_; }
  const AllowedPathPatterns& AllowedPaths() const { return allowedPathPatterns_; }

 private:
  std::string workingDir_;
  const std::vector<std::shared_ptr<const re2::RE2>>& denyPatterns_;
  std::vector<std::shared_ptr<const re2::RE2>> allowPatterns_;
  std::vector<std::shared_ptr<const re2::RE2>> customAllowPatterns_;
  AllowedPathPatterns allowedPathPatterns_;
  bool restrictToWorkspace_ = false;
};

// The command as the shell will read it, for the deny patterns: quotes and
// escapes removed, operators spaced out ("|&" read as "|", a line break as
// ";"), and in each simple command the assignments, wrappers (env,
// command, exec, nohup, ...) and reserved words before the program
// dropped, the program named without its folder or ".exe", and the
// options of the commands the patterns name spelled the way the patterns
// expect: rm's recursive and force options as one "-rf" first, npm's
// global install as "install -g", chmod's mode before its options,
// PowerShell's abbreviations of -EncodedCommand as "-enc", and the text of
// "sh -c TEXT" read the same way. Lower case; expansions are left as
// written (the patterns refuse them on the raw command).
std::string normalizeCommandForGuard(std::string_view command);

// Helpers of the workspace checks, exposed for their tests.
std::string expandPowerShellEnvVars(const std::string& command);
bool isShellTokenBoundary(char c);
bool isUnixAbsolutePathMatchStart(std::string_view text, size_t s);
std::pair<size_t, size_t> shellTokenBounds(std::string_view text, size_t s);
std::string commandPathTextFromMatch(std::string_view text, size_t s, size_t e);
bool looksLikeDomain(std::string_view word);
bool commonFileExtension(std::string_view ext);

}  // namespace velmor::tools
