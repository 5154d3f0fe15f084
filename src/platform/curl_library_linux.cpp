/*
 * Gives the libcurl function table by loading the shared library on first use through LazyLibrary,
 * with Resolve looking up each listed name under its "curl_" prefix.
 */
#include "platform/curl_library.h"

#include <sys/socket.h>

#include "platform/shared_library.h"

namespace velmor::platform {

namespace {

// The soname of libcurl 7.16 and later.
constexpr const char* kCurlLibrary = "libcurl.so.4";

bool Resolve(void* library, const std::string& what, CurlLibrary& functions, std::string& error) {
#define VELMOR_CURL_LOOKUP(name) VELMOR_RESOLVE_FUNCTION("curl_", name)
  VELMOR_CURL_FUNCTIONS(VELMOR_CURL_LOOKUP)
#undef VELMOR_CURL_LOOKUP
  return true;
}

}  // namespace

const CurlLibrary* LoadCurl(std::string& error) {
  static LazyLibrary<CurlLibrary> curl(kCurlLibrary, "libcurl", Resolve);
  return curl.Get(error);
}

curl_socket_t OpenCurlSocket(int family, int socktype, int protocol) {
  // SOCK_CLOEXEC sets the flag in the same call that makes the socket, so a process started
  // between creation and a later fcntl cannot inherit it.
  int fd = ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace velmor::platform
