// The deadline of WaitSocket, the same on every system; the wait itself is
// PollSocketOnce (socket_wait_<os>.cpp).
#include "platform/socket_wait.h"

#include <algorithm>

#include "platform/socket_wait_internal.h"

namespace velmor::platform {

SocketReady WaitSocket(int fd, bool write, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const bool limited = timeout.count() >= 0;
  const auto deadline = clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
  for (;;) {
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
    }
    switch (detail::PollSocketOnce(fd, write, wait_ms)) {
      case detail::PollResult::kReady: return SocketReady::kReady;
      case detail::PollResult::kTimeout: return SocketReady::kTimeout;
      case detail::PollResult::kError: return SocketReady::kError;
      case detail::PollResult::kInterrupted: break;  // resume with what is left
    }
  }
}

}  // namespace velmor::platform
