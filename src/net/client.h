// The HTTP client every outgoing request of the program goes through, on
// libcurl's multi interface.
//
//   net::ClientOptions opts;
//   opts.timeout = std::chrono::seconds(25);
//   opts.max_body_bytes = 32 << 10;
//   net::Client client(opts);
//   net::Request req;
//   req.method = "POST";
//   req.url = base + "/api/v1/app/auth";
//   req.headers.Add("Content-Type", "application/json");
//   req.body = payload;
//   auto resp = client.Do(ctx, req);
//   if (!resp) return Fail(Error::Wrap(..., resp.error()));
//   resp->status, resp->headers.Get("Content-Type"), resp->body, resp->truncated
//
// Streaming: Stream() hands the body over in pieces, on the calling thread,
// as they arrive; on_head sees the status and headers before the first piece.
//
// Cancellation: the call waits in curl_multi_poll and the Context's OnDone
// callback wakes it with curl_multi_wakeup, so cancelling the context (or its
// deadline firing) ends the request at once, in any phase.
//
// Errors read `Get "http://host/path": <reason>`: the method with only its
// first letter in upper case (Get, Post, Put, Delete, Head, Patch), then
// the address quoted (a password in it shown as ***). The error's Cause() is
// the bare reason, which keeps the sentinels testable with core::Is:
//   context canceled                                  ErrCanceled
//   context deadline exceeded                         ErrDeadlineExceeded
//   context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//                                                     ErrTimeout
//   context deadline exceeded (Client.Timeout or context cancellation while
//     reading body)                                   ErrTimeout
//   stream idle timeout after 5m0s                    ErrIdleTimeout (an ErrTimeout)
//   dial tcp 127.0.0.1:9: connect: connection refused ErrConnectionRefused
//   dial tcp 10.0.0.1:80: i/o timeout                 ErrTimeout (connect timeout)
//   dial tcp: lookup example.invalid: no such host    ErrNoSuchHost
//   proxyconnect tcp: <one of the dial reasons>       (when the proxy fails)
//   stopped after 10 redirects
//   <the vet_address or on_redirect hook's error>     (its own identity)
//   EOF, unexpected EOF, and libcurl's text for anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/headers.h"
#include "core/url.h"

namespace velmor::net {

// Sentinels. The reasons above wrap them; test with core::Is.
inline const core::Error ErrTimeout = core::Error::New("timeout");
inline const core::Error ErrIdleTimeout = core::Error::Wrap("idle timeout", ErrTimeout);
inline const core::Error ErrNoSuchHost = core::Error::New("no such host");
inline const core::Error ErrConnectionRefused = core::Error::New("connection refused");
// An on_redirect hook returns this (or an error wrapping it) to stop
// following and get the redirect response itself, body included, as the
// result, with no error.
inline const core::Error ErrUseLastResponse = core::Error::New("net/http: use last response");

// Loads libcurl and makes its process-wide set-up, once; later calls only
// tell whether that worked. Thread-safe (libcurl's own global set-up is,
// in the versions this builds against). Every request calls it first, so
// a program that never sends one never loads the library; calling it
// earlier is allowed but not needed.
bool GlobalInit();

using Headers = core::Headers;

struct Request {
  std::string method = "GET";  // upper case as sent: GET, POST, PUT, DELETE, HEAD, ...
  std::string url;             // http or https
  Headers headers;
  std::string body;  // sent when not empty, and always for POST, PUT and PATCH
  // Overrides ClientOptions::max_body_bytes for this call (Do only).
  std::optional<int64_t> max_body_bytes;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string url;         // the address that answered, after redirects
  std::string body;        // Do only
  bool truncated = false;  // Do only: the body was longer than the limit and was cut there
};

// Where a connection is about to go; handed to ClientOptions::vet_address.
struct DialTarget {
  std::string ip;  // "93.184.216.34", "2001:db8::1"; IPv4-mapped IPv6 given in IPv4 form
  uint16_t port = 0;
  std::string host;        // the host name being reached: the request's, or the proxy's
  bool via_proxy = false;  // the connection goes to the proxy of this request
};

// A redirect about to be followed; handed to ClientOptions::on_redirect.
struct RedirectInfo {
  const core::URL& next;  // where it leads, resolved against the current address
  std::string next_url;   // next written out
  std::string method;     // the method the next request will use
  int status = 0;         // the redirecting response's status
  int requests = 0;       // requests made so far in this chain (1 at the first redirect)
  const core::Context* ctx = nullptr;  // the call's context
};

struct ClientOptions {
  // Limit for the whole call: every redirect hop and reading the body.
  // Zero: none.
  std::chrono::nanoseconds timeout{0};
  // Limit for setting up each connection (TCP and TLS). Zero: libcurl's
  // default (300 s).
  std::chrono::nanoseconds connect_timeout{0};
  // The call fails when no byte arrives for this long; every arriving byte
  // (of headers or body) starts the wait again. Zero: no limit.
  std::chrono::nanoseconds idle_timeout{0};
  // Do reads at most this many body bytes and sets truncated when there
  // were more. Negative: no limit.
  int64_t max_body_bytes = -1;

