/*
 * Decides which addresses a request may not reach, and carries the one exception a request may
 * have for its own proxy. IsPrivateOrRestrictedIP classifies a 16-byte address and unwraps IPv6
 * forms that carry an IPv4 address. The whitelist and shouldBlockPrivateIP exempt chosen
 * addresses, and IsObviousPrivateHost applies all of this to a host name before any lookup. The
 * first-hop mark is a shared, mutex-guarded host stored in the context:
 * AllowConfiguredProxyFirstHop writes it and isAllowedFirstHopHost reads it, both comparing names
 * normalized the same way.
 */
#include "net/guard.h"

#include <mutex>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/client.h"

namespace velmor::net {

namespace {

// Copies four bytes starting at offset into the IPv4-mapped form (::ffff:a.b.c.d), flipping every
// bit when invert is set; for example, bytes 0x80 0xff 0xfe 0xfd inverted give 127.0.1.2.
IP V4At(const IP& ip, size_t offset, bool invert) {
  IP v4{};
  v4[10] = 0xff;
  v4[11] = 0xff;
  for (size_t i = 0; i < 4; ++i) {
    unsigned char b = ip[offset + i];
    v4[12 + i] = invert ? static_cast<unsigned char>(b ^ 0xff) : b;
  }
  return v4;
}

bool IsUnspecified(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
  for (unsigned char b : ip) {
    if (b != 0) return false;
  }
  return true;
}

// The IPv4 address an IPv6 address carries in its last four bytes by one
// of the plain embeddings: IPv4-compatible (::a.b.c.d), IPv4-translated
// (::ffff:0:a.b.c.d) and the NAT64 well-known prefix (64:ff9b::/96). A
// host that routes them reaches that IPv4 address, so they are judged by it.
std::optional<IP> EmbeddedV4(const IP& ip) {
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (ip[i] != 0) return false;
    }
    return true;
  };
  // compatible also matches :: and ::1; IsPrivateOrRestrictedIP rules those out before it calls
  // here.
  bool compatible = zero(0, 12);
  bool translated = zero(0, 8) && ip[8] == 0xff && ip[9] == 0xff && ip[10] == 0 && ip[11] == 0;
  // 64:ff9b::/96 is bytes 0x00 0x64 0xff 0x9b followed by eight zero bytes.
  bool nat64 = ip[0] == 0x00 && ip[1] == 0x64 && ip[2] == 0xff && ip[3] == 0x9b && zero(4, 12);
  if (!compatible && !translated && !nat64) return std::nullopt;
  return V4At(ip, 12, false);
}

// The mutable mark of one request; a redirect replaces its host.
struct FirstHopMark {
  // The mark is shared by every copy of a context; the mutex orders the replacement in
  // AllowConfiguredProxyFirstHop against the reads in isAllowedFirstHopHost.
  mutable std::mutex mu;
  std::string host;
};

inline constexpr core::ContextKey kAllowedFirstHopHostKey{"allowedFirstHopHost"};

std::shared_ptr<FirstHopMark> MarkOf(const core::Context& ctx) {
  // Null when the context carries no mark under the key.
  auto mark = ctx.ValueAs<std::shared_ptr<FirstHopMark>>(kAllowedFirstHopHostKey);
  return mark ? *mark : nullptr;
}

}  // namespace

