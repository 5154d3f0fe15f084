// The HTTP clients of the web tools.
//
// CreateHTTPClient: a plain outbound client with an optional explicit proxy
// (the search adapters). CreateSafeHTTPClient: the same client guarded
// against requests into the person's own machine or network (web_fetch,
// whose addresses the model chooses):
//   - the dialer looks each host name up itself, drops every address that
//     is restricted and not whitelisted, and connects to the remaining
//     addresses by address, one after another, so the connection goes to
//     exactly the address that was checked (libcurl never looks the name up
//     again);
//   - every redirect target is checked by name before it is followed;
//   - the request's own proxy may be reached although it is local, when the
//     request carries its first-hop mark (AllowConfiguredProxyFirstHop);
//   - through a proxy, the destination's name is looked up here before the
//     proxy hears of it, and the request is refused when any of its
//     addresses is restricted and not whitelisted (the proxy may pick any of
//     them); a socks5:// proxy is handed a checked address, an HTTP or
//     socks5h:// proxy the name.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/client.h"
#include "net/guard.h"

namespace velmor::net {

// Looks a host name up: its addresses as IP literals, in the resolver's
// order. Tests replace it to make names resolve wherever they need.
using Resolver =
    std::function<core::Result<std::vector<std::string>>(const core::Context&, const std::string&)>;

// The system resolver (getaddrinfo). "lookup NAME: no such host" (wrapping
// ErrNoSuchHost) when the name has no address.
core::Result<std::vector<std::string>> SystemResolve(const core::Context& ctx,
                                                     const std::string& host);

// Transport limits shared by both factories.
inline constexpr std::chrono::seconds kDialTimeout{15};  // TCP connect, then TLS handshake
inline constexpr int kMaxIdleConnections = 10;

// Errors:
//   invalid proxy URL: <parse error>
//   unsupported proxy scheme "ftp" (supported: http, https, socks5, socks5h)
//   invalid proxy URL: missing host
// An empty proxy_url means the environment's HTTP_PROXY/HTTPS_PROXY/NO_PROXY
// (either letter case).
core::Result<Client> CreateHTTPClient(const std::string& proxy_url,
                                      std::chrono::nanoseconds timeout);

struct SafeHTTPClientOptions {
  std::string ProxyURL;                       // empty: the environment's proxies
  std::chrono::nanoseconds Timeout{0};        // the whole request, redirects and body included
  std::vector<std::string> PrivateHostWhitelist;  // addresses or ranges exempt from the block
  AllowPrivateHostsFunc AllowPrivateHosts;    // true at a check: that check lets all through
  int MaxRedirects = 0;                       // requests in one chain; 0 or less means 10
  Resolver resolver;                          // empty: SystemResolve
};

core::Result<Client> CreateSafeHTTPClient(SafeHTTPClientOptions options);

// The guarded dialer's decision for one connection (the dial_plan of the
// client; see ClientOptions). Errors:
//   empty target host
//   blocked private or local target: HOST
//   failed to resolve HOST: <resolver error>
//   all resolved addresses for HOST are private, restricted, or not whitelisted
// and, when every allowed address failed to connect,
//   failed connecting to public addresses for HOST: <last error>
struct SafeDialer {
  WhitelistPtr whitelist;
  AllowPrivateHostsFunc allow;
  Resolver resolver;

  core::Result<std::optional<std::vector<std::string>>> Plan(const core::Context& ctx,
                                                             const DialTarget& target) const;
  core::Error Failed(const DialTarget& target, const core::Error& last) const;

  // The decision for the target of a request that goes through a proxy
  // (the proxy_target_plan of the client). Every address counts, since the
  // proxy may connect to any of them; the request's own first-hop mark does
  // not apply. Errors as Plan's, and for a name with a restricted address
  // among public ones
  //   blocked private or local target: HOST
  core::Result<std::optional<std::vector<std::string>>> PlanProxyTarget(
      const core::Context& ctx, const DialTarget& target) const;
};

SafeDialer NewSafeDialContext(WhitelistPtr whitelist, AllowPrivateHostsFunc allow,
                              Resolver resolver);

}  // namespace velmor::net
