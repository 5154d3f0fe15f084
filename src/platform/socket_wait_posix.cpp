// POSIX: poll on the descriptor.
#include <poll.h>

#include <cerrno>

#include "platform/socket_wait_internal.h"

namespace velmor::platform::detail {

PollResult PollSocketOnce(int fd, bool write, int wait_ms) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, wait_ms);
  // A descriptor that is not open still counts in n, flagged POLLNVAL. Error and hang-up flags
  // answer kReady, leaving them to the next read or write.
  if (n > 0) return (p.revents & POLLNVAL) != 0 ? PollResult::kError : PollResult::kReady;
  if (n == 0) return PollResult::kTimeout;
  // EINTR means a signal arrived first, so the caller may poll again.
  return errno == EINTR ? PollResult::kInterrupted : PollResult::kError;
}

}  // namespace velmor::platform::detail
