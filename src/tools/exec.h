// The exec tool: shell commands run synchronously under a time limit, or in
// the background as sessions that later calls poll, read, write to, send
// keys to, list and kill. One session table serves the whole program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tools/exec_guard.h"
#include "tools/keys.h"
#include "tools/tool.h"

namespace velmor::platform {
class ChildProcess;
}

namespace velmor::tools {

inline constexpr size_t kMaxSessionOutput = 1024 * 1024;
inline constexpr size_t kMaxSyncOutput = 10000;

// One listed session: JSON keys "id", "command", "status", "pid", "startedAt".
struct SessionInfo {
  std::string ID;
  std::string Command;
  std::string Status;
  long PID = 0;
  std::int64_t StartedAt = 0;
};

// The exec tool's JSON replies; every member is left out when empty or 0.
struct ExecResponse {
  std::string SessionID;  // "sessionId"
  std::string Status;     // "status"
  int ExitCode = 0;       // "exit_code"
  std::string Output;     // "output"
  std::string Error;      // "error"
  std::vector<SessionInfo> Sessions;  // "sessions"
  std::string MarshalJSON() const;
};

// ProcessSession::Write and Kill on a process that has already ended.
inline const core::Error ErrSessionCompleted = core::Error::New("session already completed");

// One background process and the output it produced that nobody read yet.
class ProcessSession {
 public:
  std::string ID;
  long PID = 0;
  std::string Command;
  bool PTY = false;
  bool Background = true;
  std::int64_t StartTime = 0;

  std::string GetStatus() const;
  void SetStatus(std::string status);
  int GetExitCode() const;
  void SetExitCode(int code);
  PtyKeyMode GetPtyKeyMode() const;
  void SetPtyKeyMode(PtyKeyMode mode);
  bool IsDone() const;
  // All unread output; empties the buffer.
  std::string Read();
  // To the pseudo-terminal or standard input, while the process runs.
  core::Status Write(std::string_view data);
  // Ends the process and everything it started; the session is then done
  // with exit code -1.
  core::Status Kill();
  // Marks a running session done with exit code -1, once its processes
  // were ended from outside (SessionManager::EndAll).
  void markKilled();
  SessionInfo ToSessionInfo() const;

  // Adds a chunk of output: whole while less than 1 MiB is unread, else
  // dropped, with a one-time marker.
  void appendOutput(std::string_view chunk);
  // Called by the session's reader when the process is gone.
  void finish(std::optional<int> exit_code);
  // The writable end (standard input or the terminal) and the process.
  void attach(std::shared_ptr<platform::ChildProcess> child, int write_fd);
  void closeInput();

 private:
  // One field read or replaced under mu_.
  template <typename T>
  T readLocked(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  template <typename T>
  void writeLocked(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  mutable std::mutex mu_;
  int exitCode_ = 0;
  std::string status_ = "running";
  int writeFd_ = -1;
  std::string outputBuffer_;
  bool outputTruncated_ = false;
  PtyKeyMode keyMode_ = PtyKeyMode::kNormal;
  std::shared_ptr<platform::ChildProcess> child_;
};

// The table of background sessions. A sweeper removes finished sessions
// whose start lies more than max_age in the past, every interval. The
// table's end ends every session still running (EndAll).
class SessionManager {
 public:
  explicit SessionManager(std::chrono::milliseconds interval = std::chrono::minutes(5),
                          std::chrono::seconds max_age = std::chrono::minutes(30));
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  void Add(std::shared_ptr<ProcessSession> session);
  core::Result<std::shared_ptr<ProcessSession>> Get(const std::string& id) const;
  void Remove(const std::string& id);
  std::vector<SessionInfo> List() const;
  void Stop();
  // Ends every running session with everything it started (TERM to all,
  // KILL after a short grace to what remains); they stay listed as done.
  void EndAll();
  // One sweep as of `now` (seconds since 1970); returns how many went.
  size_t Sweep(std::int64_t now);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ProcessSession>> sessions_;
  std::chrono::seconds maxAge_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread sweeper_;
};

// The table every exec tool of the program shares.
SessionManager& getSessionManager();

// The command of a session of that table while it runs; nullopt for a
// session that is unknown or done.
std::optional<std::string> RunningSessionCommand(const std::string& id);

// Ends every running session of that table: for the program's exit. The
// table's own end, with the program's static objects, does the same.
void EndAllSessions();

class ExecTool : public Tool {
 public:
  ExecTool(std::string working_dir, bool restrict_to_workspace, AllowedPathPatterns allowed_paths,
           SessionManager& sessions);

  std::string Description() const override;
  std::optional<ToolResult> Execute(const core::Context& ctx, const nlohmann::json& args) override;
  std::string Name() const override { return "exec"; }
  nlohmann::json Parameters() const override;

  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void SetRestrictToWorkspace(bool restrict) { guard_.SetRestrictToWorkspace(restrict); }
  CommandGuard& Guard() { return guard_; }

 private:
  ToolResult executeRun(const core::Context& ctx, const nlohmann::json& args);
  ToolResult runSync(const core::Context& ctx, const std::string& command, const std::string& dir,
                     bool pty);
  ToolResult runBackground(const std::string& command, const std::string& dir, bool pty);
  ToolResult executeList();
  ToolResult executePoll(const nlohmann::json& args);
  ToolResult executeRead(const nlohmann::json& args);
  ToolResult executeWrite(const nlohmann::json& args);
  ToolResult executeKill(const nlohmann::json& args);
  ToolResult executeSendKeys(const nlohmann::json& args);

  CommandGuard guard_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(60);
  SessionManager& sessions_;
};

// The tool for the workspace with the program's session table.
std::shared_ptr<ExecTool> NewExecTool(const std::string& working_dir, bool restrict_to_workspace,
                                      AllowedPathPatterns allowed_paths);

// 8 lower-case hexadecimal digits from a random UUID.
std::string generateSessionID();

}  // namespace velmor::tools
