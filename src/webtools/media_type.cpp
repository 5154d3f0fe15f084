/*
 * Parses a Content-Type style value. The text before the first ";" is trimmed, lower-cased and
 * checked as one token or two tokens joined by "/", then becomes the type. Each "; name=value"
 * after it goes into params. The helpers shorten a string_view in place, so each consume step
 * leaves it at the first unread character, and any malformed piece fails the whole value.
 */
#include "webtools/media_type.h"

#include "core/strings.h"

namespace velmor::webtools {

namespace {

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Rejects control characters, space, DEL and every byte from 0x80 up, so non-ASCII text never
  // forms a token.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// An empty result means the first character is not a token character, and v is then unchanged.
std::string_view ConsumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

std::string_view TrimLeft(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

// A token or a quoted string; false when neither is there.
bool ConsumeValue(std::string_view& v, std::string& out) {
  if (v.empty()) return false;
  if (v.front() != '"') {
    std::string_view t = ConsumeToken(v);
    if (t.empty()) return false;
    out = std::string(t);
    return true;
  }
  std::string buf;
  // Starts after the opening quote. A backslash makes the next character literal, so "a\"b" yields
  // a"b. A CR or LF, a missing closing quote, or a backslash as the last character fails and
  // leaves v untouched.
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      out = std::move(buf);
      v.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < v.size()) {
      buf.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    buf.push_back(c);
  }
  return false;
}

}  // namespace

core::Result<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string type = core::AsciiLower(core::TrimSpace(value.substr(0, semi)));
  std::string_view check = type;
  if (ConsumeToken(check).empty()) return core::Fail("mime: no media type");
  if (!check.empty()) {
    if (check.front() != '/') return core::Fail("mime: expected slash after first token");
    check.remove_prefix(1);
    if (ConsumeToken(check).empty()) return core::Fail("mime: expected token after slash");
    if (!check.empty()) return core::Fail("mime: unexpected content after media subtype");
  }
  MediaType mt;
  mt.type = std::move(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  // Worked case: "text/plain ;a=1;" leaves rest ";a=1;". The first pass stores a=1 and leaves ";",
  // which the next pass accepts as the trailing semicolon.
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    // Parsing works on a copy so that, on failure, rest still holds the whole remainder for the
    // trailing-semicolon test.
    std::string_view try_rest = rest;
    bool ok = false;
    std::string key, val;
    if (try_rest.front() == ';') {
      try_rest = TrimLeft(try_rest.substr(1));
      std::string_view k = ConsumeToken(try_rest);
      if (!k.empty()) {
        key = core::AsciiLower(k);
        try_rest = TrimLeft(try_rest);
        if (!try_rest.empty() && try_rest.front() == '=') {
          try_rest = TrimLeft(try_rest.substr(1));
          ok = ConsumeValue(try_rest, val);
        }
      }
    }
    if (!ok) {
      if (core::TrimSpace(rest) == ";") break;  // a trailing semicolon
      return core::Fail("mime: invalid media parameter");
    }
    // Names are lower-cased first, so "A=1;a=2" counts as a duplicate.
    if (mt.params.contains(key)) return core::Fail("mime: duplicate parameter name");
    mt.params.emplace(std::move(key), std::move(val));
    rest = try_rest;
  }
  return mt;
}

}  // namespace velmor::webtools
