// Windows: WSAPoll on the socket handle.
#include <winsock2.h>

#include <algorithm>

#include "platform/socket_wait.h"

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
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(fd);
    p.events = static_cast<short>(write ? POLLWRNORM : POLLRDNORM);
    int n = WSAPoll(&p, 1, wait_ms);
    if (n > 0) return (p.revents & POLLNVAL) != 0 ? SocketReady::kError : SocketReady::kReady;
    if (n == 0) return SocketReady::kTimeout;
    if (WSAGetLastError() != WSAEINTR) return SocketReady::kError;
  }
}

}  // namespace velmor::platform
