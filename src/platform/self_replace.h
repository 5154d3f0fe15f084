// Replacing the running program's file with a new one, never leaving a
// broken program behind, and starting a program again.
//
//   auto exe = platform::ExecutablePath();
//   auto st = platform::ReplaceExecutable(*exe, new_bytes);
//   if (!st && st.error().Is(platform::ErrRollbackFailed)) ...  // old file lost
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::platform {

// The replacement failed and putting the old file back failed too; the
// error's text is the restoring error's.
inline const core::Error ErrRollbackFailed = core::Error::New("rollback failed");

// The steps of ReplaceExecutable, in order, for ReplaceHooks.
enum class ReplaceStep {
  kWrite,    // the new file is written and synced beside the target
  kBackup,   // the old file is kept under a second name
  kRename,   // the new file takes the target's name
  kSyncDir,  // the folder's entries are flushed to disk
};

// A test seam: called before each step; an error fails that step as if the
// system had refused it.
using ReplaceHook = std::function<core::Status(ReplaceStep)>;

// The absolute path of the running program's file, links resolved.
core::Result<std::string> ExecutablePath();

// Replaces the file at target with data, keeping its permission bits:
// the new file is written beside it and synced, the old file kept under a
// second name, the new one renamed over the target and the folder synced.
// A failure before the rename leaves the target untouched and removes what
// was written; a failure after it puts the old file back. Only when that
// fails too does the error carry ErrRollbackFailed.
core::Status ReplaceExecutable(const std::string& target, std::string_view data,
                               const ReplaceHook& hook = {});

// Removes what an earlier ReplaceExecutable of target had to leave behind,
// to be called when the program starts. On Windows the running program's
// file can be renamed but not deleted: the replace keeps it as
// "<target>.old" (or "<target>.old-<digits>" while an older one is still
// running), which goes once that program has ended. On POSIX systems
// the replace removes the old file itself and nothing is left.
core::Status RemoveReplacedExecutable(const std::string& target);

// Fails unless path names a file this process may execute.
core::Status CheckExecutable(const std::string& path);

// The running process's arguments, without the program name.
std::vector<std::string> ProcessArguments();

// Starts program with args (not counting the program name), this process's
// environment and standard streams, in the folder dir, as a process that
// outlives this one: no other descriptor is passed on, and signals start
// unblocked with their default actions.
core::Status StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir);

// Ends the process with status after flushing the standard streams,
// without running destructors (other threads may still be working).
[[noreturn]] void ExitNow(int status);

}  // namespace velmor::platform
