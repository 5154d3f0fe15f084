/*
 * Dispatches the exec tool's actions. run first checks the command and its folder with the
 * CommandGuard, then either runs it to completion under a deadline or spawns it as a background
 * ProcessSession stored in the shared SessionManager. The other actions find a session by its
 * sessionId and then poll it, read it, write to it, send keys to it or kill it. A synchronous run
 * hands the child to a waiter thread that drains its streams and reaps it, while the caller waits
 * on a condition variable and kills the process group on cancel or timeout. Background output is
 * read by detached threads, and for PTY sessions a separate waiter records the exit.
 */
#include "tools/exec.h"

#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json.h"
#include "core/strings.h"
#include "log/logger.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tools/args.h"
#include "tools/exec_internal.h"

namespace velmor::tools {

using json = nlohmann::json;
using detail::kChunk;
using detail::kKillGrace;
using detail::readPipes;
using detail::unixNow;

namespace {

// Wraps the response's JSON text as a normal (non-error) tool result.
ToolResult jsonResult(const ExecResponse& r) { return NewToolResult(r.MarshalJSON()); }

// The answer about one session: its id and the status given.
ExecResponse sessionResponse(const ProcessSession& s, std::string status) {
  ExecResponse resp;
  resp.SessionID = s.ID;
  resp.Status = std::move(status);
  return resp;
}

// True only for a JSON true or the exact string "true"; a missing key, a non-object args, "1" or
// "TRUE" all count as false.
bool flagSet(const json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(std::string(key));
  if (it == args.end()) return false;
  return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
}

// Logs an exception caught in one of the command threads, with the place in the "stack" field and
// the message in the "panic" field.
void logFailure(std::string_view where, std::string_view what) {
  log::ErrorCF("shell", "unexpected failure in a command thread",
               {{"panic", std::string(what)}, {"stack", std::string(where)}});
}

}  // namespace

// ---- ExecResponse -----------------------------------------------------------

std::string ExecResponse::MarshalJSON() const {
  // ordered_json keeps insertion order, so replies list sessionId, status, exitCode, output, error
  // and sessions in that order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!SessionID.empty()) out["sessionId"] = SessionID;
  if (!Status.empty()) out["status"] = Status;
  // An exit code of 0 is left out, so a reply does not tell exit code 0 apart from no exit code
  // yet.
  if (ExitCode != 0) out["exitCode"] = ExitCode;
  if (!Output.empty()) out["output"] = Output;
  if (!Error.empty()) out["error"] = Error;
  if (!Sessions.empty()) {
    auto& list = out["sessions"] = nlohmann::ordered_json::array();
    for (const auto& s : Sessions) {
      list.push_back({{"id", s.ID}, {"command", s.Command}, {"status", s.Status},
                      {"pid", s.PID}, {"startedAt", s.StartedAt}});
    }
  }
  return core::json::Dump(out);
}

// ---- ExecTool ---------------------------------------------------------------

ExecTool::ExecTool(std::string working_dir, bool restrict_to_workspace,
                   AllowedPathPatterns allowed_paths, SessionManager& sessions)
    : guard_(std::move(working_dir), restrict_to_workspace, std::move(allowed_paths)),
      sessions_(sessions) {}

// Every tool made here shares the program-wide table from getSessionManager, so a session started
// through one tool can be managed through another.
std::shared_ptr<ExecTool> NewExecTool(const std::string& working_dir, bool restrict_to_workspace,
                                      AllowedPathPatterns allowed_paths) {
  return std::make_shared<ExecTool>(working_dir, restrict_to_workspace, std::move(allowed_paths),
                                    getSessionManager());
}

std::string ExecTool::Description() const {
  // The 1MB figure matches kMaxSessionOutput, the cap on a background session's unread output.
  return "Execute shell commands. Use background=true for long-running commands (returns "
         "sessionId). Use pty=true for interactive commands (can combine with background=true). "
         "Use poll/read/write/send-keys/kill with sessionId to manage background sessions. "
         "Sessions auto-cleanup 30 minutes after process exits; use kill to terminate early. "
         "Output buffer limit: 1MB.";
}

json ExecTool::Parameters() const {
  auto str = [](std::string_view d) { return json{{"type", "string"}, {"description", d}}; };
  json action = str(
      "Action: run (execute command), list (show sessions), poll (check status), read (get "
      "output), write (send input), kill (terminate), send-keys (send keys to PTY)");
  // The enum lists the same seven actions that Execute dispatches on.
  action["enum"] = {"run", "list", "poll", "read", "write", "kill", "send-keys"};
  return {{"type", "object"},
          {"properties",
           {{"action", action},
            {"command", str("Shell command to execute (required for run)")},
            {"sessionId", str("Session ID (required for poll/read/write/kill/send-keys)")},
            {"keys", str("Key names for send-keys: up, down, left, right, enter, tab, escape, "
                         "backspace, ctrl-c, ctrl-d, home, end, pageup, pagedown, f1-f12")},
            {"data", str("Data to write to stdin (required for write)")},
            {"background", str("Run in background immediately")},
            {"pty", str("Run in a pseudo-terminal (PTY) when available")},
            {"cwd", str("Working directory for the command")},
            {"timeout",
             {{"type", "integer"}, {"description", "Timeout in seconds (0 = no timeout)"}}}}},
          {"required", {"action"}}};
}

// A missing or unknown action gives an error result; every branch returns a result, so nullopt
// never comes from here.
std::optional<ToolResult> ExecTool::Execute(const core::Context& ctx, const json& args) {
  std::string action = core::json::GetString(args, "action").value_or("");
  if (action.empty()) return ErrorResult("action is required");
  if (action == "run") return executeRun(ctx, args);
  if (action == "list") return executeList();
  if (action == "poll") return executePoll(args);
  if (action == "read") return executeRead(args);
  if (action == "write") return executeWrite(args);
  if (action == "kill") return executeKill(args);
  if (action == "send-keys") return executeSendKeys(args);
  return ErrorResult("unknown action: " + action);
}

// The steps run in a fixed order: resolve the folder, let the guard refuse the command, and then,
// under workspace restriction, resolve links in the folder and check that it is still inside the
// workspace or an allowed path.
ToolResult ExecTool::executeRun(const core::Context& ctx, const json& args) {
  std::optional<std::string> command = core::json::GetString(args, "command");
  if (!command) return ErrorResult("command is required");
  const bool pty = flagSet(args, "pty");
  // A PTY request on a platform without PTY support is refused up front instead of falling back to
  // pipes.
  if (pty && !platform::PtyAvailable()) return ErrorResult(std::string(platform::kPtyUnsupported));

  const std::string& working_dir = guard_.WorkingDir();
  std::string dir = working_dir;
  if (auto cwd = core::json::GetString(args, "cwd"); cwd && !cwd->empty()) {
    // A relative folder is taken from the working folder, as file paths are.
    dir = cwd->starts_with('/') || working_dir.empty() ? *cwd : platform::JoinPath(working_dir, *cwd);
    // Under restriction the cwd argument itself is validated against the working folder and the
    // allowed paths, and the validated path replaces the joined one.
    if (guard_.RestrictToWorkspace() && !working_dir.empty()) {
      auto valid = validatePathWithAllowPaths(*cwd, working_dir, true, guard_.AllowedPaths());
      if (!valid) {
        return ErrorResult("Command blocked by safety guard (" + valid.error().Message() + ")");
      }
      dir = *valid;
    }
  }
  // With no working folder and no cwd, the process's current folder is used so the guard has a
  // folder to measure paths against; if that lookup fails, dir stays empty.
  if (dir.empty()) {
    if (auto current = platform::CurrentDir()) dir = *current;
  }
  // guardCommand returns an empty string to allow the command and the refusal text otherwise.
  if (std::string refusal = guard_.guardCommand(*command, dir); !refusal.empty()) {
    return ErrorResult(refusal);
  }
  // Only a folder that differs from the working folder needs this link check, because a symlink
  // inside the workspace can point outside it.
  if (guard_.RestrictToWorkspace() && !working_dir.empty() && dir != working_dir) {
    auto resolved = existingRealPath(dir);
    if (!resolved) {
      return ErrorResult(fmt::format(
          "Command blocked by safety guard (path resolution failed: lstat {}: {})", dir,
          core::Error::FromErrno(resolved.error()).Message()));
    }
    dir = *resolved;
    if (!isAllowedPath(dir, guard_.AllowedPaths())) {
      // The base is resolved the same way as dir, so a workspace reached through a link still
      // compares correctly. For example, base /ws and dir /ws/sub give the local rel sub and pass,
      // while dir /etc gives ../etc and is refused.
      std::string base = absPath(working_dir);
      if (auto resolved_base = existingRealPath(base)) base = *resolved_base;
      auto rel = relPath(base, dir);
      if (!rel || !isLocalPath(*rel)) {
        return ErrorResult("Command blocked by safety guard (working directory escaped workspace)");
      }
    }
  }
  // Background runs return at once with a session id; by default the call waits for the command.
  if (flagSet(args, "background")) return runBackground(*command, dir, pty);
  return runSync(ctx, *command, dir, pty);
}

ToolResult ExecTool::runSync(const core::Context& ctx, const std::string& command,
                             const std::string& dir, bool pty) {
  // A timeout of zero or less means no deadline, but the derived context can still be cancelled;
  // cancel is called on every path out.
  auto [runCtx, cancel] = timeout_.count() > 0 ? core::WithTimeout(ctx, timeout_)
                                               : core::WithCancel(ctx);
  platform::SpawnOptions options;
  options.argv = platform::ShellCommand(command);
  options.dir = dir;
  options.pty = pty;
  auto child = platform::Spawn(options);
  if (!child) {
    cancel();
    return ErrorResult("failed to start command: " + child.error().Message());
  }

  // The waiter drains both streams, then reaps the process.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    // done is set under mu as the waiter's last step, and every wait below uses it as the
    // predicate.
    bool done = false;
    std::string out, err;
    std::optional<platform::ExitStatus> status;
    std::optional<core::Error> wait_err;
  };
  // The outcome, the drain waker and the process are shared pointers because the waiter thread
  // holds its own references while the caller waits.
  auto outcome = std::make_shared<Outcome>();
  auto stop_drain = std::make_shared<platform::Waker>();
  auto proc = std::make_shared<platform::ChildProcess>(std::move(*child));
  // The waiter fills locals and publishes them under the lock only at the end, so the caller never
  // sees half-filled output.
  std::thread waiter([outcome, stop_drain, proc] {
    std::string out, err;
    std::optional<platform::ExitStatus> status;
    std::optional<core::Error> wait_err;
    try {
      // In PTY mode the terminal is drained as the single stream, with -1 passed for the second.
      if (proc->PtyFd() >= 0) {
        std::tie(out, err) = platform::DrainBoth(proc->PtyFd(), -1, stop_drain.get());
      } else {
        std::tie(out, err) = platform::DrainBoth(proc->StdoutFd(), proc->StderrFd(), stop_drain.get());
      }
      // What the command left in the background goes with it.
      auto st = proc->WaitEndingGroup(kKillGrace);
      if (st) {
        status = *st;
      } else {
        wait_err = st.error();
      }
    } catch (const std::exception& e) {
      logFailure("exec waiter", e.what());
      wait_err = core::Error::New(e.what());
    }
    std::lock_guard lock(outcome->mu);
    outcome->out = std::move(out);
    outcome->err = std::move(err);
    outcome->status = status;
    outcome->wait_err = wait_err;
    outcome->done = true;
    outcome->cv.notify_all();
  });

