// The proxy settings read from the environment. The input is the values
// of HTTP_PROXY, HTTPS_PROXY, NO_PROXY and REQUEST_METHOD and a request's
// address, separated by NUL bytes (which no environment value holds). Any
// values choose a proxy, or none, or fail with a reason, for that address
// and for loopback ones; a loopback address and a NO_PROXY of "*" never
// get a proxy; an explicit proxy address is checked the same way.
#include "core/url.h"
#include "fuzz_util.h"
#include "net/proxy.h"

namespace {

using velmor::core::ParseURL;
using velmor::core::URL;
using velmor::fuzz::Disagree;

std::string Show(const velmor::core::Result<std::optional<URL>>& r) {
  if (!r) return "error: " + r.error().Message();
  return *r ? (*r)->String() : std::string("(direct)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = velmor::fuzz::AsText(data, size);
  const auto parts = velmor::fuzz::Split(text, '\0');
  const auto part = [&](size_t i) {
    return i < parts.size() ? std::string(parts[i]) : std::string();
  };
  velmor::net::ProxyEnvironment env;
  env.http_proxy = part(0);
  env.https_proxy = part(1);
  env.no_proxy = part(2);
  env.cgi = !part(4).empty();

  std::vector<URL> targets;
  if (auto u = ParseURL(part(3))) targets.push_back(*u);
  for (const char* loopback : {"http://127.0.0.1:8080/x", "https://localhost/", "http://[::1]/",
                               "https://127.7.0.1/"}) {
    targets.push_back(*ParseURL(loopback));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    const URL& target = targets[i];
    auto proxy = env.ProxyFor(target);
    const bool loopback = i > 0;
    if (proxy && *proxy && (loopback || env.no_proxy == "*")) {
      Disagree("a proxy for an address that never gets one", text, target.String(), Show(proxy));
    }
    (void)velmor::net::ProxySelector::Environment(env).For(target);
  }

  const std::string explicit_proxy = part(0);
  if (auto u = velmor::net::ParseProxyURL(explicit_proxy); u && u->host.empty()) {
    Disagree("an explicit proxy without a host", text, explicit_proxy, u->String());
  }
  (void)velmor::net::ProxySelector::Explicit(explicit_proxy).For(targets.front());
  return 0;
}