bool IsPrivateOrRestrictedIP(const std::optional<IP>& maybe) {
  // No address counts as restricted, so a host that failed to parse is refused rather than let
  // through.
  if (!maybe) return true;
  const IP& ip = *maybe;
  if (IsLoopback(ip) || IsUnspecified(ip)) return true;
  if (IsV4(ip)) {
    unsigned char a = ip[12], b = ip[13];
    if (a >= 224 && a <= 239) return true;  // multicast, link-local multicast included
    if (a == 0 || a == 10 || a == 127) return true;
    if (a == 172 && b >= 16 && b <= 31) return true;
    if (a == 192 && b == 168) return true;
    if (a == 169 && b == 254) return true;
    if (a == 100 && b >= 64 && b <= 127) return true;
    if (a == 198 && (b == 18 || b == 19)) return true;
    return false;
  }
  // An embedded IPv4 address is judged by the IPv4 rules alone; the IPv6 rules below are not tried
  // for it.
  if (auto v4 = EmbeddedV4(ip)) return IsPrivateOrRestrictedIP(v4);
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (ip[0] == 0xff) return true;                            // multicast
  if ((ip[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
  // 6to4 (2002::/16) carries the IPv4 address in bytes 2 to 5, so 2002:0a00:0001:: carries
  // 10.0.0.1.
  if (ip[0] == 0x20 && ip[1] == 0x02) {                      // 6to4
    return IsPrivateOrRestrictedIP(V4At(ip, 2, false));
  }
  // Teredo (2001:0::/32) keeps the client's IPv4 address with every bit inverted in the last four
  // bytes.
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0 && ip[3] == 0) {  // Teredo
    return IsPrivateOrRestrictedIP(V4At(ip, 12, true));
  }
  // An ISATAP interface identifier is 0000:5efe or 0200:5efe followed by the IPv4 address,
  // whatever the /64 prefix in front of it.
  if ((ip[8] == 0x00 || ip[8] == 0x02) && ip[9] == 0x00 && ip[10] == 0x5e && ip[11] == 0xfe) {
    return IsPrivateOrRestrictedIP(V4At(ip, 12, false));  // ISATAP
  }
  return false;
}

bool PrivateHostWhitelist::Contains(const std::optional<IP>& ip) const {
  if (!ip) return false;
  // Exact entries are compared as canonical text, so every spelling that FormatIP folds to the
  // same string matches; ranges are tried after that, in insertion order.
  if (exact_.contains(FormatIP(*ip))) return true;
  for (const Cidr& c : cidrs_) {
    if (c.Contains(*ip)) return true;
  }
  return false;
}

core::Result<WhitelistPtr> NewPrivateHostWhitelist(const std::vector<std::string>& entries) {
  auto wl = std::make_shared<PrivateHostWhitelist>();
  for (const std::string& raw : entries) {
    std::string_view entry = core::TrimSpace(raw);
    if (entry.empty()) continue;
    // ParseIP is tried first, so only an entry it rejects, such as one with a slash, reaches the
    // range parser; the first bad entry fails the whole list.
    if (auto ip = ParseIP(entry)) {
      wl->exact_.insert(FormatIP(*ip));
      continue;
    }
    if (auto cidr = ParseCidr(entry)) {
      wl->cidrs_.push_back(*cidr);
      continue;
    }
    return core::Fail("invalid entry " + core::Quote(entry) + ": expected IP or CIDR");
  }
  // A list of blank entries succeeds with a null pointer, which Contains and shouldBlockPrivateIP
  // treat as no exemptions.
  if (wl->exact_.empty() && wl->cidrs_.empty()) return WhitelistPtr();
  return WhitelistPtr(std::move(wl));
}

bool Contains(const PrivateHostWhitelist* whitelist, const std::optional<IP>& ip) {
  return whitelist != nullptr && whitelist->Contains(ip);
}

bool shouldBlockPrivateIP(const std::optional<IP>& ip, const PrivateHostWhitelist* whitelist) {
  // The whitelist is only consulted for restricted addresses; public ones pass without it.
  return IsPrivateOrRestrictedIP(ip) && !Contains(whitelist, ip);
}

std::string normalizeAllowedFirstHopHost(std::string_view host) {
  // Example: " Proxy.Local. " becomes "proxy.local"; only one trailing dot is removed.
  std::string h = core::AsciiLower(core::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool IsObviousPrivateHost(std::string_view host, const PrivateHostWhitelist* whitelist,
                          const AllowPrivateHostsFunc& allow) {
  // The callback is asked on every call, so a change in its answer takes effect at the next check.
  if (allow && allow()) return false;
  std::string h = normalizeAllowedFirstHopHost(host);
  if (h.empty() || h == "localhost" || h.ends_with(".localhost")) return true;
  if (auto ip = ParseHostIP(h)) return shouldBlockPrivateIP(ip, whitelist);
  return false;
}

core::Context AllowConfiguredProxyFirstHop(const core::Context& ctx,
                                           const std::optional<core::URL>& proxy) {
  if (!proxy) return ctx;
  std::string host = normalizeAllowedFirstHopHost(proxy->host);
  // An empty proxy host leaves ctx unchanged, together with any mark it already carries.
  if (host.empty()) return ctx;
  // Replacing in place returns the same context, so every copy that shares the mark now allows the
  // new host instead of the old one.
  if (auto mark = MarkOf(ctx)) {
    std::lock_guard lock(mark->mu);
    mark->host = std::move(host);
    return ctx;
  }
  auto mark = std::make_shared<FirstHopMark>();
  mark->host = std::move(host);
  return core::WithValue(ctx, kAllowedFirstHopHostKey, std::move(mark));
}

core::Context AllowConfiguredProxyFirstHop(const core::Context& ctx, const core::URL& url,
                                           const Client& client) {
  auto proxy = client.ProxyFor(url);
  // When ProxyFor yields nothing, ctx is returned unchanged; otherwise its value is passed to the
  // overload above.
  if (!proxy) return ctx;
  return AllowConfiguredProxyFirstHop(ctx, *proxy);
}

bool isAllowedFirstHopHost(const core::Context& ctx, std::string_view host) {
  auto mark = MarkOf(ctx);
  if (!mark) return false;
  std::lock_guard lock(mark->mu);
  // An empty mark never matches, so an empty host cannot pass; both sides are normalized, so
  // "Proxy.Local." matches a mark of "proxy.local".
  return !mark->host.empty() && mark->host == normalizeAllowedFirstHopHost(host);
}

}  // namespace velmor::net