  bool timed_out = false;
  {
    std::unique_lock lock(outcome->mu);
    // WaitUntil returns false when runCtx ends first, either through the deadline or through
    // cancellation of the caller's ctx.
    auto waited = core::WaitUntil(runCtx, lock, outcome->cv, [&] { return outcome->done; });
    if (!waited && !outcome->done) {
      // The run counts as a timeout only when its own deadline fired and the caller's context is
      // not done; a cancel from the caller just kills the process and reports its exit.
      timed_out = runCtx.Err() && runCtx.Err()->Is(core::ErrDeadlineExceeded) && !ctx.Done();
      // The lock is released while killing so that the waiter, which needs the lock to publish,
      // can finish meanwhile.
      lock.unlock();
      platform::KillProcessGroup(proc->Pid(), kKillGrace);
      lock.lock();
      // The killed group's streams get two seconds to close and the waiter two seconds to finish.
      if (!outcome->cv.wait_for(lock, std::chrono::seconds(2), [&] { return outcome->done; })) {
        // Something outside the group holds the streams open: stop reading.
        lock.unlock();
        platform::KillProcessGroup(proc->Pid(), std::chrono::milliseconds(0));
        stop_drain->Notify();
        lock.lock();
        // This wait has no limit; it relies on the drain returning once the waker is notified.
        outcome->cv.wait(lock, [&] { return outcome->done; });
      }
    }
  }
  // join cannot block long here because done is already true and the waiter has only its unlock
  // left.
  waiter.join();
  cancel();

