// Tidying of the walk's text: empty links, bullets and headings dropped,
// trailing blanks and runs of empty lines removed.
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "webtools/html_markdown_internal.h"

namespace velmor::webtools::html_markdown {

namespace {

// Cheap tests for the tidying patterns, so that a pass runs only when its
// pattern can match. Each tells whether the pattern matches at a line
// start p of s (p == 0 or s[p - 1] == '\n'); RE2's \s is [\t\n\f\r ].
bool IsBlankNotBreak(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

// Blanks other than line breaks from p on, then a line break or the end.
bool BlankToLineEnd(std::string_view s, size_t p) {
  while (p < s.size() && IsBlankNotBreak(s[p])) ++p;
  return p == s.size() || s[p] == '\n';
}

// (?m)^[-*]\s*$
bool BareBulletAt(std::string_view s, size_t p) {
  return p < s.size() && (s[p] == '-' || s[p] == '*') && BlankToLineEnd(s, p + 1);
}

// (?m)^#{1,6}\s*$: a seventh "#" can match neither \s nor $.
bool EmptyHeadingAt(std::string_view s, size_t p) {
  size_t q = p;
  while (q < s.size() && s[q] == '#') ++q;
  return q - p >= 1 && q - p <= 6 && BlankToLineEnd(s, q);
}

// (?m)^([ \t])([^ \t\n])
bool OneLeadingBlankAt(std::string_view s, size_t p) {
  return p + 1 < s.size() && (s[p] == ' ' || s[p] == '\t') && s[p + 1] != ' ' &&
         s[p + 1] != '\t' && s[p + 1] != '\n';
}

// Every run of three or more line breaks as two (the pattern \n{3,}).
std::string SqueezeBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  while (true) {
    size_t run = s.find("\n\n\n", at);
    if (run == std::string_view::npos) break;
    size_t end = s.find_first_not_of('\n', run);
    if (end == std::string_view::npos) end = s.size();
    out.append(s.substr(at, run - at)).append("\n\n");
    at = end;
  }
  out.append(s.substr(at));
  return out;
}

// Calls line(start, end) for every line of s, split at "\n" (the last one
// may be empty), finding the breaks 16 bytes at a time.
template <typename Line>
void ForEachLine(std::string_view s, Line line) {
  size_t start = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(std::countr_zero(mask));
      line(start, at);
      start = at + 1;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == '\n') {
      line(start, i);
      start = i + 1;
    }
  }
  line(start, s.size());
}

template <typename At>
bool AnyLineStart(std::string_view s, At at) {
  size_t p = 0;
  while (true) {
    if (at(s, p)) return true;
    size_t nl = s.find('\n', p);
    if (nl == std::string_view::npos) return false;
    p = nl + 1;
  }
}

bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string Converter::Tidy(std::string doc) {
  static const RE2 kEmptyLinkedImage(R"(\[!\[\]\(<[^>]*>\)\]\(<[^>]*>\))");
  static const RE2 kBareBullet(R"((?m)^[-*]\s*$)");
  static const RE2 kEmptyHeading(R"((?m)^#{1,6}\s*$)");
  static const RE2 kOneLeadingBlank(R"((?m)^([ \t])([^ \t\n]))");
  // Passes that cannot match are skipped: each copies the whole text.
  if (doc.find("[![](<") != std::string::npos) RE2::GlobalReplace(&doc, kEmptyLinkedImage, "");
  bool bullet = false;
  bool heading = false;
  ForEachLine(doc, [&](size_t start, size_t) {
    bullet = bullet || BareBulletAt(doc, start);
    heading = heading || EmptyHeadingAt(doc, start);
  });
  if (bullet) {
    RE2::GlobalReplace(&doc, kBareBullet, "");
    heading = AnyLineStart(doc, EmptyHeadingAt);
  }
  if (heading) RE2::GlobalReplace(&doc, kEmptyHeading, "");

  // Lines: trailing blanks off; leftover empty links and dashes emptied.
  // A line kept with one leading blank before other text is what the last
  // pass acts on; the trimming and squeezing between make no new ones.
  std::string lines;
  lines.reserve(doc.size());
  bool leading_blank = false;
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  ForEachLine(doc, [&](size_t start, size_t end) {
    if (start > 0) lines.push_back('\n');
    std::string_view line(doc.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Trimming leaves a line alone that starts and ends with visible ASCII.
    std::string_view trimmed =
        line.empty() || (visible(line.front()) && visible(line.back())) ? line : core::TrimSpace(line);
    if (trimmed == "[](</>)" || trimmed == "[](#)" || trimmed == "-") return;
    leading_blank = leading_blank || OneLeadingBlankAt(line, 0);
    lines.append(line);
  });
  std::string out(core::TrimSpace(lines));
  if (out.find("\n\n\n") != std::string::npos) out = SqueezeBreaks(out);
  if (leading_blank) RE2::GlobalReplace(&out, kOneLeadingBlank, "\\2");
  return out;
}

std::optional<std::string> TidyHead(std::string_view raw) {
  static constexpr std::string_view kLinkedImage = "[![](<";
  size_t end = raw.size();
  while (end > 1) {
    size_t nl = raw.rfind('\n', end - 2);
    if (nl == std::string_view::npos) return std::nullopt;
    size_t p = nl + 1;  // p < end: raw[p] exists
    end = p;
    if (!IsAsciiAlnum(raw[p])) continue;
    size_t image = raw.substr(0, p).rfind(kLinkedImage);
    if (image != std::string_view::npos) {
      std::string_view after = raw.substr(image + kLinkedImage.size(), p - image - kLinkedImage.size());
      if (std::count(after.begin(), after.end(), '>') < 2) {
        end = image + 1;  // no point after it does better
        continue;
      }
    }
    // The head with a stand-in for the rest: a letter, which every rule
    // leaves alone and which keeps the head's end from reading as the end.
    std::string head(raw.substr(0, p));
    head.push_back('a');
    std::string tidy = Converter::Tidy(std::move(head));
    if (tidy.empty() || tidy.back() != 'a') return std::nullopt;
    tidy.pop_back();
    return tidy;
  }
  return std::nullopt;
}

}  // namespace velmor::webtools::html_markdown
