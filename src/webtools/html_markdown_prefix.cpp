// The start of a page's Markdown, found by converting only the start of the
// page (HtmlToMarkdownPrefix).
#include <myhtml/api.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "webtools/html_markdown.h"
#include "webtools/html_markdown_internal.h"
#include "webtools/myhtml_state.h"

namespace velmor::webtools {

namespace {

using namespace html_markdown;

// The start of a page is parsed in smaller pieces, the text measured after
// each: the last piece is parsed for nothing.
constexpr size_t kHeadPiece = 4 << 10;

// The start of HtmlToMarkdown(page) that `head`, the page's first bytes,
// decides, or nullopt. head ends at a "<" (so no character or tag is
// split), and walk_from lies past the "<" of the page's last root tag.
// The head is parsed `piece` bytes at a time, the settled part of the tree
// walked after each piece; it stops as soon as the text is longer than
// `want`, so that no more of the page is parsed than that text needs.
// Otherwise the text of the whole head, however short.
std::optional<std::string> ConvertHead(Parser& parser, std::string_view head, size_t walk_from,
                                       size_t want, size_t piece) {
  std::optional<std::string> limited = LimitNesting(head, kParseDepth);
  std::string_view input = limited ? std::string_view(*limited) : head;
  TreeLease tree(parser, input.size());
  if (tree.get() == nullptr) return std::nullopt;
  MH().encoding_set(tree.get(), MyENCODING_UTF_8);
  tree.Unfinished(true);
  // The parser does not carry a <plaintext> across pieces.
  if (HasPlaintext(input)) piece = input.size();
  Converter converter;
  std::optional<std::string> text;
  // Tidying can shorten the text; after a tidied start that fell short it
  // is tried again only once the walk has added as much as was missing.
  size_t try_at = want + 1;
  size_t at = 0;
  while (at < input.size()) {
    size_t end = PieceEnd(input, at, piece);
    if (MH().parse_chunk(tree.get(), input.data() + at, end - at) != 0) break;
    at = end;
    // The parser must be between tags: a tag it is still reading (a "<" in
    // an attribute value) may be a root tag that changes what came before.
    myhtml_tree_node_t* document = MH().tree_get_document(tree.get());
    if (at < walk_from || document == nullptr || !TokenizerBetweenTags(tree.get())) continue;
    NodeSet open = OpenSet(tree.get());
    converter.Walk(document, &open);
    if (!converter.stopped()) break;  // not mid-page after all: be safe
    std::string_view raw = converter.Text();
    bool last = at == input.size();
    if (raw.size() < try_at && !last) continue;
    text = TidyHead(raw);
    size_t got = text ? text->size() : 0;
    if (got > want) break;
    try_at = raw.size() + (want + 1 - got);
  }
  // Finished, the tree can serve the next page.
  tree.Unfinished(MH().parse_chunk_end(tree.get()) != 0);
  return text;
}

}  // namespace

std::optional<std::string> HtmlToMarkdownPrefix(std::string_view html, size_t want,
                                                size_t first_try) {
  Parser& parser = ThreadParser();
  if (parser.handle == nullptr) return std::nullopt;
  // Every root tag must lie before the cut.
  size_t after_roots = AfterRootTags(html);
  // Markdown is rarely longer than its markup: the head tried first is
  // twice what is wanted past the last root tag (the body's start, as a
  // rule), of which only as much is parsed as the text needs; a head that
  // falls short is widened from what it gave.
  size_t piece = std::clamp<size_t>(first_try, 1, kHeadPiece);
  size_t size = std::max<size_t>({want * 2, first_try, 1}) + after_roots;
  while (true) {
    size = std::max(size, after_roots);
    if (size >= html.size()) return std::nullopt;
    size_t cut = html.find('<', size);
    if (cut == std::string_view::npos) return std::nullopt;
    std::optional<std::string> head =
        ConvertHead(parser, html.substr(0, cut), after_roots, want, piece);
    if (head && head->size() > want) return head;
    double got = head ? static_cast<double>(head->size()) : 0;
    double next = got == 0 ? size * 2.0 : size * (want * 1.5 + 1) / got;
    size = static_cast<size_t>(std::clamp(next, size * 1.5, size * 4.0));
  }
}

}  // namespace velmor::webtools