  std::string output = outcome->out;
  // Stderr follows stdout under a STDERR: header; for example, "ok" and "warn" give
  // "ok\nSTDERR:\nwarn".
  if (!outcome->err.empty()) output += "\nSTDERR:\n" + outcome->err;
  // A wait error, a nonzero exit code or a signal marks the run as failed.
  const bool failed = outcome->wait_err.has_value() ||
                      (outcome->status && (outcome->status->code != 0 || outcome->status->signal != 0));
  if (timed_out) {
    std::string text = "Command timed out after " + core::FormatDuration(timeout_);
    if (!output.empty()) text += "\n\nPartial output before timeout:\n" + output;
    // The cause is the wait error if there is one, otherwise the exit text, and "signal: killed"
    // when neither exists.
    core::Error cause = outcome->wait_err
                            ? *outcome->wait_err
                            : core::Error::New(outcome->status ? platform::ExitText(*outcome->status)
                                                               : std::string("signal: killed"));
    ToolResult r = ErrorResult(text);
    r.ForUser = text;
    return std::move(r).WithError(core::Error::Prefix("command timeout: ", cause));
  }
  if (failed) {
    if (outcome->status) {
      output += fmt::format("\n\n[Command exited with code {}]", outcome->status->code);
      // An exit code of -1 is reported here as death by a signal.
      if (outcome->status->code == -1) output += " (killed by signal)";
    } else {
      output += "\n\n[Command failed: " + outcome->wait_err->Message() + "]";
    }
  }
  if (output.empty()) output = "(no output)";
  // The cut counts bytes. For example, with kMaxSyncOutput at 10000, an output of 10250 bytes
  // keeps its first 10000 and gains "(truncated, 250 more chars)".
  if (output.size() > kMaxSyncOutput) {
    size_t more = output.size() - kMaxSyncOutput;
    output.resize(kMaxSyncOutput);
    output += fmt::format("\n... (truncated, {} more chars)", more);
  }
  ToolResult r = NewToolResult(output);
  r.ForUser = output;
  // A failed run still returns its output as content, only flagged with IsError, while a timeout
  // returns an ErrorResult.
  r.IsError = failed;
  return r;
}

