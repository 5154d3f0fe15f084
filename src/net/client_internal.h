// Declarations shared by the files of the outgoing client (client.cpp,
// client_hop.cpp, client_errors.cpp, curl_state.cpp); not for other modules.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "platform/curl_library.h"

namespace velmor::net::detail {

using Clock = std::chrono::steady_clock;

// ---- Process-wide libcurl state (curl_state.cpp) ----------------------------

// Set by GlobalInit once libcurl is loaded; every use comes after a
// request's call to it (or from a handle that such a request made).
extern const platform::CurlLibrary* g_curl;
// Why loading libcurl failed, when GlobalInit returned false.
extern std::string g_curl_failure;
// DNS answers and TLS sessions shared by every client without a dial plan.
extern CURLSH* g_share;

// Idle multi handles, most recently used last, so that sequential calls get
// the handle whose cache holds the connection they just used.
class MultiPool {
 public:
  MultiPool() = default;
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;
  ~MultiPool();

  CURLM* Acquire();
  void Release(CURLM* m);

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// The pool of clients without an address hook; never destroyed, so no
// thread still finishing a call at exit meets a dead pool.
MultiPool& SharedPool();

class MultiLease {
 public:
  explicit MultiLease(MultiPool& pool) : pool_(pool), multi_(pool.Acquire()) {}
  ~MultiLease() {
    if (multi_ != nullptr) pool_.Release(multi_);
  }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return multi_; }

 private:
  MultiPool& pool_;
  CURLM* multi_;
};

struct EasyDeleter {
  void operator()(CURL* e) const { g_curl->easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { g_curl->slist_free_all(l); }
};

// ---- One hop (client_hop.cpp) ------------------------------------------------

// What a hop learned; filled by libcurl's callbacks on the calling thread.
struct Hop {
  // Set up by the caller.
  const ClientOptions* opts = nullptr;
  const core::URL* url = nullptr;
  const core::Context* ctx = nullptr;
  std::string method;
  bool via_proxy = false;
  std::string proxy_host;
  // Through a proxy: the reason the proxy could not be reached, without
  // kProxyConnectPrefix (the returned error has it).
  std::optional<core::Error> proxy_dial_reason;
  bool streaming = false;
  const BodyFunc* on_body = nullptr;
  const HeadFunc* on_head = nullptr;
  int64_t limit = -1;
  int requests = 0;  // requests made in the chain, this one included
  bool gzip_requested = false;

  // The response.
  int status = 0;
  Headers headers;
  bool head_done = false;
  enum class Mode { kUndecided, kFinal, kRedirect } mode = Mode::kUndecided;
  std::string body;
  bool truncated = false;
  bool stopped_by_caller = false;
  size_t discarded = 0;
  bool discard_abort = false;

  // Redirect decided in the header callback.
  std::optional<core::URL> next;
  std::string next_method;
  bool next_keeps_body = false;
  std::optional<core::Error> redirect_error;

  // Dialing.
  const std::vector<std::string>* planned = nullptr;  // the only addresses allowed, when set
  std::string last_addr;  // "ip:port" / "[ip]:port" of the last connect attempt
  int vet_refused = 0;
  int vet_allowed = 0;
  std::optional<core::Error> vet_error;

  Clock::time_point last_data;
  std::exception_ptr exception;

  Response Head() const {
    Response r;
    r.status = status;
    r.headers = headers;
    r.url = url->String();
    return r;
  }
};

// libcurl's callbacks; their user data is the Hop.
size_t HeaderCallback(char* data, size_t size, size_t n, void* user);
size_t WriteCallback(char* data, size_t size, size_t n, void* user);
curl_socket_t OpenSocketCallback(void* user, curlsocktype purpose, curl_sockaddr* addr);

// ---- Error texts (client_errors.cpp) -----------------------------------------

// The method as error texts write it: first letter upper case, the rest
// lower case ("POST" -> "Post"); "Get" for an empty method.
std::string GoOp(std::string_view method);
// The address as error texts show it: a password becomes ***.
std::string DisplayURL(const core::URL& u);
// The error of a call: `Op "URL": reason` (`Post "http://h/x": EOF`),
// keeping reason as the cause.
core::Error URLError(std::string_view op, std::string_view url, const core::Error& reason);
// What a failure through a proxy is named by when the proxy itself could
// not be reached: "proxyconnect tcp: " in front of the dial reason.
inline constexpr std::string_view kProxyConnectPrefix = "proxyconnect tcp: ";

// The reason for a transfer that libcurl ended with an error. dialing: the
// connection was never made (through a proxy, the reason is the proxy's and
// is named with kProxyConnectPrefix by the caller).
struct CurlFailure {
  core::Error reason;
  bool dialing = false;
};
CurlFailure CurlReason(CURLcode code, const Hop& hop, CURL* easy, const char* errbuf);

}  // namespace velmor::net::detail
