/*
 * Builds the outgoing HTTP clients: CreateHTTPClient checks an explicit proxy and sets the
 * timeouts, and CreateSafeHTTPClient starts from those same options and adds a shared SafeDialer.
 * The dialer's Plan, PlanProxyTarget and Failed become the client's dial_plan, proxy_target_plan
 * and dial_failed hooks, and a redirect hook checks each new target. Both plans go through
 * VetHost: a literal address is kept or refused, and a name is resolved and its restricted answers
 * are filtered out. A plan carries no address list when the check is skipped, and otherwise the
 * vetted addresses.
 */
#include "net/safe_client.h"

#include <algorithm>

#include "net/proxy.h"
#include "platform/resolver.h"

namespace velmor::net {

using core::Error;
using core::Fail;
using core::Result;

Result<std::vector<std::string>> SystemResolve(const core::Context& ctx, const std::string& host) {
  // ResolveHost takes no context, so a cancelled or expired context is only noticed here, before
  // the lookup starts.
  if (auto err = ctx.Err()) return Fail(*err);
  auto found = platform::ResolveHost(host);
  if (!found) {
    // Only a not-found result is wrapped with ErrNoSuchHost, so callers can test it with core::Is;
    // any other failure keeps just its message.
    if (core::Is(found.error(), platform::ErrHostNotFound)) {
      return Fail(Error::Wrap("lookup " + host + ": no such host", ErrNoSuchHost));
    }
    return Fail("lookup " + host + ": " + found.error().Message());
  }
  std::vector<std::string> out;
  out.reserve(found->size());
  for (const platform::HostAddress& ip : *found) out.push_back(FormatIP(ip));
  return out;
}

Result<Client> CreateHTTPClient(const std::string& proxy_url, std::chrono::nanoseconds timeout) {
  ClientOptions o;
  if (!proxy_url.empty()) {
    auto parsed = ParseProxyURL(proxy_url);
    if (!parsed) return Fail(parsed.error());
    // The parse only validates; the raw string is what the client stores.
    o.proxy = proxy_url;
  }
  o.proxy_from_environment = true;
  o.timeout = timeout;
  o.connect_timeout = kDialTimeout;
  return Client(std::move(o));
}

namespace {

// The addresses a dialer may use for host: a literal as it is, a name's
// answers without the restricted ones; blocked counts those left out.
struct Vetted {
  std::vector<std::string> allowed;
  size_t blocked = 0;
};

Result<Vetted> VetHost(const SafeDialer& dialer, const core::Context& ctx, const std::string& host) {
  if (host.empty()) return Fail("empty target host");
  if (auto ip = ParseHostIP(host)) {
    // A literal host is refused outright, while a name's restricted answers below are only
    // counted.
    if (shouldBlockPrivateIP(ip, dialer.whitelist.get())) {
      return Fail("blocked private or local target: " + host);
    }
    return Vetted{{FormatIP(*ip)}, 0};
  }
  auto addrs = dialer.resolver ? dialer.resolver(ctx, host) : SystemResolve(ctx, host);
  if (!addrs) return Fail(Error::Prefix("failed to resolve " + host + ": ", addrs.error()));
  Vetted vetted;
  for (const std::string& text : *addrs) {
    std::optional<IP> ip = ParseIP(text);
    if (shouldBlockPrivateIP(ip, dialer.whitelist.get())) {
      ++vetted.blocked;
      continue;
    }
    std::string canonical = FormatIP(*ip);
    // Two answers that format to the same literal are kept once, in the resolver's order.
    if (std::find(vetted.allowed.begin(), vetted.allowed.end(), canonical) ==
        vetted.allowed.end()) {
      vetted.allowed.push_back(std::move(canonical));
    }
  }
  // A mix of public and restricted answers passes here with blocked above zero; each caller
  // decides what that means.
  if (vetted.allowed.empty()) {
    return Fail("all resolved addresses for " + host +
                " are private, restricted, or not whitelisted");
  }
  return vetted;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> SafeDialer::Plan(const core::Context& ctx,
                                                                 const DialTarget& target) const {
  using Plan = std::optional<std::vector<std::string>>;
  // The allow hook is asked at every plan, so its answer may change between connections.
  if (allow && allow()) return Plan();
  // The first-hop mark is honoured only for direct dials, which lets a request reach its own
  // configured proxy even when that proxy is local.
  if (!target.host.empty() && isAllowedFirstHopHost(ctx, target.host)) return Plan();
  auto vetted = VetHost(*this, ctx, target.host);
  if (!vetted) return Fail(vetted.error());
  return Plan(std::move(vetted->allowed));
}

Result<std::optional<std::vector<std::string>>> SafeDialer::PlanProxyTarget(
    const core::Context& ctx, const DialTarget& target) const {
  using Plan = std::optional<std::vector<std::string>>;
  if (allow && allow()) return Plan();
  auto vetted = VetHost(*this, ctx, target.host);
  if (!vetted) return Fail(vetted.error());
  // A direct dial just skips restricted answers, but a proxy may connect to any of them. A name
  // with one public and one restricted answer is therefore dialled at the public one by Plan, and
  // refused here.
  if (vetted->blocked > 0) return Fail("blocked private or local target: " + target.host);
  return Plan(std::move(vetted->allowed));
}

Error SafeDialer::Failed(const DialTarget& target, const Error& last) const {
  return Error::Prefix("failed connecting to public addresses for " + target.host + ": ", last);
}

SafeDialer NewSafeDialContext(WhitelistPtr whitelist, AllowPrivateHostsFunc allow,
                              Resolver resolver) {
  return SafeDialer{std::move(whitelist), std::move(allow), std::move(resolver)};
}

Result<Client> CreateSafeHTTPClient(SafeHTTPClientOptions options) {
  auto base = CreateHTTPClient(options.ProxyURL, options.Timeout);
  if (!base) return Fail(base.error());
  auto whitelist = NewPrivateHostWhitelist(options.PrivateHostWhitelist);
  if (!whitelist) return Fail(whitelist.error());

  ClientOptions o = base->Options();
  // One dialer is shared by all the hooks, so they use the same whitelist, allow hook and
  // resolver.
  auto dialer = std::make_shared<const SafeDialer>(
      NewSafeDialContext(*whitelist, options.AllowPrivateHosts, std::move(options.resolver)));
  o.dial_plan = [dialer](const core::Context& ctx, const DialTarget& target) {
    return dialer->Plan(ctx, target);
  };
  o.dial_failed = [dialer](const DialTarget& target, const Error& last) {
    return dialer->Failed(target, last);
  };
  o.proxy_target_plan = [dialer](const core::Context& ctx, const DialTarget& target) {
    return dialer->PlanProxyTarget(ctx, target);
  };
  o.follow_redirects = true;
  // For example, -1 or 0 gives 10.
  o.max_redirects = options.MaxRedirects <= 0 ? 10 : options.MaxRedirects;
  // The redirect policy: the limit is the client's own; then the target's
  // name, then the redirected request's proxy mark.
  auto proxies = std::make_shared<const ProxySelector>(
      options.ProxyURL.empty() ? ProxySelector::Environment(ProxyEnvironment::FromEnvironment())
                               : ProxySelector::Explicit(options.ProxyURL));
  o.on_redirect = [dialer, proxies](const RedirectInfo& info) -> core::Status {
    // Only the name is checked here; its addresses are vetted when the redirected request dials.
    if (IsObviousPrivateHost(info.next.host, dialer->whitelist.get(), dialer->allow)) {
      return Fail("redirect target is private or local network host");
    }
    // The selector is built once at creation, so environment changes made later are not seen. A
    // failed proxy lookup only leaves the mark unset.
    if (info.ctx != nullptr) {
      auto proxy = proxies->For(info.next);
      if (proxy) (void)AllowConfiguredProxyFirstHop(*info.ctx, *proxy);
    }
    return {};
  };
  return Client(std::move(o));
}

}  // namespace velmor::net