// The session is filled in and added to the table before any reader starts, so a poll right after
// the reply finds it.
ToolResult ExecTool::runBackground(const std::string& command, const std::string& dir, bool pty) {
  auto session = std::make_shared<ProcessSession>();
  session->ID = generateSessionID();
  session->Command = command;
  session->Background = true;
  session->StartTime = unixNow();
  session->PTY = pty;

  platform::SpawnOptions options;
  options.argv = platform::ShellCommand(command);
  options.dir = dir;
  options.pty = pty;
  // Background runs keep a stdin pipe so that write can feed the process; the synchronous path
  // does not request one.
  options.stdin_pipe = true;
  auto child = platform::Spawn(options);
  if (!child) {
    // A PTY creation failure is reported with its own message, without the generic prefix.
    if (core::Is(child.error(), platform::ErrCreatePTY)) {
      return ErrorResult(child.error().Message());
    }
    return ErrorResult("failed to start command: " + child.error().Message());
  }
  auto proc = std::make_shared<platform::ChildProcess>(std::move(*child));
  session->PID = proc->Pid();
  // Writes go to the terminal in PTY mode and to stdin otherwise.
  session->attach(proc, pty ? proc->PtyFd() : proc->StdinFd());
  sessions_.Add(session);

  if (pty) {
    // The reader ends at the terminal's end; a waiter of its own records
    // the exit, since a grandchild may keep the terminal open.
    std::thread([session, proc] {
      try {
        char buf[kChunk];
        for (;;) {
          // A read error or end of file stops the reader; appendOutput applies the unread-output
          // cap to each chunk.
          auto n = platform::ReadFd(proc->PtyFd(), buf, sizeof buf);
          if (!n || *n == 0) break;
          session->appendOutput(std::string_view(buf, *n));
        }
      } catch (const std::exception& e) {
        logFailure("pty reader", e.what());
      }
    }).detach();
    std::thread([session, proc] {
      try {
        auto st = proc->WaitEndingGroup(kKillGrace);
        // When the wait fails, the exit code is passed as nullopt.
        session->finish(st ? std::optional<int>(st->code) : std::nullopt);
      } catch (const std::exception& e) {
        logFailure("pty waiter", e.what());
        session->SetStatus("error");
      }
    }).detach();
  } else {
    std::thread([session, proc] {
      try {
        readPipes(session, proc);
      } catch (const std::exception& e) {
        logFailure("background reader", e.what());
      }
    }).detach();
  }

  // The reply always says running, even if the process has already exited by now.
  ToolResult r = jsonResult(sessionResponse(*session, "running"));
  r.ForUser = "Session " + session->ID + " started";
  return r;
}

