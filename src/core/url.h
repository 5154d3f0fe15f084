// URLs read and written back: the lenient RFC 3986 reading that browsers
// and scraped pages need (spaces, "|" or "{" in paths and queries pass),
// lower-case schemes, opaque "mailto:" addresses, relative references,
// reference resolution for redirects and links.
//
//   auto u = ParseURL("http://127.0.0.1:8080/x?y=1");
//   if (!u) return Fail(Error::Prefix("invalid URL: ", u.error()));
//   u->scheme == "http", u->host == "127.0.0.1", u->port == "8080",
//   u->path == "/x", u->raw_query == "y=1"
//
// Errors read `parse "URL": reason`, the URL quoted as Quote writes it and
// the reason one of a fixed set of texts, for example
//   parse "http://x y/": invalid character " " in host name
//   parse "http://x/%zz": invalid URL escape "%zz"
//   parse "http://x:port/": invalid port ":port" after host
//   parse ":foo": missing protocol scheme
//   parse "1a:b": first path segment in URL cannot contain colon
//   parse "http://x/\x01": net/url: invalid control character in URL
// The reason alone stays attached as the error's cause.
//
// Two choices made on purpose: `host` and `port` are stored apart
// (HostPort() gives the "host:port" form back), so an empty port after a
// colon ("http://host:/") is not written back by String(); and a host
// outside brackets may not hold a colon, the port starting at the first
// colon ("http://a:b:80/" fails with `invalid port ":b:80" after host`
// rather than reading host "a:b" and port 80): HostPort() writes a host with
// a colon in brackets, as IPv6, which would change how it reads.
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
  // The authority's "host:port" form: the host with brackets for IPv6 and
  // ":port" when there is a port ("[::1]:80", "example.com:8080",
  // "example.com").
  std::string HostPort() const;
  // The path as it goes on the wire: raw_path when it is a valid encoding of
  // path, else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The reference written back: scheme ":", "//" and the escaped user
  // info "@" and host, the escaped path, "?" raw_query, "#" the escaped
  // fragment, each part when present. A path starting with
  // "//" with no authority before it is written so that it does not read
  // as one: "http:////x", or without a scheme "/%2Fx".
  std::string String() const;
  // The path and query of a request line: "/p?q", "/" for an empty path,
  // the opaque part for opaque URLs.
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Reads a URL or a reference ("http://h:80/p?q#f", "/p", "../x",
// "mailto:a@b"). A "#fragment" is split off first; the rest is read as an
// absolute URL or a relative reference.
Result<URL> ParseURL(std::string_view raw);

// RFC 3986 section 5.2 resolution of ref against base: the URL a redirect
// or a link leads to ("http://h/a/b" with "../c" gives "http://h/c", with
// "?x" gives "http://h/a/b?x"). Dot segments are removed from the result's
// path.
URL ResolveReference(const URL& base, const URL& ref);

// One query key or value escaped: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte %XX in upper-case hex ("a b&c" ->
// "a+b%26c"). QueryUnescape reverses it ("+" becomes a space; a bad escape
// fails with `invalid URL escape "%zz"`).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// One path segment escaped: letters, digits, "-_.~" and "$&+:=@" stay,
// every other byte is %XX, "/" and " " included ("a b/c" -> "a%20b%2Fc").
// PathUnescape reverses it ("+" stays "+").
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// The pairs of a query string in order: "&" separates pairs, the first "="
// the key from the value, both decoded as QueryUnescape does ("a=1&b=x+y"
// gives a=1, b="x y"). Pairs that do not decode and pairs with a ";" are
// skipped.
struct QueryValues {
  std::vector<std::pair<std::string, std::string>> items;
  // The first value of key; empty when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};
QueryValues ParseQuery(std::string_view raw_query);

}  // namespace velmor::core
