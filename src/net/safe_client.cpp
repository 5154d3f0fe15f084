#include "net/safe_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "net/proxy.h"

namespace velmor::net {

using core::Error;
using core::Fail;
using core::Result;

Result<std::vector<std::string>> SystemResolve(const core::Context& ctx, const std::string& host) {
  if (auto err = ctx.Err()) return Fail(*err);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return Fail(Error::Wrap("lookup " + host + ": no such host", ErrNoSuchHost));
    }
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IP ip{};
    if (ai->ai_family == AF_INET) {
      ip[10] = 0xff;
      ip[11] = 0xff;
      std::memcpy(ip.data() + 12, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    std::string text = FormatIP(ip);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Fail(Error::Wrap("lookup " + host + ": no such host", ErrNoSuchHost));
  return out;
}

Result<Client> CreateHTTPClient(const std::string& proxyURL, std::chrono::nanoseconds timeout) {
  ClientOptions o;
  if (!proxyURL.empty()) {
    auto parsed = ParseProxyURL(proxyURL);
    if (!parsed) return Fail(parsed.error());
    o.proxy = proxyURL;
  }
  o.proxy_from_environment = true;
  o.timeout = timeout;
  o.connect_timeout = kDialTimeout;
  return Client(std::move(o));
}

Result<std::optional<std::vector<std::string>>> SafeDialer::Plan(const core::Context& ctx,
                                                                 const DialTarget& target) const {
  using Plan = std::optional<std::vector<std::string>>;
  if (allow && allow()) return Plan();
  const std::string& host = target.host;
  if (host.empty()) return Fail("empty target host");
  if (isAllowedFirstHopHost(ctx, host)) return Plan();
  if (auto ip = ParseHostIP(host)) {
    if (shouldBlockPrivateIP(ip, whitelist.get())) {
      return Fail("blocked private or local target: " + host);
    }
    return Plan(std::vector<std::string>{FormatIP(*ip)});
  }
  auto addrs = resolver ? resolver(ctx, host) : SystemResolve(ctx, host);
  if (!addrs) return Fail(Error::Prefix("failed to resolve " + host + ": ", addrs.error()));
  std::vector<std::string> allowed;
  for (const std::string& text : *addrs) {
    std::optional<IP> ip = ParseIP(text);
    if (shouldBlockPrivateIP(ip, whitelist.get())) continue;
    std::string canonical = FormatIP(*ip);
    if (std::find(allowed.begin(), allowed.end(), canonical) == allowed.end()) {
      allowed.push_back(std::move(canonical));
    }
  }
  if (allowed.empty()) {
    return Fail("all resolved addresses for " + host +
                " are private, restricted, or not whitelisted");
  }
  return Plan(std::move(allowed));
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
  auto dialer = std::make_shared<const SafeDialer>(
      NewSafeDialContext(*whitelist, options.AllowPrivateHosts, std::move(options.resolver)));
  o.dial_plan = [dialer](const core::Context& ctx, const DialTarget& target) {
    return dialer->Plan(ctx, target);
  };
  o.dial_failed = [dialer](const DialTarget& target, const Error& last) {
    return dialer->Failed(target, last);
  };
  o.follow_redirects = true;
  o.max_redirects = options.MaxRedirects <= 0 ? 10 : options.MaxRedirects;
  // The redirect policy: the limit is the client's own; then the target's
  // name, then the redirected request's proxy mark.
  auto proxies = std::make_shared<const ProxySelector>(
      options.ProxyURL.empty() ? ProxySelector::Environment(ProxyEnvironment::FromEnvironment())
                               : ProxySelector::Explicit(options.ProxyURL));
  o.on_redirect = [dialer, proxies](const RedirectInfo& info) -> core::Status {
    if (IsObviousPrivateHost(info.next.host, dialer->whitelist.get(), dialer->allow)) {
      return Fail("redirect target is private or local network host");
    }
    if (info.ctx != nullptr) {
      auto proxy = proxies->For(info.next);
      if (proxy) (void)AllowConfiguredProxyFirstHop(*info.ctx, *proxy);
    }
    return {};
  };
  return Client(std::move(o));
}

}  // namespace velmor::net
