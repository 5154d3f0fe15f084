// The address guard of the web tools' HTTP clients: which addresses count
// as the person's own machine or network, the exceptions a caller may
// allow, and the marker that lets one request reach its own proxy.
//
//   auto wl = NewPrivateHostWhitelist({"10.0.0.5", "192.168.0.0/16"});
//   if (IsObviousPrivateHost(url.host, wl->get(), nullptr)) refuse();
//   ctx = AllowConfiguredProxyFirstHop(ctx, url, client);  // before Do
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/url.h"
#include "net/ip.h"

namespace velmor::net {

class Client;

// True (restricted) for no address at all, loopback, link-local, multicast,
// unspecified, the private and shared IPv4 ranges (0/8, 10/8, 127/8,
// 172.16/12, 192.168/16, 169.254/16, 100.64/10, 198.18/15), unique-local
// IPv6 (fc00::/7), and for IPv6 addresses that carry a restricted IPv4
// address: IPv4-compatible (::a.b.c.d), IPv4-translated (::ffff:0:a.b.c.d),
// NAT64 (64:ff9b::/96), 6to4, Teredo and ISATAP. Everything else is public.
bool IsPrivateOrRestrictedIP(const std::optional<IP>& ip);

// Addresses exempt from the block: exact addresses and ranges. Built once,
// read-only afterwards.
class PrivateHostWhitelist {
 public:
  // False for no address. IPv4-mapped IPv6 counts as its IPv4 address.
  bool Contains(const std::optional<IP>& ip) const;

  const std::set<std::string>& exact() const { return exact_; }
  const std::vector<Cidr>& cidrs() const { return cidrs_; }

 private:
  friend core::Result<std::shared_ptr<const PrivateHostWhitelist>> NewPrivateHostWhitelist(
      const std::vector<std::string>& entries);
  std::set<std::string> exact_;  // canonical text (IPv4 dotted, IPv6 shortest)
  std::vector<Cidr> cidrs_;      // tried in order
};

using WhitelistPtr = std::shared_ptr<const PrivateHostWhitelist>;

// Entries are trimmed; empty ones are skipped; an address goes into the
// exact set, a range into the ranges, anything else fails with
// `invalid entry "x": expected IP or CIDR`. No entry at all: null.
core::Result<WhitelistPtr> NewPrivateHostWhitelist(const std::vector<std::string>& entries);

// Contains of a whitelist that may be absent.
bool Contains(const PrivateHostWhitelist* whitelist, const std::optional<IP>& ip);

// Restricted and not whitelisted.
bool shouldBlockPrivateIP(const std::optional<IP>& ip, const PrivateHostWhitelist* whitelist);

// When present and answering true at the moment of a check, the check
// lets everything through.
using AllowPrivateHostsFunc = std::function<bool()>;

// The check of a host name before anything is sent: true for an empty
// name, "localhost" and names under ".localhost", and for an address that
// shouldBlockPrivateIP refuses. Addresses are read in every numeric form a
// resolver would connect to without a look-up: "127.0.0.1", "::1", and
// "2130706433", "127.1", "0x7f.0.0.1". Other names are false (they are
// checked after resolution).
bool IsObviousPrivateHost(std::string_view host, const PrivateHostWhitelist* whitelist,
                          const AllowPrivateHostsFunc& allow);

// Trimmed, lower case, one trailing "." dropped.
std::string normalizeAllowedFirstHopHost(std::string_view host);

// Marks the request's context with the host of the proxy the client would
// use for url, so that the dialer may connect to that proxy (and only to
// it) although it is a local address. Returns the context to send the
// request with; without a proxy, or on a proxy error, ctx as it was. A
// context that already carries the mark has it replaced in place, which is
// how a redirect re-marks its request.
core::Context AllowConfiguredProxyFirstHop(const core::Context& ctx, const core::URL& url,
                                           const Client& client);
// The same with the proxy already chosen (nullopt: no proxy).
core::Context AllowConfiguredProxyFirstHop(const core::Context& ctx,
                                           const std::optional<core::URL>& proxy);

// The context carries a mark equal to the normalized host.
bool isAllowedFirstHopHost(const core::Context& ctx, std::string_view host);

}  // namespace velmor::net
