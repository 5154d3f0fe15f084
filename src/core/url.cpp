// The reading goes step by step (fragment, scheme, query, authority, path),
// each step lenient, rather than by a strict RFC 3986 grammar: a strict
// parser (Boost.URL's parse_uri_reference among them) refuses
// "http://x/a b" and "http://x/a|b?q={1}", which pages and models hand us
// every day and which the rest of the program expects to accept.
#include "core/url.h"

#include "core/gofmt.h"

namespace velmor::core {

namespace {

enum class Enc { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Whether byte c must be written %XX in the given part. Letters, digits and
// "-_.~" never; in a host or zone, "!$&'()*+,;=:[]<>\"" stay too. Of
// "$&+,/:;=?@", a path escapes only "?", a path segment "/;,?", user info
// "@/?:", a query component all, a fragment none; a fragment also keeps
// "!()*". Every other byte is escaped.
bool ShouldEscape(unsigned char c, Enc mode) {
  if (IsAlnum(c)) return false;
  if (mode == Enc::kHost || mode == Enc::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Enc::kPath: return c == '?';
        case Enc::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::kQueryComponent: return true;
        case Enc::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Enc::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Enc mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Enc::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

// Decodes %XX escapes (and "+" as a space in a query component). Checks
// every escape first, then decodes, so a bad one fails with `invalid URL
// escape "%zz"` before anything is decoded.
Result<std::string> Unescape(std::string_view s, Enc mode) {
  bool needs_work = false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      needs_work = true;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(EscapeError(s.substr(i, 3)));
      }
      // In a host, escapes stand only for non-ASCII bytes, except %25 (a
      // percent sign, for IPv6 zones).
      std::string_view esc = s.substr(i, 3);
      if (mode == Enc::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return std::unexpected(EscapeError(esc));
      }
      if (mode == Enc::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // As in the host, an escape may stand for a non-ASCII byte (the
        // writer escapes those), so a zone reads back as it was written.
        if (esc != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Enc::kHost)) {
          return std::unexpected(EscapeError(esc));
        }
      }
      i += 3;
      continue;
    }
    if (c == '+') {
      needs_work = needs_work || mode == Enc::kQueryComponent;
    } else if ((mode == Enc::kHost || mode == Enc::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return std::unexpected(
          Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  if (!needs_work) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Enc::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether s may stand as it is in the given part: each byte is one of
// "!$&'()*+,;=:@[]%" or a byte ShouldEscape leaves alone.
bool ValidEncoded(std::string_view s, Enc mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// ":digits" or empty.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The authority after the user info, unescaped, its port checked but kept
// ("[fe80::1%25eth0]:80" keeps the brackets and ":80"; SplitHostPort takes
// them apart).
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Error::New("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(
          Error::New("invalid port " + Quote(colon_port) + " after host"));
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Enc::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Enc::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Enc::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The port follows the first colon: a host with a colon of its own
    // would be written back in brackets, which changes how it reads.
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(
          Error::New("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Enc::kHost);
}

// Splits the "host:port" form into u.host and u.port at the last colon
// followed by digits only ("[::1]:80" -> "::1" and "80"; "h:" -> "h" and
// no port); IPv6 brackets are dropped.
void SplitHostPort(std::string_view host_port, URL& u) {
  std::string_view host = host_port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    u.port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  u.host = std::string(host);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  SplitHostPort(*host, u);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return std::unexpected(Error::New("net/url: invalid userinfo"));
  u.has_user = true;
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Enc::kUserPassword);
  if (!user) return std::unexpected(user.error());
  u.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Enc::kUserPassword);
    if (!password) return std::unexpected(password.error());
    u.password = std::move(*password);
    u.has_password = true;
  }
  return {};
}

// Decodes text into value; raw keeps text when escaping value again would
// write it otherwise, and is empty when it would not.
Status SetDecoded(std::string_view text, Enc enc, std::string& value, std::string& raw) {
  auto decoded = Unescape(text, enc);
  if (!decoded) return std::unexpected(decoded.error());
  value = std::move(*decoded);
  raw = Escape(value, enc) == text ? std::string() : std::string(text);
  return {};
}

Status SetPath(URL& u, std::string_view p) { return SetDecoded(p, Enc::kPath, u.path, u.raw_path); }

Status SetFragment(URL& u, std::string_view f) {
  return SetDecoded(f, Enc::kFragment, u.fragment, u.raw_fragment);
}

bool HasControlByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The scheme and the rest, or no scheme when the text does not begin with
// one: a letter, then letters, digits, "+", "-" or ".", then ":". A leading
// ":" fails with "missing protocol scheme".
Status GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error::New("missing protocol scheme"));
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  rest = raw;
  return {};
}

// Reads a URL or reference without its fragment: control bytes fail, "*"
// is the path "*", then come the scheme, the query after the first "?", an
// opaque part or the "//authority", and the path.
Result<URL> ParseNoFragment(std::string_view raw) {
  if (HasControlByte(raw)) {
    return std::unexpected(Error::New("net/url: invalid control character in URL"));
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (Status st = GetScheme(raw, u.scheme, rest); !st) return std::unexpected(st.error());
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  size_t q = rest.find('?');
  if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);  // rootless paths are opaque
      return u;
    }
    // A relative path whose first segment has a colon would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected(Error::New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status st = ParseAuthority(authority, u); !st) return std::unexpected(st.error());
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  if (Status st = SetPath(u, rest); !st) return std::unexpected(st.error());
  return u;
}

Error ParseError(std::string_view raw, const Error& reason) {
  return Error::Wrap("parse " + Quote(raw) + ": " + reason.Message(), reason);
}

// Merges the path ref onto the path base (an empty ref keeps base, a
// relative one replaces base's last segment) and removes dot segments:
// "/a/b/c" with "../d" gives "/a/d".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string_view written = std::string_view(dst).substr(1);
      size_t index = written.rfind('/');
      std::string kept = index == std::string_view::npos ? "" : std::string(written.substr(0, index));
      dst = "/" + kept;
      if (index == std::string_view::npos) first = true;
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string URL::HostPort() const {
  // In brackets whenever the host would not read back the same without
  // them: a colon (an IPv6 address), a percent sign (a zone, which may hold
  // a space: "[fe80::1%25a%20b]"), or a '[' of its own in front ("[[]" is
  // read as the host "[").
  const bool bracket = host.find_first_of(":%") != std::string::npos || host.starts_with('[');
  std::string h = bracket ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Enc::kPath)) {
    auto p = Unescape(raw_path, Enc::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Enc::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Enc::kFragment)) {
    auto f = Unescape(raw_fragment, Enc::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Enc::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    std::string host_port = HostPort();
    bool authority = false;
    if (!scheme.empty() || !host_port.empty() || has_user) {
      if (!(omit_host && host_port.empty() && !has_user)) {
        authority = !host_port.empty() || !path.empty() || has_user;
        if (authority) out += "//";
        if (has_user) {
          out += Escape(user, Enc::kUserPassword);
          if (has_password) {
            out += ':';
            out += Escape(password, Enc::kUserPassword);
          }
          out += '@';
        }
        out += Escape(host_port, Enc::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host_port.empty()) out += '/';
    if (!authority && p.starts_with("//")) {
      // Without an authority before it such a path would read as one.
      if (!scheme.empty()) {
        out += "//";  // an empty authority: "http:////x" is the path "//x"
      } else if (p.size() == 2 || p[2] != '/') {
        // A reference starting with "//" reads as an authority (with "///",
        // as a path): the second slash goes escaped ("/%2Fx" is "//x").
        p.replace(0, 2, "/%2F");
      }
    } else if (out.empty()) {
      // "./" keeps a first segment with a colon from reading as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without = raw.substr(0, hash);
  auto u = ParseNoFragment(without);
  if (!u) return std::unexpected(ParseError(without, u.error()));
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return u;
  if (Status st = SetFragment(*u, raw.substr(hash + 1)); !st) {
    return std::unexpected(ParseError(raw, st.error()));
  }
  return u;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || !ref.port.empty() || ref.has_user) {
    // An absolute URL or a network-path reference: only dot segments change.
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  const auto drop_authority = [](URL& u) {
    u.has_user = u.has_password = false;
    u.user.clear();
    u.password.clear();
    u.host.clear();
    u.port.clear();
    u.path.clear();
    u.raw_path.clear();
  };
  if (!ref.opaque.empty()) {
    drop_authority(url);
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = base.raw_query;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.raw_fragment = base.raw_fragment;
    }
  }
  if (ref.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    drop_authority(url);
    return url;
  }
  // An absolute-path or relative-path reference.
  url.host = base.host;
  url.port = base.port;
  url.has_user = base.has_user;
  url.has_password = base.has_password;
  url.user = base.user;
  url.password = base.password;
  // The escaped forms are valid escapes, so this cannot fail.
  (void)SetPath(url, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return url;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Enc::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Enc::kQueryComponent);
}

std::string PathEscape(std::string_view s) { return Escape(s, Enc::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Enc::kPathSegment); }

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return v;
  }
  return "";
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& item : items) {
    if (item.first == key) return true;
  }
  return false;
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{}
                                                            : pair.substr(eq + 1));
    if (!value) continue;
    values.items.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

}  // namespace velmor::core
