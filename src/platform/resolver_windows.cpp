// Windows: host names through GetAddrInfoW (hosts file, DNS, as the system
// is configured).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/resolver.h"
#include "platform/winsock_windows.h"

namespace velmor::platform {

namespace {

// Converts UTF-8 to UTF-16: the first call measures the wide length and the second fills the
// buffer. Empty input returns early so neither call is given a zero length.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The system's text for a Windows Sockets error, in UTF-8 without the line
// end.
std::string socketErrorText(int code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
  // through the buffer argument, so the pointer's address is passed cast; it is released with
  // LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr,
                                  nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  if (text != nullptr) LocalFree(text);
  // Used when there is no system text or the conversion yields nothing; the code is shown in
  // decimal.
  if (out.empty()) out = "lookup error " + std::to_string(code);
  return out;
}

}  // namespace

core::Result<std::vector<HostAddress>> ResolveHost(const std::string& host) {
  // Winsock must be running before GetAddrInfoW; a start failure is reported with WSASYSNOTREADY's
  // text.
  if (!detail::StartWinsock()) return core::Fail(socketErrorText(WSASYSNOTREADY));
  // A name with a NUL in it names nothing (getaddrinfo would read up to it).
  if (host.find('\0') != std::string::npos) return core::Fail(ErrHostNotFound);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* raw = nullptr;
  const std::wstring name = widen(host);
  int rc = GetAddrInfoW(name.c_str(), nullptr, &hints, &raw);
  // Host not found and no data both become ErrHostNotFound; other codes carry the system's
  // message.
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return core::Fail(ErrHostNotFound);
  if (rc != 0) return core::Fail(socketErrorText(rc));
  // Owned here so FreeAddrInfoW runs on every later return.
  std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> list(raw, &FreeAddrInfoW);
  std::vector<HostAddress> out;
  // IPv4 results are stored IPv4-mapped, IPv6 copied whole, other families skipped, and repeats
  // dropped, keeping the resolver's order.
  for (const ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    HostAddress ip{};
    if (ai->ai_family == AF_INET) {
      ip[10] = 0xff;
      ip[11] = 0xff;
      std::memcpy(ip.data() + 12, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  // Nothing left after skipping families also counts as not found.
  if (out.empty()) return core::Fail(ErrHostNotFound);
  return out;
}

}  // namespace velmor::platform
