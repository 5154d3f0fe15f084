// Waiting for a socket to become readable or writable, with a time limit.
#pragma once

#include <chrono>

namespace velmor::platform {

enum class SocketReady { kReady, kTimeout, kError };

// Waits until the socket `fd` can be read (or, with `write`, written)
// without blocking, or until `timeout` passes; a negative timeout waits
// without limit. A socket that is closed or shut down counts as ready, so
// the caller's next read or write reports it. Interrupted waits resume with
// what is left of the time.
SocketReady WaitSocket(int fd, bool write, std::chrono::milliseconds timeout);

}  // namespace velmor::platform