ToolResult ExecTool::executeList() {
  ExecResponse resp;
  resp.Sessions = sessions_.List();
  ToolResult r = jsonResult(resp);
  r.ForUser = fmt::format("{} active sessions", resp.Sessions.size());
  return r;
}

namespace {

// The session named by the sessionId argument, or the error result.
std::expected<std::shared_ptr<ProcessSession>, ToolResult> lookupSession(
    const SessionManager& sessions, const json& args) {
  // The error result itself travels in the unexpected slot, so callers can return it unchanged.
  std::optional<std::string> id = core::json::GetString(args, "sessionId");
  if (!id) return std::unexpected(ErrorResult("sessionId is required"));
  auto session = sessions.Get(*id);
  if (!session) return std::unexpected(ErrorResult("session not found: " + *id));
  return *session;
}

ToolResult exitedResult(const ProcessSession& s) {
  return ErrorResult(fmt::format("process already exited with code {}", s.GetExitCode()));
}

}  // namespace

ToolResult ExecTool::executePoll(const json& args) {
  auto found = lookupSession(sessions_, args);
  if (!found) return found.error();
  auto& s = *found;
  ExecResponse resp = sessionResponse(*s, s->GetStatus());
  // The exit code is left out of the JSON while it is 0, which includes a session that is still
  // running.
  resp.ExitCode = s->GetExitCode();
  return jsonResult(resp);
}

