// The one operating-system wait under WaitSocket (socket_wait.cpp), one
// implementation per system (socket_wait_<os>.cpp).
#pragma once

#include "platform/socket_wait.h"

namespace velmor::platform::detail {

enum class PollResult { kReady, kTimeout, kError, kInterrupted };

// One wait of at most wait_ms milliseconds (-1: no limit) for `fd` to become
// readable (writable with `write`). kInterrupted: a signal ended the wait
// early and it may be resumed.
PollResult PollSocketOnce(int fd, bool write, int wait_ms);

}  // namespace velmor::platform::detail
