/*
 * Runs the exec tool's background sessions. readPipes drains a piped child's output into a
 * ProcessSession, then closes its input, waits for the process group and records the exit code
 * through finish. Each ProcessSession method shown here takes mu_ before touching status, exit
 * code, buffer or write descriptor, so the reader thread, writers and killers can share a session.
 * SessionManager keeps sessions by ID under a shared mutex, and a sweeper thread started by its
 * constructor drops old finished sessions until Stop. getSessionManager returns one process-wide
 * manager.
 */
#include "tools/exec.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/random.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tools/exec_internal.h"

namespace velmor::tools {

using detail::kChunk;
using detail::kKillGrace;
using detail::unixNow;

namespace {

// Appended once, after the buffer has reached kMaxSessionOutput; it also raises the cap on held
// standard error.
constexpr std::string_view kTruncatedMarker = "\n... [output truncated, exceeded 1MB]\n";

}  // namespace

namespace detail {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void readPipes(const std::shared_ptr<ProcessSession>& session,
               const std::shared_ptr<platform::ChildProcess>& child) {
  std::string held_err;
  bool out_open = true;
  platform::ReadStreams(
      child->StdoutFd(), child->StderrFd(), kChunk,
      [&](int stream, std::string_view bytes) {
        // Stream 0 is standard output. Once it has ended, standard error goes straight to the
        // session. Past the cap, standard error is still read but dropped, and the check comes
        // before the append, so held_err can overshoot by up to one chunk.
        if (stream == 0 || !out_open) {
          session->appendOutput(bytes);
        } else if (held_err.size() < kMaxSessionOutput + kTruncatedMarker.size()) {
          held_err.append(bytes);
        }
      },
      [&](int stream) {
        if (stream != 0) return;
        // Held standard error is released in kChunk pieces, so appendOutput's size check runs on
        // each piece and the truncation marker lands where the limit is crossed.
        out_open = false;
        for (size_t at = 0; at < held_err.size(); at += kChunk) {
          session->appendOutput(std::string_view(held_err).substr(at, kChunk));
        }
        held_err.clear();
      });
  // A nullopt exit code leaves exitCode_ unchanged, yet the session is still marked done.
  session->closeInput();
  auto st = child->WaitEndingGroup(kKillGrace);
  session->finish(st ? std::optional<int>(st->code) : std::nullopt);
}

}  // namespace detail

// ---- ProcessSession ---------------------------------------------------------

std::string ProcessSession::GetStatus() const { return readLocked(status_); }
void ProcessSession::SetStatus(std::string status) { writeLocked(status_, std::move(status)); }
int ProcessSession::GetExitCode() const { return readLocked(exitCode_); }
void ProcessSession::SetExitCode(int code) { writeLocked(exitCode_, code); }
PtyKeyMode ProcessSession::GetPtyKeyMode() const { return readLocked(keyMode_); }
void ProcessSession::SetPtyKeyMode(PtyKeyMode mode) { writeLocked(keyMode_, mode); }

bool ProcessSession::IsDone() const { return GetStatus() == "done"; }

std::string ProcessSession::Read() {
  std::lock_guard lock(mu_);
  // Draining: each byte of output is returned by exactly one Read.
  return std::exchange(outputBuffer_, std::string());
}

core::Status ProcessSession::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A missing stdin is reported before a finished session.
  if (writeFd_ < 0) return core::Fail("no stdin available");
  if (status_ != "running") return core::Fail(ErrSessionCompleted);
  return platform::WriteFd(writeFd_, data);
}

core::Status ProcessSession::Kill() {
  std::lock_guard lock(mu_);
  if (status_ != "running") return core::Fail(ErrSessionCompleted);
  if (PID <= 0) return core::Fail("session not found");
  // The -1 set here is overwritten if readPipes later calls finish with a real exit code.
  platform::KillProcessGroup(PID, kKillGrace);
  status_ = "done";
  exitCode_ = -1;
  return {};
}

// Has the same effect as the end of Kill, but a session that is not running is left untouched
// instead of failing.
void ProcessSession::markKilled() {
  std::lock_guard lock(mu_);
  if (status_ != "running") return;
  status_ = "done";
  exitCode_ = -1;
}

SessionInfo ProcessSession::ToSessionInfo() const {
  std::lock_guard lock(mu_);
  return {ID, Command, status_, PID, StartTime};
}

