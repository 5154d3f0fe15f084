// Declarations shared by the files of the exec tool (exec.cpp, the tool;
// exec_session.cpp, its background sessions); not for other modules.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/exec.h"

namespace velmor::platform {
class ChildProcess;
}

namespace velmor::tools::detail {

// How long an ended process group gets between the polite signal and the
// forceful one.
inline constexpr auto kKillGrace = std::chrono::milliseconds(300);
// The size of one read from a process's pipes or terminal.
inline constexpr size_t kChunk = 4096;

// Seconds since the Unix epoch: a session's start time.
std::int64_t unixNow();

// Reads a piped background process: standard output into the session as it
// comes, standard error held back (up to the buffer's size) until standard
// output ends, so neither pipe ever fills up and blocks the process.
void readPipes(const std::shared_ptr<ProcessSession>& session,
               const std::shared_ptr<platform::ChildProcess>& child);

}  // namespace velmor::tools::detail
