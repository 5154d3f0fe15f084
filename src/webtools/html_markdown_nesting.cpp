// The pre-pass that keeps the parser linear: start tags nested too deep are
// left out before MyHTML sees the page.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webtools/html_markdown.h"
#include "webtools/html_markdown_internal.h"

namespace velmor::webtools::html_markdown {

namespace {

// How the pre-pass counts an element (by its lower-case name).
enum class TagKind {
  // LimitNesting treats kVoid and kClosesItself alike: neither their start tags nor their end tags
  // change the depth or are cut.
  kNests,         // counted
  kVoid,          // never has content
  kClosesItself,  // its start tag closes an open one of its kind, or it never nests
  kRawText,       // its content is text up to its end tag
};

// Up to eight bytes of a name as one number, so that names of one length
// compare in one step.
constexpr uint64_t Pack(std::string_view n) {
  // Byte k of the name lands in bits 8k to 8k+7, so "br" packs to 0x62 | 0x72 << 8 = 0x7262.
  uint64_t v = 0;
  for (size_t i = 0; i < n.size() && i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(n[i])} << (8 * i);
  return v;
}

TagKind KindOf(std::string_view n) {
  // No listed name has more than eight bytes, so a longer one cannot be any of them, and Pack
  // dropping bytes past the eighth never merges two listed names.
  if (n.size() > 8) return TagKind::kNests;
  uint64_t k = Pack(n);
  switch (n.size()) {  // names grouped by length, each group by number
    case 1:
      return k == Pack("p") ? TagKind::kClosesItself : TagKind::kNests;
    case 2:
      switch (k) {
        case Pack("br"): case Pack("hr"):
          return TagKind::kVoid;
        case Pack("li"): case Pack("dt"): case Pack("dd"): case Pack("tr"): case Pack("td"):
        case Pack("th"): case Pack("rb"): case Pack("rt"): case Pack("rp"):
          return TagKind::kClosesItself;
        default:
          return TagKind::kNests;
      }
    case 3:
      switch (k) {
        case Pack("col"): case Pack("img"): case Pack("wbr"):
          return TagKind::kVoid;
        case Pack("rtc"):
          return TagKind::kClosesItself;
        case Pack("xmp"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    case 4:
      switch (k) {
        case Pack("area"): case Pack("base"): case Pack("link"): case Pack("meta"):
          return TagKind::kVoid;
        case Pack("html"): case Pack("head"): case Pack("body"):
          return TagKind::kClosesItself;
        default:
          return TagKind::kNests;
      }
    case 5:
      switch (k) {
        case Pack("embed"): case Pack("input"): case Pack("param"): case Pack("track"):
        case Pack("frame"): case Pack("image"):
          return TagKind::kVoid;
        case Pack("thead"): case Pack("tbody"): case Pack("tfoot"):
          return TagKind::kClosesItself;
        case Pack("style"): case Pack("title"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    case 6:
      switch (k) {
        case Pack("source"): case Pack("keygen"):
          return TagKind::kVoid;
        case Pack("option"):
          return TagKind::kClosesItself;
        case Pack("script"): case Pack("iframe"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    case 7:
      switch (k) {
        case Pack("bgsound"):
          return TagKind::kVoid;
        case Pack("caption"):
          return TagKind::kClosesItself;
        case Pack("noembed"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    case 8:
      switch (k) {
        case Pack("basefont"):
          return TagKind::kVoid;
        case Pack("optgroup"): case Pack("colgroup"):
          return TagKind::kClosesItself;
        case Pack("noframes"): case Pack("textarea"):
          return TagKind::kRawText;
        default:
          return TagKind::kNests;
      }
    default:
      return TagKind::kNests;
  }
}

// Finds the end of a tag starting at `from` (just after its name): the
// index after its ">", or npos. self_closing tells whether it ended "/>".
size_t TagEnd(std::string_view s, size_t i, bool& self_closing) {
  // Scans attributes until a ">" outside a quoted value; npos when the tag never ends or a quoted
  // value has no closing quote, which makes LimitNesting stop scanning.
  self_closing = false;
  while (i < s.size()) {
    char c = s[i];
    if (c == '>') return i + 1;
    if (c == '/') {
      if (i + 1 < s.size() && s[i + 1] == '>') {
        self_closing = true;
        return i + 2;
      }
      ++i;
      continue;
    }
    if (IsAsciiSpace(c)) {
      ++i;
      continue;
    }
    // An attribute name, then maybe "=" and a value.
    while (i < s.size() && !IsAsciiSpace(s[i]) && s[i] != '>' && s[i] != '/' && s[i] != '=') ++i;
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    // Each pass of the outer loop moves i on: the name scan stops only at a blank, ">", "/" or
    // "=", and each of these is consumed here or above.
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && IsAsciiSpace(s[i])) ++i;
      // A quoted value may hold ">" and "/": in <a title="x>y"> the tag ends only at the second
      // ">".
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      } else {
        while (i < s.size() && !IsAsciiSpace(s[i]) && s[i] != '>') ++i;
      }
    }
  }
  return std::string_view::npos;
}

// Index of the first "<" at or after from whose text, lower-cased, starts with needle; needle must
// already be lower case, since only hay is folded.
size_t FindCaseless(std::string_view hay, std::string_view needle, size_t from) {
  while (from < hay.size()) {
    size_t lt = hay.find('<', from);
    if (lt == std::string_view::npos || lt + needle.size() > hay.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < needle.size() && same; ++k) {
      char c = hay[lt + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == needle[k];
    }
    if (same) return lt;
    from = lt + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Cuts each counted start tag met at depth max_depth or more, and one later counted end tag per
// cut start tag. With max_depth 2, <div><div><div>x</div></div></div> loses its third start tag
// and its first end tag, giving <div><div>x</div></div>.
std::optional<std::string> LimitNesting(std::string_view s, int max_depth) {
  std::vector<std::pair<size_t, size_t>> cut;  // spans left out
  int depth = 0;
  int dropped = 0;
  int foreign = 0;  // inside svg or math, where "/>" closes an element
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    // Each break stops the scan; the cuts found so far are still applied and the rest of the input
    // is kept unchanged.
    if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
    char next = s[lt + 1];
    if (next == '!' && s.compare(lt, 4, "<!--") == 0) {
      size_t end = s.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (next == '!' || next == '?') {
      size_t end = s.find('>', lt + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    bool is_end = next == '/';
    size_t name_start = lt + (is_end ? 2 : 1);
    // A "<" not followed by a letter, as in "a < b", is text; the scan goes on just after it.
    if (name_start >= s.size() || !IsAsciiAlpha(s[name_start])) {
      i = lt + 1;
      continue;
    }
    size_t name_end = name_start;
    while (name_end < s.size() && !IsAsciiSpace(s[name_end]) && s[name_end] != '/' &&
           s[name_end] != '>') {
      ++name_end;
    }
    // The name in lower case; longer names than any listed are just
    // elements that nest.
    char lowered[16];
    // Names over 16 bytes are cut to 16; they still classify as kNests and cannot equal
    // "plaintext".
    size_t name_len = std::min<size_t>(name_end - name_start, sizeof lowered);
    for (size_t k = 0; k < name_len; ++k) {
      char c = s[name_start + k];
      lowered[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view name(lowered, name_len);
    bool self_closing = false;
    size_t end = TagEnd(s, name_end, self_closing);
    if (end == std::string_view::npos) break;
    i = end;
    TagKind kind = KindOf(name);
    bool uncounted = kind == TagKind::kVoid || kind == TagKind::kClosesItself;
    if (is_end) {
      // Clamped at 0, so a stray </svg> or </math> cannot make foreign negative.
      if (name == "svg" || name == "math") foreign = std::max(0, foreign - 1);
      if (uncounted) continue;
      // While start tags are dropped, counted end tags are cut one per dropped tag, matched by
      // count and not by name.
      if (dropped > 0) {
        cut.emplace_back(lt, end);
        --dropped;
      } else if (depth > 0) {
        --depth;
      }
      continue;
    }
    // After <plaintext> the rest of the page is text, so nothing past it is cut.
    if (name == "plaintext") break;
    // Raw-text content may hold "<" that is not a tag; the scan jumps to the matching end tag, or
    // stops when there is none.
    if (kind == TagKind::kRawText) {
      size_t close = FindCaseless(s, "</" + std::string(name), end);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (uncounted) continue;
    // In svg or math, "<x/>" is a whole element and opens no level; outside them HTML ignores "/>"
    // on such tags, so they count.
    if (self_closing && foreign > 0) continue;
    if (name == "svg" || name == "math") {
      if (self_closing) continue;
      ++foreign;
    }
    if (depth >= max_depth) {
      cut.emplace_back(lt, end);
      ++dropped;
      continue;
    }
    ++depth;
  }
  // nullopt tells the caller the input needs no change, sparing a copy.
  if (cut.empty()) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (auto [from, to] : cut) {
    out.append(s.substr(at, from - at));
    at = to;
  }
  out.append(s.substr(at));
  return out;
}

}  // namespace velmor::webtools::html_markdown

namespace velmor::webtools {

// Always returns a string: the input copied when nothing was cut.
std::string limitNesting(std::string_view html, int max_depth) {
  auto out = html_markdown::LimitNesting(html, max_depth);
  return out ? std::move(*out) : std::string(html);
}

}  // namespace velmor::webtools
