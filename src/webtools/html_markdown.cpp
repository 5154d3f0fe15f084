#include "webtools/html_markdown.h"

#include <myhtml/api.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <optional>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "webtools/html_markdown_internal.h"
#include "webtools/myhtml_state.h"

namespace velmor::webtools::html_markdown {

namespace {

// Whether `name` (lower case) follows the "<" at i, letter case ignored.
bool NameAfter(std::string_view s, size_t i, std::string_view name) {
  return core::EqualFold(s.substr(i + 1, name.size()), name);
}

// Calls seen(i) for every "<" at i followed by a letter whose lower case
// is one of `letters` (one to three). Pages are read whole for a few tag
// names, so this looks at 16 bytes at a time.
template <typename Seen>
void ForEachTagStart(std::string_view html, std::string_view letters, Seen seen) {
  const char* s = html.data();
  size_t n = html.size();
  size_t i = 0;
  auto wanted = [letters](char c) {
    c = static_cast<char>(c | 0x20);
    return letters.find(c) != std::string_view::npos;
  };
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i l0 = _mm_set1_epi8(letters[0]);
  const __m128i l1 = _mm_set1_epi8(letters[letters.size() > 1 ? 1 : 0]);
  const __m128i l2 = _mm_set1_epi8(letters[letters.size() > 2 ? 2 : 0]);
  for (; i + 17 <= n; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i next = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1)), lower);
    __m128i letter = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, l0), _mm_cmpeq_epi8(next, l1)),
                                  _mm_cmpeq_epi8(next, l2));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lt), letter)));
    while (mask != 0) {
      seen(i + static_cast<size_t>(std::countr_zero(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i + 1 < n; ++i) {
    if (s[i] == '<' && wanted(s[i + 1])) seen(i);
  }
}

// Whether a "<html", "<body" or "<frameset" start tag (letter case
// ignored) begins at i: more of these later in a page change what the walk
// made of the first ones (attributes merged, a body replaced).
bool IsRootTag(std::string_view s, size_t i) {
  using namespace std::string_view_literals;
  for (std::string_view name : {"html"sv, "body"sv, "frameset"sv}) {
    if (NameAfter(s, i, name)) return true;
  }
  return false;
}

}  // namespace

size_t PieceEnd(std::string_view input, size_t at, size_t piece) {
  if (at + piece >= input.size()) return input.size();
  size_t tags = input.find("><", at + piece - 1);
  return tags == std::string_view::npos ? input.size() : tags + 1;
}

bool HasPlaintext(std::string_view html) {
  bool found = false;
  ForEachTagStart(html, "p", [&](size_t i) { found = found || NameAfter(html, i, "plaintext"); });
  return found;
}

size_t AfterRootTags(std::string_view html) {
  size_t after = 0;
  ForEachTagStart(html, "bfh", [&](size_t i) {
    if (IsRootTag(html, i)) after = i + 1;
  });
  return after;
}

}  // namespace velmor::webtools::html_markdown

namespace velmor::webtools {

namespace {

using namespace html_markdown;

// Pages from this size on are parsed a piece at a time, what is walked
// being freed as the parse goes on: the parser's tree takes many times the
// page's size.
constexpr size_t kPiecewiseFrom = 256 << 10;
constexpr size_t kPiece = 64 << 10;

// The walk's text for the whole page.
core::Result<std::string> WalkAll(Parser& parser, std::string_view input, size_t piece) {
  TreeLease tree(parser, input.size());
  if (tree.get() == nullptr) return core::Fail("html: parser could not be set up");
  Converter converter;
  if (piece == 0 || input.size() <= piece || HasPlaintext(input)) {
    mystatus_t status = MH().parse(tree.get(), MyENCODING_UTF_8, input.data(), input.size());
    if (status != 0) return core::Fail("html: parse failed with status " + std::to_string(status));
  } else {
    // Walking may start once every root tag has been read (a later one
    // could change what the walk made of the html or body element).
    size_t walk_from = AfterRootTags(input);
    MH().encoding_set(tree.get(), MyENCODING_UTF_8);
    tree.Unfinished(true);  // until the parse ends
    size_t at = 0;
    while (at < input.size()) {
      size_t end = PieceEnd(input, at, piece);
      mystatus_t status = MH().parse_chunk(tree.get(), input.data() + at, end - at);
      if (status != 0) return core::Fail("html: parse failed with status " + std::to_string(status));
      at = end;
      myhtml_tree_node_t* document = MH().tree_get_document(tree.get());
      if (at < input.size() && at >= walk_from && document != nullptr &&
          TokenizerBetweenTags(tree.get())) {
        NodeSet open = OpenSet(tree.get());
        NodeSet kept = KeptSet(tree.get());
        converter.Walk(document, &open, &kept);
      }
    }
    mystatus_t status = MH().parse_chunk_end(tree.get());
    if (status != 0) return core::Fail("html: parse failed with status " + std::to_string(status));
    tree.Unfinished(false);
  }
  myhtml_tree_node_t* document = MH().tree_get_document(tree.get());
  if (document == nullptr) return std::string();
  converter.Walk(document);
  return converter.TakeText();
}

core::Result<std::string> Convert(std::string_view html, size_t piece) {
  Parser& parser = ThreadParser();
  if (parser.handle == nullptr) {
    return core::Fail("html: " +
                      (parser.failure.empty() ? "parser could not be set up" : parser.failure));
  }
  core::Result<std::string> raw;
  {
    std::optional<std::string> limited = LimitNesting(html, kParseDepth);
    raw = WalkAll(parser, limited ? std::string_view(*limited) : html, piece);
  }  // the tree goes before tidying: the two never need memory at once
  if (!raw) return raw;
  return Converter::Tidy(std::move(*raw));
}

}  // namespace

core::Result<std::string> HtmlToMarkdown(std::string_view html) {
  return Convert(html, html.size() >= kPiecewiseFrom ? kPiece : 0);
}

core::Result<std::string> HtmlToMarkdownInPieces(std::string_view html, size_t piece) {
  return Convert(html, piece);
}

}  // namespace velmor::webtools
