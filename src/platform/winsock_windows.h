// Windows Sockets, started once for the program (GetAddrInfoW and the
// address functions need it; libcurl starts it again for itself, which
// Windows counts).
#pragma once

#include <winsock2.h>

namespace velmor::platform::detail {

// Starts Windows Sockets 2.2 on the first call; false when it cannot start.
inline bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace velmor::platform::detail