  // An explicit proxy (http://, https://, socks5://, socks5h://) for every
  // request. Empty: the environment's proxy settings (see net/proxy.h),
  // unless proxy_from_environment is false.
  std::string proxy;
  bool proxy_from_environment = true;

  // Called with every address before a connection to it is made (the
  // proxy's address when a proxy is used; through a SOCKS5 or HTTP proxy
  // the destination's address is never known here). An error skips that
  // address; when every address was refused, the request fails with the
  // hook's error as its reason. A client with this hook keeps its
  // connections apart from clients without it (and from other hooked
  // clients), so a connection opened unchecked is never reused by it.
  std::function<core::Status(const DialTarget&)> vet_address;

  // Decides, before each connection is opened, where it may go. Called
  // with the host to be reached (the proxy's when the request goes through
  // one; ip is empty) and the call's context. The answer:
  //   an error     the call fails with it as the reason;
  //   nullopt      libcurl looks the host up and connects as usual;
  //   addresses    IP literals tried in this order, one connection attempt
  //                each, until one connects. libcurl never looks the name
  //                up itself, and a socket to any other address is refused.
  // When every attempt failed to connect, dial_failed (when set) turns the
  // last attempt's reason into the call's reason.
  std::function<core::Result<std::optional<std::vector<std::string>>>(const core::Context&,
                                                                      const DialTarget&)>
      dial_plan;
  std::function<core::Error(const DialTarget&, const core::Error& last)> dial_failed;

  // Decides, before a request is handed to a proxy, whether its own target
  // may be reached: the proxy opens that connection, so neither dial_plan
  // nor vet_address ever sees its address. Called with the request's host
  // and port (via_proxy false) and the call's context, on every hop that
  // goes through a proxy, before anything is sent to the proxy. The answer:
  //   an error     the call fails with it as the reason;
  //   nullopt      the request goes to the proxy as it is;
  //   addresses    IP literals the host may be reached at. A socks5://
  //                proxy, which is handed an address looked up here, gets
  //                one of these (libcurl does not look the name up again);
  //                an HTTP or socks5h:// proxy is handed the name.
  std::function<core::Result<std::optional<std::vector<std::string>>>(const core::Context&,
                                                                      const DialTarget&)>
      proxy_target_plan;

  // Redirects (301, 302, 303, 307, 308 with a Location) are followed by
  // the client itself when follow_redirects is set. A redirect is refused
  // with "stopped after N redirects" once the chain holds max_redirects
  // requests (with 10: ten requests have been made, so the tenth redirect,
  // which would make the eleventh, fails); a value below 1 means 10. Then
  // on_redirect is asked; its error ends the call (or, for
  // ErrUseLastResponse, makes the redirect the result).
  // 301, 302 and 303 turn other methods than GET and HEAD into GET without
  // a body; 307 and 308 keep method and body. Authorization and Cookie are
  // dropped when the redirect leaves the original host and its subdomains;
  // Referer, unless the request sets its own, becomes the previous address
  // without user info and fragment, and is left out when going from https
  // to http.
  bool follow_redirects = true;
  int max_redirects = 10;
  std::function<core::Status(const RedirectInfo&)> on_redirect;
};

// Stream callbacks. Returning false stops the transfer; the call then ends
// without an error.
using HeadFunc = std::function<bool(const Response& head)>;
using BodyFunc = std::function<bool(std::string_view chunk)>;

// Cheap to copy; copies share their connection pool. One client may serve
// any number of calls at once from different threads.
class Client {
 public:
  Client();
  explicit Client(ClientOptions options);

  const ClientOptions& Options() const;

  // The proxy a request to target would go through (the explicit one or
  // the environment's); nullopt for a direct connection.
  core::Result<std::optional<core::URL>> ProxyFor(const core::URL& target) const;

  // Sends req and reads the body up to the limit.
  core::Result<Response> Do(const core::Context& ctx, const Request& req) const;

  // Sends req and passes the body to on_body piece by piece; on_head, when
  // set, first sees the final response (after redirects) without body.
  // Returns that response (without body) when the transfer ends.
  core::Result<Response> Stream(const core::Context& ctx, const Request& req,
                                const BodyFunc& on_body, const HeadFunc& on_head = {}) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace velmor::net
