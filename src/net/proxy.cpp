/*
 * Chooses the proxy, if any, for a target URL. A ProxySelector holds either an explicit proxy URL
 * (or the error from parsing it) or a ProxyEnvironment read from the process environment. For
 * reports a stored error first, then the explicit proxy, and only then asks the environment.
 * ProxyEnvironment::ProxyFor picks the proxy variable by the target's scheme and parses it
 * leniently. It then drops the proxy for localhost, for loopback literals and for hosts the
 * NO_PROXY list matches; that list is parsed anew on each lookup.
 */
#include "net/proxy.h"

#include <vector>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/ip.h"
#include "platform/env.h"

namespace velmor::net {

namespace {

using core::Error;
using core::Fail;
using core::Result;
using core::URL;

std::string GetEnvAny(const char* upper, const char* lower) {
  // The upper-case name wins; a variable set to an empty value counts as unset, so the other name
  // is tried.
  for (const char* name : {upper, lower}) {
    std::string v = platform::Getenv(name);
    if (!v.empty()) return v;
  }
  return {};
}

bool SupportedProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// A proxy value from the environment: taken as written when it has a
// supported scheme, otherwise read again with "http://" in front.
Result<std::optional<URL>> ParseEnvProxy(const std::string& value) {
  // An unset variable means no proxy, not an error.
  if (value.empty()) return std::optional<URL>();
  auto u = core::ParseURL(value);
  if (!u || !SupportedProxyScheme(u->scheme)) {
    auto retry = core::ParseURL("http://" + value);
    if (retry) return std::optional<URL>(std::move(*retry));
  }
  if (!u) {
    // The message quotes the value as written and keeps the parser's error as the cause.
    return Fail(Error::Wrap(
        "invalid proxy address " + core::Quote(value) + ": " + u.error().Message(), u.error()));
  }
  return std::optional<URL>(std::move(*u));
}

// The NO_PROXY list, read once per lookup (lists are short).
struct NoProxy {
  bool all = false;
  struct IPEntry {
    IP ip;
    std::string port;
  };
  struct DomainEntry {
    std::string suffix;  // always starts with "."
    std::string port;
    bool match_bare = false;  // the entry also names suffix without its dot
  };
  std::vector<Cidr> cidrs;
  std::vector<IPEntry> ips;
  std::vector<DomainEntry> domains;

  // Entries are comma-separated, trimmed and lower-cased; a "*" entry makes every host bypass and
  // ends parsing, so the entries after it are ignored.
  explicit NoProxy(std::string_view list) {
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string entry = core::AsciiLower(core::TrimSpace(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (entry.empty()) continue;
      if (entry == "*") {
        all = true;
        return;
      }
      if (auto c = ParseCidr(entry)) {
        cidrs.push_back(*c);
        continue;
      }
      std::string host = entry;
      std::string port;
      // An entry with a port, such as "example.com:8080" or "[::1]:443", matches only that port;
      // an entry whose host part is empty is dropped.
      if (auto split = SplitHostPort(entry)) {
        host = split->first;
        port = split->second;
        if (host.empty()) continue;
      }
      if (auto ip = ParseIP(host)) {
        ips.push_back({*ip, port});
        continue;
      }
      if (host.empty()) continue;
      // "*.example.com" becomes ".example.com" and matches subdomains only; "example.com" becomes
      // ".example.com" with match_bare set, so it matches the name itself and its subdomains;
      // ".example.com" matches subdomains only.
      if (host.starts_with("*.")) host.erase(0, 1);
      bool bare = false;
      if (host.front() != '.') {
        bare = true;
        host.insert(host.begin(), '.');
      }
      domains.push_back({host, port, bare});
    }
  }

  // "host:port" or "[v6]:port"; nullopt when there is no port part.
  static std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& s) {
    // A bracketed host needs ":port" right after the bracket; otherwise exactly one colon is
    // required, so a bare IPv6 address such as "::1" is not split.
    if (!s.empty() && s.front() == '[') {
      size_t close = s.find(']');
      if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
        return std::nullopt;
      }
      return std::make_pair(s.substr(1, close - 1), s.substr(close + 2));
    }
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) return std::nullopt;
    return std::make_pair(s.substr(0, colon), s.substr(colon + 1));
  }

