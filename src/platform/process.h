// Child processes for the assistant's commands: started in a process group
// of their own with a clean signal state and no inherited descriptors
// beyond their standard streams, connected by pipes or a pseudo-terminal,
// and ended together with everything they started.
//
// process_linux.cpp is the POSIX form. A Windows form implements this same
// header: ShellCommand gives "powershell" "-NoProfile" "-NonInteractive"
// "-Command" <command>, KillProcessGroup runs "taskkill" "/T" "/F" "/PID"
// and then ends the process itself, and PtyAvailable is false, so the exec
// tool answers with kPtyUnsupported.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace velmor::platform {

struct SpawnOptions {
  // The program (looked up in PATH when it has no "/") and its arguments.
  std::vector<std::string> argv;
  // Working folder; empty keeps the program's own.
  std::string dir;
  // Standard input, output and error on a new pseudo-terminal instead of
  // pipes (Pty() then reads and writes all three).
  bool pty = false;
  // Without a pseudo-terminal: a pipe to standard input (else /dev/null).
  bool stdin_pipe = false;
};

// The program's path as a PATH look-up finds it (execvp's rule), or nullopt
// when no folder of PATH holds an executable of that name. A name with a
// "/" is returned as it is.
std::optional<std::string> LookPath(const std::string& name);

// The shell invocation of one command line: /bin/sh -c <command> here.
std::vector<std::string> ShellCommand(const std::string& command);

// How a process ended.
struct ExitStatus {
  int code = 0;          // exit code; -1 when a signal ended it
  int signal = 0;        // the signal, when one ended it
};

// How a failed wait reads: "exit status 2", "signal: killed".
std::string ExitText(const ExitStatus& st);

// A started child. The descriptors belong to the object and are closed with
// it; Wait must be called (once) to reap the process.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  long Pid() const { return pid_; }
  // -1 when the stream is not connected (or was closed).
  int StdinFd() const { return in_.Get(); }
  int StdoutFd() const { return out_.Get(); }
  int StderrFd() const { return err_.Get(); }
  int PtyFd() const { return pty_.Get(); }

  // Closes the writing end of standard input (the child then sees its end).
  void CloseStdin();
  // Closes the parent's ends of the output streams (after reading them).
  void CloseOutputs();

  // Waits for the process to end and reaps it. Safe to call from another
  // thread than the one that reads the streams; call it once.
  core::Result<ExitStatus> Wait();
  // Wait for a child that leads its own process group (every Spawn gives
  // one), ending what it leaves behind in the group: once it has exited,
  // and before it is reaped (so the group's id cannot pass to another
  // process meanwhile), the rest of the group gets TERM, then KILL after
  // `grace` if anything remains. Call it instead of Wait, once.
  core::Result<ExitStatus> WaitEndingGroup(std::chrono::milliseconds grace);

 private:
  friend core::Result<ChildProcess> Spawn(const SpawnOptions& options);
  long pid_ = -1;
  UniqueFd in_, out_, err_, pty_;
};

// Spawn fails with an error wrapping ErrCreatePTY when a pseudo-terminal
// was asked for and none could be made.
inline const core::Error ErrCreatePTY = core::Error::New("failed to create PTY");

core::Result<ChildProcess> Spawn(const SpawnOptions& options);

// Ends a process group: TERM to every member, up to `grace` for them to go,
// then KILL to whatever is left. The group's leader is not reaped here.
void KillProcessGroup(long pgid, std::chrono::milliseconds grace);
// The same for several groups at once, within one grace period.
void KillProcessGroups(const std::vector<long>& pgids, std::chrono::milliseconds grace);

// Reads up to n bytes; 0 at the end of the stream. EINTR is retried; EIO
// from a pseudo-terminal whose other side is gone counts as the end.
core::Result<size_t> ReadFd(int fd, char* buf, size_t n);
// Writes all of data.
core::Status WriteFd(int fd, std::string_view data);

// Wakes a thread blocked in DrainBoth from another thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Notify();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads two output streams to their end at once, so the child never blocks
// on either; the collected texts in the order given. A notified waker ends
// the reading early (for streams a runaway grandchild keeps open).
std::pair<std::string, std::string> DrainBoth(int fd_a, int fd_b, const Waker* stop = nullptr);

// Reads two output streams (either may be -1) as their data comes, in
// chunks of at most `chunk` bytes, calling on_chunk(0 or 1, bytes) for each
// and on_end(0 or 1) when a stream ends, until both have ended.
void ReadStreams(int fd_a, int fd_b, size_t chunk,
                 const std::function<void(int, std::string_view)>& on_chunk,
                 const std::function<void(int)>& on_end);

// Whether commands can run in a pseudo-terminal here, and the refusal text
// where they cannot.
bool PtyAvailable();
inline constexpr std::string_view kPtyUnsupported =
    "PTY is not supported on Windows. Use background=true without pty.";

}  // namespace velmor::platform
