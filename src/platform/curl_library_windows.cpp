// Windows: libcurl is linked into the program (statically, with OpenSSL),
// so the table holds the linked functions; there is nothing to load.
#include "platform/curl_library.h"

#include <winsock2.h>

namespace velmor::platform {

const CurlLibrary* LoadCurl(std::string& error) {
  static const CurlLibrary curl = [] {
    CurlLibrary functions;
#define VELMOR_CURL_LINKED(name) functions.name = &::curl_##name;
    VELMOR_CURL_FUNCTIONS(VELMOR_CURL_LINKED)
#undef VELMOR_CURL_LINKED
    return functions;
  }();
  (void)error;  // nothing can be missing
  return &curl;
}

curl_socket_t OpenCurlSocket(int family, int socktype, int protocol) {
  // Not inherited: the commands the program starts never hold it.
  SOCKET s = WSASocketW(family, socktype, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? CURL_SOCKET_BAD : s;
}

}  // namespace velmor::platform