  bool Bypass(const std::string& host, const std::string& port, const std::optional<IP>& ip) const {
    if (all) return true;
    // Ranges and IP entries apply only when the target host is itself an IP literal; names are
    // never resolved here.
    if (ip) {
      for (const auto& c : cidrs) {
        if (c.Contains(*ip)) return true;
      }
      for (const auto& e : ips) {
        if (e.ip == *ip && (e.port.empty() || e.port == port)) return true;
      }
    }
    for (const auto& d : domains) {
      // This is plain suffix matching on the lower-cased host: "api.example.com" ends with
      // ".example.com".
      bool hit = host.ends_with(d.suffix) ||
                 (d.match_bare && std::string_view(host) == std::string_view(d.suffix).substr(1));
      if (hit && (d.port.empty() || d.port == port)) return true;
    }
    return false;
  }
};

}  // namespace

Result<URL> ParseProxyURL(std::string_view raw) {
  auto u = core::ParseURL(raw);
  if (!u) return Fail(Error::Prefix("invalid proxy URL: ", u.error()));
  if (!SupportedProxyScheme(u->scheme)) {
    // The scheme as written, not lower-cased.
    std::string_view written = raw.substr(0, raw.find(':'));
    return Fail("unsupported proxy scheme " + core::Quote(written) +
                " (supported: http, https, socks5, socks5h)");
  }
  if (u->host.empty()) return Fail("invalid proxy URL: missing host");
  return std::move(*u);
}

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  ProxyEnvironment env;
  env.http_proxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  env.https_proxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  env.no_proxy = GetEnvAny("NO_PROXY", "no_proxy");
  // Any non-empty REQUEST_METHOD marks the process as a CGI program.
  env.cgi = !platform::Getenv("REQUEST_METHOD").empty();
  return env;
}

Result<std::optional<URL>> ProxyEnvironment::ProxyFor(const URL& target) const {
  std::optional<URL> proxy;
  // Targets other than http and https never get a proxy from the environment.
  if (target.scheme == "https") {
    auto p = ParseEnvProxy(https_proxy);
    if (!p) return Fail(p.error());
    proxy = std::move(*p);
  } else if (target.scheme == "http") {
    auto p = ParseEnvProxy(http_proxy);
    if (!p) return Fail(p.error());
    proxy = std::move(*p);
    // Under CGI, a request's Proxy header can arrive as HTTP_PROXY, so a set value is refused
    // instead of used; HTTPS_PROXY is not affected, and a parse error is reported before this
    // check.
    if (proxy && cgi) {
      return Fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (!proxy) return std::optional<URL>();

  std::string host = core::AsciiLower(core::TrimSpace(target.host));
  std::string port = target.port;
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (host == "localhost") return std::optional<URL>();
  std::optional<IP> ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return std::optional<URL>();
  if (NoProxy(no_proxy).Bypass(host, port, ip)) return std::optional<URL>();
  return proxy;
}

ProxySelector ProxySelector::Explicit(std::string_view raw) {
  ProxySelector sel;
  auto p = ParseProxyURL(raw);
  if (p) {
    sel.explicit_ = std::move(*p);
  } else {
    // A bad URL is kept and reported by every For call rather than failing here.
    sel.error_ = p.error();
  }
  return sel;
}

ProxySelector ProxySelector::Environment(ProxyEnvironment env) {
  ProxySelector sel;
  sel.env_ = std::move(env);
  return sel;
}

Result<std::optional<URL>> ProxySelector::For(const URL& target) const {
  if (error_) return Fail(*error_);
  // An explicit proxy applies to every target, including localhost and NO_PROXY hosts; a selector
  // with neither an explicit proxy nor an environment means no proxy.
  if (explicit_) return explicit_;
  if (!env_) return std::optional<URL>();
  return env_->ProxyFor(target);
}

}  // namespace velmor::net