ToolResult ExecTool::executeRead(const json& args) {
  auto found = lookupSession(sessions_, args);
  if (!found) return found.error();
  auto& s = *found;
  std::string output = s->Read();  // drained before the status is read
  ExecResponse resp = sessionResponse(*s, s->GetStatus());
  resp.Output = std::move(output);
  return jsonResult(resp);
}

ToolResult ExecTool::executeWrite(const json& args) {
  // Both strings must be present before the session is looked up; data is taken from the checked
  // pair.
  auto given = getRequiredStrings(args, {"sessionId", "data"});
  if (!given) return ErrorResult(given.error().Message());
  const std::string& data = (*given)[1];
  auto found = lookupSession(sessions_, args);
  if (!found) return found.error();
  auto& s = *found;
  // The done check answers early, and ErrSessionCompleted from Write covers a process that ends
  // between the check and the write.
  if (s->IsDone()) return exitedResult(*s);
  if (auto st = s->Write(data); !st) {
    if (core::Is(st.error(), ErrSessionCompleted)) return exitedResult(*s);
    return ErrorResult("failed to write to session: " + st.error().Message());
  }
  return jsonResult(sessionResponse(*s, s->GetStatus()));
}

ToolResult ExecTool::executeKill(const json& args) {
  auto found = lookupSession(sessions_, args);
  if (!found) return found.error();
  auto& s = *found;
  if (s->IsDone()) return exitedResult(*s);
  if (auto st = s->Kill(); !st) return ErrorResult("failed to kill session: " + st.error().Message());
  // A killed session leaves the table at once instead of waiting for the sweeper.
  sessions_.Remove(s->ID);
  ToolResult r = jsonResult(sessionResponse(*s, "done"));
  r.ForUser = "Session " + s->ID + " killed";
  return r;
}

ToolResult ExecTool::executeSendKeys(const json& args) {
  std::optional<std::string> id = core::json::GetString(args, "sessionId");
  if (!id) return ErrorResult("sessionId is required");
  // keys must be a single string of comma-separated names, not a JSON array.
  if (!args.contains("keys") || !args["keys"].is_string()) {
    return ErrorResult("keys must be a string");
  }
  const std::string keys = args["keys"].get<std::string>();
  if (keys.empty()) return ErrorResult("keys cannot be empty");
  std::vector<std::string> pieces;
  size_t start = 0;
  // The split keeps only non-blank trimmed pieces, so " up, ,enter," gives up and enter. The loop
  // makes one pass after the last comma and stops when start reaches size()+1.
  while (start <= keys.size()) {
    size_t comma = keys.find(',', start);
    if (comma == std::string::npos) comma = keys.size();
    std::string_view piece = core::TrimSpace(std::string_view(keys).substr(start, comma - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = comma + 1;
  }
  if (pieces.empty()) return ErrorResult("keys cannot be empty");
  auto found = lookupSession(sessions_, args);
  if (!found) return found.error();
  auto& s = *found;
  // Keys are encoded for the session's key mode, and an unknown name is refused before the
  // session's done state is checked.
  auto bytes = encodeKeySequence(pieces, s->GetPtyKeyMode());
  if (!bytes) return ErrorResult("invalid key: " + bytes.error().Message());
  if (s->IsDone()) return exitedResult(*s);
  if (auto st = s->Write(*bytes); !st) {
    if (core::Is(st.error(), ErrSessionCompleted)) return exitedResult(*s);
    return ErrorResult("failed to send keys: " + st.error().Message());
  }
  // The reply echoes the parsed key names, not the bytes that were sent.
  ExecResponse resp = sessionResponse(*s, "running");
  resp.Output = "Sent keys: " + core::FormatList(pieces);
  return jsonResult(resp);
}

}  // namespace velmor::tools
