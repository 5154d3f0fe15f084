// libcurl, loaded when the first outgoing request needs it.
//
// Its dependency tree (TLS, HTTP/2, IDN, Kerberos, LDAP and more, about
// thirty libraries) costs a start-up most of its time and an idle program
// a good part of its memory, yet `-h` and a headless program waiting for
// its page never make a request. Only the header is used at build time;
// every call goes through this table.
#pragma once

#include <curl/curl.h>

#include <string>

namespace velmor::platform {

#define VELMOR_CURL_FUNCTIONS(X)                                                             \
  X(easy_cleanup)                                                                            \
  X(easy_getinfo)                                                                            \
  X(easy_init)                                                                               \
  X(easy_setopt)                                                                             \
  X(easy_strerror)                                                                           \
  X(global_init)                                                                             \
  X(multi_add_handle)                                                                        \
  X(multi_cleanup)                                                                           \
  X(multi_info_read)                                                                         \
  X(multi_init)                                                                              \
  X(multi_perform)                                                                           \
  X(multi_poll)                                                                              \
  X(multi_remove_handle)                                                                     \
  X(multi_setopt)                                                                            \
  X(multi_strerror)                                                                          \
  X(multi_wakeup)                                                                            \
  X(share_init)                                                                              \
  X(share_setopt)                                                                            \
  X(slist_append)                                                                            \
  X(slist_free_all)

// The functions, named without their "curl_" prefix.
struct CurlLibrary {
#define VELMOR_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VELMOR_CURL_FUNCTIONS(VELMOR_CURL_MEMBER)
#undef VELMOR_CURL_MEMBER
};

// Loads the library once (thread-safe); null with the reason in `error`
// when it or one of its functions is missing. curl_global_init is left to
// the caller.
const CurlLibrary* LoadCurl(std::string& error);

// A socket for libcurl's open-socket callback, made close-on-exec so the
// commands the program starts never inherit it; CURL_SOCKET_BAD when the
// system refuses one.
curl_socket_t OpenCurlSocket(int family, int socktype, int protocol);

}  // namespace velmor::platform
