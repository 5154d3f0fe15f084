/*
 * Turns registered patterns and each request path into segment lists and matches them route by
 * route. Handle stores a pattern already split, so Serve only compares segments. Serve splits the
 * raw path once and URL-decodes each segment lazily, caching it across routes. The first route
 * whose method, segment count and segments all match gets the wildcard values in
 * Request::path_values and runs. Any other request goes to the fallback, or gets a plain 404.
 */
#include "server/router.h"

#include <optional>

#include "core/url.h"

namespace velmor::server {

namespace {

// Drops one leading slash and keeps empty segments: "/a//b/" gives ["a", "", "b", ""], and "/"
// gives [""].
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" is too short to be a wildcard, so it only matches a literal "{}" segment.
bool isWildcard(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, HandlerFunc handler) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(handler)});
}

void Router::Serve(Request& r, Response& w) const {
  // A path that does not start with "/" (such as "*") skips every route and goes to the fallback.
  if (r.raw_path.starts_with('/')) {
    // Segments are split on the path as sent, so an escaped "/" (%2F)
    // stays inside its segment; each is decoded on its own.
    std::vector<std::string> raw = splitPath(r.raw_path);
    std::vector<std::optional<std::string>> decoded(raw.size());
    auto segment = [&](size_t i) -> const std::optional<std::string>& {
      if (!decoded[i]) {
        auto d = core::PathUnescape(raw[i]);
        decoded[i] = d ? *d : std::string("\x01invalid");  // never equals a literal
      }
      return decoded[i];
    };
    for (const Route& route : routes_) {
      if (route.method != r.method && !(route.method == "GET" && r.method == "HEAD")) continue;
      // Equal counts are required, so "/api/sessions/a/b" never matches "/api/sessions/{id}".
      if (route.segments.size() != raw.size()) continue;
      std::map<std::string, std::string, std::less<>> values;
      bool match = true;
      for (size_t i = 0; i < raw.size() && match; ++i) {
        const std::string& want = route.segments[i];
        const std::string& got = *segment(i);
        if (isWildcard(want)) {
          // An empty raw segment ("/api/sessions/") or an undecodable one never binds, so a
          // handler never sees an empty or marker value.
          match = !raw[i].empty() && !got.starts_with('\x01');
          // The value is stored under the name without braces: "{id}" becomes "id".
          if (match) values[want.substr(1, want.size() - 2)] = got;
        } else {
          match = want == got;
        }
      }
      if (!match) continue;
      r.path_values = std::move(values);
      route.handler(r, w);
      return;
    }
  }
  if (fallback_) {
    fallback_(r, w);
  } else {
    WriteText(w, 404, "404 page not found");
  }
}

}  // namespace velmor::server
