// Choosing the proxy of an outgoing request: an explicit proxy address, or
// the proxy variables of the environment, read by the rules below.
//
// Environment rules (ProxyEnvironment):
// - HTTP_PROXY serves http:// requests, HTTPS_PROXY https:// requests; each
//   name is looked up in upper case first, then in lower case, and the first
//   non-empty value wins.
// - A value without a usable scheme ("proxy:3128", "10.0.0.1:8080") is read
//   as "http://" + value; the schemes http, https, socks5 and socks5h are
//   taken as written.
// - Requests to "localhost" and to loopback addresses never use a proxy.
// - NO_PROXY (or no_proxy) is a comma-separated list, entries trimmed and
//   compared in lower case:
//     "*"                  no request uses a proxy;
//     "10.0.0.0/8"         literal IP hosts inside the range;
//     "10.1.2.3", "[::1]:8080"   that literal IP host (on that port only);
//     "example.com"        example.com and every name under it;
//     ".example.com", "*.example.com"   names under example.com only;
//     "example.com:8080"   as above, on that port only (the request's port
//                          is its default, 80 or 443, when not written).
// - When REQUEST_METHOD is set (the process runs as a CGI program),
//   HTTP_PROXY is not trusted: an http:// request that would use it fails.
//
// An explicit proxy (ParseProxyURL) applies to every request, loopback and
// NO_PROXY entries included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"

namespace velmor::net {

// Checks an explicit proxy address. Errors:
//   invalid proxy URL: <parse error>
//   unsupported proxy scheme "ftp" (supported: http, https, socks5, socks5h)
//   invalid proxy URL: missing host
core::Result<core::URL> ParseProxyURL(std::string_view raw);

struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  bool cgi = false;         // REQUEST_METHOD is set

  // The process's current environment.
  static ProxyEnvironment FromEnvironment();

  // The proxy for a request to target; nullopt means a direct connection.
  // A proxy value that cannot be read fails with
  //   invalid proxy address "<value>": <reason>
  core::Result<std::optional<core::URL>> ProxyFor(const core::URL& target) const;
};

// The proxy rule of one client: an explicit proxy for every request, the
// environment's rules, or no proxy at all.
class ProxySelector {
 public:
  ProxySelector() = default;  // direct connections only
  // raw as checked by ParseProxyURL; when it is refused, every request
  // fails with that error.
  static ProxySelector Explicit(std::string_view raw);
  static ProxySelector Environment(ProxyEnvironment env);

  // The proxy for a request to target; nullopt means a direct connection.
  core::Result<std::optional<core::URL>> For(const core::URL& target) const;

 private:
  std::optional<core::URL> explicit_;
  std::optional<core::Error> error_;
  std::optional<ProxyEnvironment> env_;
};

}  // namespace velmor::net
