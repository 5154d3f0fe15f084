// Windows: WSAPoll on the socket handle.
#include <winsock2.h>

#include "platform/socket_wait_internal.h"

namespace velmor::platform::detail {

PollResult PollSocketOnce(int fd, bool write, int wait_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(fd);
  p.events = static_cast<short>(write ? POLLWRNORM : POLLRDNORM);
  // WSAPoll takes wait_ms as poll does: negative waits without limit, zero returns at once.
  const int n = WSAPoll(&p, 1, wait_ms);
  if (n > 0) return (p.revents & POLLNVAL) != 0 ? PollResult::kError : PollResult::kReady;
  if (n == 0) return PollResult::kTimeout;
  // WSAPoll reports its failure through WSAGetLastError rather than errno, so the interrupted case
  // is tested there.
  return WSAGetLastError() == WSAEINTR ? PollResult::kInterrupted : PollResult::kError;
}

}  // namespace velmor::platform::detail
