// URLs as Go's net/url reads and writes them: the lenient RFC 3986 reading
// that browsers and scraped pages need (spaces, "|" or "{" in paths and
// queries pass), lower-case schemes, opaque "mailto:" addresses, relative
// references, reference resolution for redirects and links.
//
//   auto u = ParseURL("http://127.0.0.1:8080/x?y=1");
//   if (!u) return Fail(Error::Prefix("invalid URL: ", u.error()));
//   u->scheme == "http", u->host == "127.0.0.1", u->port == "8080",
//   u->path == "/x", u->raw_query == "y=1"
//
// Errors read `parse "URL": reason` with Go's reasons, for example
//   parse "http://x y/": invalid character " " in host name
//   parse "http://x/%zz": invalid URL escape "%zz"
//   parse "http://x:port/": invalid port ":port" after host
//   parse ":foo": missing protocol scheme
//   parse "1a:b": first path segment in URL cannot contain colon
//   parse "http://x/\x01": net/url: invalid control character in URL
// The reason alone stays attached as the error's cause.
//
// Differences from Go kept on purpose: `host` and `port` are stored apart
// (Go keeps "host:port" in URL.Host; HostPort() gives that form back), so an
// empty port after a colon ("http://host:/") is not written back by String(),
// and a host outside brackets may not hold a colon ("http://a:b:80/" fails
// with `invalid port ":b:80" after host`, where Go takes the last colon's
// port): HostPort() writes a host with a colon in brackets, as IPv6.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmor::core {

struct URL {
  std::string scheme;        // lower case; empty for a relative reference
  std::string opaque;        // the rest of "scheme:rest" when rest does not start with "/"
  std::string user;          // decoded user name
  std::string password;      // decoded password
  bool has_user = false;     // there was a userinfo part ("user@", even an empty one)
  bool has_password = false; // the userinfo had a ":"
  std::string host;          // decoded, without the port and without IPv6 brackets
  std::string port;          // digits only; empty when absent
  std::string path;          // decoded
  std::string raw_path;      // the path as written, when that differs from escaping `path`
  bool omit_host = false;    // "scheme:/path": no "//" before the path
  bool force_query = false;  // the reference ended in a lone "?"
  std::string raw_query;     // as written, without "?"
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;  // the fragment as written, when that differs from escaping it

  std::string Hostname() const { return host; }
  std::string Port() const { return port; }
  // Go's URL.Host: the host with brackets for IPv6 and ":port" when there
  // is a port ("[::1]:80", "example.com:8080", "example.com").
  std::string HostPort() const;
  // The path as it goes on the wire: raw_path when it is a valid encoding of
  // path, else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The reference written back (Go's URL.String). A path starting with
  // "//" with no authority before it is written so that it does not read
  // as one: "http:////x", or without a scheme "/%2Fx".
  std::string String() const;
  // The path and query of a request line: "/p?q", "/" for an empty path,
  // the opaque part for opaque URLs.
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Go's url.Parse. A "#fragment" is split off first; the rest is read as an
// absolute URL or a relative reference.
Result<URL> ParseURL(std::string_view raw);

// RFC 3986 section 5.2 resolution of ref against base (Go's
// URL.ResolveReference): the URL a redirect or a link leads to. Dot
// segments are removed from the result's path.
URL ResolveReference(const URL& base, const URL& ref);

// Go's url.QueryEscape ("a b&c" -> "a+b%26c") and url.QueryUnescape ("+"
// becomes a space; a bad escape fails with `invalid URL escape "%zz"`).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathEscape (one path segment: "/" is escaped, " " is %20) and
// url.PathUnescape.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// The pairs of a query string in order (Go's URL.Query, which skips pairs
// that do not decode and keys with a ";").
struct QueryValues {
  std::vector<std::pair<std::string, std::string>> items;
  // The first value of key; empty when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};
QueryValues ParseQuery(std::string_view raw_query);

}  // namespace velmor::core
