// Web pages as compact Markdown for the model.
//
//   auto md = HtmlToMarkdown(page);  // the only error: the parser failing
//
// The page is parsed as an HTML5 document (MyHTML); scripts, styles, the
// head, navigation, headers, footers, asides, forms, dialogs and elements
// whose class or id marks them as page furniture (menus, banners, cookie
// notices, share bars, ...) are dropped with their content. Headings,
// paragraphs, lists, links, images, emphasis, code, preformatted blocks,
// quotations and tables are kept; link and image targets other than http,
// https, mailto, relative ones (and data:image/ for images) are refused.
// Tables become pipe tables: one line per row, cells apart.
//
// Any input is safe: nesting deeper than the converter follows is read as
// plain text containers, so time and output stay proportional to the
// input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::webtools {

core::Result<std::string> HtmlToMarkdown(std::string_view html);

// The same, parsing `piece` bytes at a time (0: all at once) and freeing
// what has been walked as the parse goes on, so that the parser's tree
// never holds the whole of a large page. HtmlToMarkdown does this for large
// pages; the text is the same either way. Exposed for tests.
core::Result<std::string> HtmlToMarkdownInPieces(std::string_view html, size_t piece);

// The start of HtmlToMarkdown(html), more than `want` bytes of it, found by
// converting only the start of the page (widened until its text is long
// enough): byte for byte the same as converting the whole page and cutting
// its text. Converted text of the start is kept only up to the last point
// that nothing further in the page can change (elements still open, tables
// that stray content may precede, later <html>/<body> tags). nullopt when
// the whole page's text is not longer than `want`, or when telling would
// take converting the whole page anyway: then convert it whole.
// first_try: the least size of the first start tried (tests make it small
// to end the start at many more points).
std::optional<std::string> HtmlToMarkdownPrefix(std::string_view html, size_t want,
                                                size_t first_try = 16 << 10);

// The class and id of an element name page furniture ("menu", "nav",
// "footer", "sidebar", "cookie", "banner", "sponsor", "advert", "popup",
// "modal", "newsletter", "share", "social") and not the page's content
// ("article", "main", "content").
bool isUnlikelyNode(std::string_view class_attr, std::string_view id_attr);

// Relative links, fragments and http, https and mailto addresses.
bool isSafeHref(std::string_view target);
// isSafeHref, or a data:image/ address.
bool isSafeImageSrc(std::string_view source);
// Backslashes before "\", "[" and "]".
std::string escapeMdAlt(std::string_view text);
// Line breaks and tabs removed, then trimmed.
std::string normalizeAttr(std::string_view value);

// Character references decoded as an HTML parser decodes them in text
// ("&amp;" "&#225;" "&aacute;"); everything else kept as it is.
std::string decodeHTMLEntities(std::string_view text);

// The pre-pass that keeps the parser linear: start tags that would nest
// more than max_depth elements deep are left out together with their end
// tags (their text stays). Returns the input unchanged when no tag goes
// that deep. Exposed for tests.
std::string limitNesting(std::string_view html, int max_depth);

}  // namespace velmor::webtools
