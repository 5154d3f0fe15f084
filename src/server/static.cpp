// The embedded web interface: every path that is not an API route.
#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "assets/assets.h"
#include "server/csp.h"
#include "server/server.h"

namespace velmor::server {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

// The path cleaned like a rooted file path: "." and ".." resolved (never
// above the root), repeated and trailing slashes dropped. Always starts
// with "/".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// Bytes a path segment keeps as they are in a Location: RFC 3986's pchar
// without "%" (a literal "%" in the decoded path is written as "%25").
bool segmentByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The Location of a folder of the interface, made from its decoded path
// rather than from the target as sent. The folder is cleaned first (no
// empty, "." or ".." segments), and every byte that is not plain path text
// is percent-encoded: a backslash, which browsers read as a slash, and the
// tab and line breaks they drop, never reach the header as such. So the
// Location is "/" or "/" followed by a segment, and a browser resolves it
// to this origin whatever spelling the request used.
std::string folderLocation(std::string_view folder) {
  const std::string clean = cleanPath(folder);
  std::string out;
  out.reserve(clean.size() + 1);
  for (unsigned char c : clean) {
    if (c == '/' || segmentByte(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  if (!out.ends_with('/')) out += '/';
  return out;
}

// The query as sent, with the bytes a URL may not hold percent-encoded
// (escapes already there are kept). Behind "?" nothing changes the origin;
// this only keeps the header a well-formed address.
std::string escapeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (unsigned char c : query) {
    if (c == '%' || c == '/' || c == '?' || segmentByte(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr Extension kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// The type for the file name's extension (case-insensitive), if known.
std::optional<std::string_view> typeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  std::string_view ext = name.substr(dot);
  for (const Extension& e : kTypes) {
    if (EqualFold(e.ext, ext)) return e.type;
  }
  return std::nullopt;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a "bytes=" Range header against a content of size bytes.
RangeError parseRanges(std::string_view header, std::uint64_t size,
                       std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeError::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view one_range = trimBlanks(header.substr(0, comma));
    if (!one_range.empty()) {
      size_t dash = one_range.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view first = trimBlanks(one_range.substr(0, dash));
      std::string_view last = trimBlanks(one_range.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-n": the last n bytes.
        auto n = parseUint(last);
        if (!n) return RangeError::kInvalid;
        if (*n == 0) {
          no_overlap = true;
        } else {
          std::uint64_t take = std::min(*n, size);
          r.start = size - take;
          r.length = take;
          out.push_back(r);
        }
      } else {
        auto start = parseUint(first);
        if (!start) return RangeError::kInvalid;
        if (*start >= size) {
          no_overlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseUint(last);
            if (!end || *end < r.start) return RangeError::kInvalid;
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// The quality a client gives "gzip" in its Accept-Encoding fields
// ("gzip", "x-gzip" or "*", q=1 when not given): it takes gzip unless the
// value is 0 or it does not name it.
bool acceptsGzip(const Request& r) {
  std::optional<bool> named;     // gzip itself was listed: with q > 0?
  std::optional<bool> wildcard;  // "*" was listed: with q > 0?
  for (const auto& [k, v] : r.header.Fields()) {
    if (!EqualFold(k, "Accept-Encoding")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t semi = item.find(';');
      const std::string_view coding = trimBlanks(item.substr(0, semi));
      bool positive = true;
      if (semi != std::string_view::npos) {
        std::string_view params = item.substr(semi + 1);
        while (!params.empty()) {
          const size_t next = params.find(';');
          std::string_view param = trimBlanks(params.substr(0, next));
          params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
          if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
            // Any q other than zero ("0", "0.0", "0.000") accepts.
            const std::string_view q = trimBlanks(param.substr(2));
            positive = q.find_first_not_of("0.") != std::string_view::npos;
          }
        }
      }
      if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
        named = named.value_or(false) || positive;
      } else if (coding == "*") {
        wildcard = wildcard.value_or(false) || positive;
      }
    }
  }
  if (named) return *named;
  return wildcard.value_or(false);
}

// Serves one file: its type by extension, byte ranges, the redirect of
// ".../index.html" to its folder, and its gzip form, when it has one, to
// clients that take it.
void serveFile(Request& r, Response& w, std::string_view name, std::string_view content,
               std::optional<std::string_view> gzip) {
  constexpr std::string_view kIndex = "/index.html";
  if (r.path.ends_with(kIndex)) {
    std::string location =
        folderLocation(std::string_view(r.path).substr(0, r.path.size() - kIndex.size()));
    if (!r.raw_query.empty()) location += "?" + escapeQuery(r.raw_query);
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }

  w.Header().Set("Content-Type", std::string(typeByExtension(name).value_or(
                                     DetectContentType(content))));
  w.Header().Set("Accept-Ranges", "bytes");
  std::string range = r.header.Get("Range");
  if (gzip) {
    // The answer depends on the request's Accept-Encoding: caches must
    // keep the two forms apart.
    const std::string vary = w.Header().Get("Vary");
    w.Header().Set("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
    // A byte range is always one of the file itself.
    if (range.empty() && acceptsGzip(r)) {
      w.Header().Set("Content-Encoding", "gzip");
      w.WriteStatic(*gzip);
      return;
    }
  }

  const std::uint64_t size = content.size();
  if (!range.empty() && (r.method == "GET" || r.method == "HEAD")) {
    std::vector<ByteRange> ranges;
    switch (parseRanges(range, size, ranges)) {
      case RangeError::kInvalid:
        w.Header().Remove("Accept-Ranges");
        WriteText(w, 416, "invalid range");
        return;
      case RangeError::kNoOverlap:
        w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
        WriteText(w, 416, "invalid range: failed to overlap");
        return;
      case RangeError::kNone:
        break;
    }
    // One range is answered as a part; several are answered with the
    // whole file, which a client must accept.
    if (ranges.size() == 1) {
      const ByteRange& br = ranges.front();
      w.Header().Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                          std::to_string(br.start + br.length - 1) + "/" +
                                          std::to_string(size));
      w.WriteHeader(206);
      w.WriteStatic(content.substr(br.start, br.length));
      return;
    }
  }
  w.WriteStatic(content);
}

}  // namespace

void Server::handleStatic(Request& r, Response& w) {
  if (r.path.starts_with("/api/")) {
    WriteText(w, 404, kNotFound);
    return;
  }
  w.Header().Set("Content-Security-Policy", ContentSecurityPolicy(r.local_port));
  if (!dist_) {
    WriteText(w, 404, kNotFound);
    return;
  }
  std::string name = cleanPath(r.path).substr(1);
  if (name.empty()) name = "index.html";
  auto content = dist_->Open(name);
  if (!content) {
    // Paths without a file show the interface, which picks its screen.
    name = "index.html";
    content = dist_->Open(name);
    if (!content) {
      WriteText(w, 404, kNotFound);
      return;
    }
  }
  serveFile(r, w, name, *content, dist_->OpenGzip(name));
}

}  // namespace velmor::server