void ProcessSession::appendOutput(std::string_view chunk) {
  if (PTY) {
    // Key mode is detected from the chunk alone, before the buffer lock is taken.
    if (auto mode = detectPtyKeyMode(chunk)) {
      std::lock_guard lock(mu_);
      keyMode_ = *mode;
    }
  }
  std::lock_guard lock(mu_);
  // The size is checked before appending. With a 4096-byte chunk and a buffer one byte under the
  // limit, the buffer ends 4095 bytes over.
  if (outputBuffer_.size() < kMaxSessionOutput) {
    outputBuffer_.append(chunk);
  } else if (!outputTruncated_) {
    outputBuffer_.append(kTruncatedMarker);
    outputTruncated_ = true;
  }
}

void ProcessSession::finish(std::optional<int> exit_code) {
  std::lock_guard lock(mu_);
  if (exit_code) exitCode_ = *exit_code;
  status_ = "done";
  // After this, Write fails with "no stdin available".
  writeFd_ = -1;
}

void ProcessSession::attach(std::shared_ptr<platform::ChildProcess> child, int write_fd) {
  std::lock_guard lock(mu_);
  child_ = std::move(child);
  writeFd_ = write_fd;
}

void ProcessSession::closeInput() {
  std::lock_guard lock(mu_);
  // PTY sessions keep their write descriptor here; only finish clears it.
  if (child_ && !PTY) child_->CloseStdin();
  if (!PTY) writeFd_ = -1;
}

// ---- SessionManager ---------------------------------------------------------

SessionManager::SessionManager(std::chrono::milliseconds interval, std::chrono::seconds max_age)
    : maxAge_(max_age) {
  sweeper_ = std::thread([this, interval] {
    std::unique_lock lock(stopMu_);
    // wait_for returns true once stopped_ is set, which ends the loop. The lock is released during
    // Sweep so Stop is never blocked by it.
    while (!stopCv_.wait_for(lock, interval, [this] { return stopped_; })) {
      lock.unlock();
      Sweep(unixNow());
      lock.lock();
    }
  });
}

SessionManager::~SessionManager() {
  // Without Stop the sweeper loop never ends, and join would wait forever.
  Stop();
  if (sweeper_.joinable()) sweeper_.join();
  EndAll();
}

void SessionManager::Add(std::shared_ptr<ProcessSession> session) {
  std::unique_lock lock(mu_);
  sessions_[session->ID] = std::move(session);
}

core::Result<std::shared_ptr<ProcessSession>> SessionManager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return core::Fail("session not found");
  return it->second;
}

void SessionManager::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  sessions_.erase(id);
}

std::vector<SessionInfo> SessionManager::List() const {
  std::shared_lock lock(mu_);
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s->ToSessionInfo());
  return out;
}

void SessionManager::Stop() {
  std::lock_guard lock(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

void SessionManager::EndAll() {
  std::vector<std::shared_ptr<ProcessSession>> running;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      // Running sessions are gathered under the shared lock; the kills happen after the lock is
      // released.
      if (s->PID > 0 && s->GetStatus() == "running") running.push_back(s);
    }
  }
  if (running.empty()) return;
  std::vector<long> groups;
  groups.reserve(running.size());
  for (const auto& s : running) groups.push_back(s->PID);
  platform::KillProcessGroups(groups, kKillGrace);
  for (const auto& s : running) s->markKilled();
}

size_t SessionManager::Sweep(std::int64_t now) {
  std::unique_lock lock(mu_);
  size_t removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Ages are in seconds. With maxAge_ 3600 and StartTime 1000, a done session is dropped at now
    // 4601 but kept at 4600. Running sessions are never swept.
    if (it->second->IsDone() && now - it->second->StartTime > maxAge_.count()) {
      it = sessions_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

SessionManager& getSessionManager() {
  // Built on first call; its destructor at program exit ends any running sessions.
  static SessionManager table;
  return table;
}

std::optional<std::string> RunningSessionCommand(const std::string& id) {
  auto session = getSessionManager().Get(id);
  if (!session || (*session)->GetStatus() != "running") return std::nullopt;
  return (*session)->Command;
}

void EndAllSessions() { getSessionManager().EndAll(); }

std::string generateSessionID() {
  auto uuid = core::NewUUID();
  // Uses the first 8 characters of the UUID. The fallback writes the low 32 bits of the steady
  // clock's tick count as 8 hex digits.
  if (uuid) return uuid->substr(0, 8);
  // The random source failing is next to impossible; a time-based id keeps
  // the tool working.
  return fmt::format("{:08x}", static_cast<std::uint32_t>(
                                   std::chrono::steady_clock::now().time_since_epoch().count()));
}

}  // namespace velmor::tools
