/*
 * Checks HtmlToMarkdown against exact expected Markdown for small HTML snippets, then tests the
 * helpers it relies on: the link and image target checks, isUnlikelyNode, normalizeAttr and
 * limitNesting. The table cases all run through one parameterized test, and each instance is named
 * after its case. The last group feeds deep, huge, unclosed and malformed input and checks only
 * that conversion returns a value, keeps the key text and stays within a size bound.
 */
#include "webtools/html_markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace velmor::webtools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// On failure this records the error and returns an empty string, so the caller's EXPECT_EQ still
// runs and shows the mismatch rather than dereferencing an empty optional.
std::string Md(std::string_view html) {
  auto md = HtmlToMarkdown(html);
  EXPECT_TRUE(md.has_value());
  return md ? *md : std::string();
}

// name becomes the gtest instance name, so it may hold only letters, digits and underscores.
// markdown is the whole expected output, with no trailing newline.
struct Case {
  const char* name;
  const char* html;
  const char* markdown;
};

class HtmlToMarkdownTest : public ::testing::TestWithParam<Case> {};

// The comparison is over the whole output, so one extra space or blank line anywhere fails the
// case.
TEST_P(HtmlToMarkdownTest, Converts) { EXPECT_EQ(Md(GetParam().html), GetParam().markdown); }

// Block elements are joined by one blank line and nested lists indent four spaces per level, as in
// "- top\n    - inner". Refused link targets become "#", while empty refused links, and images
// with refused sources, disappear.
INSTANTIATE_TEST_SUITE_P(
    Rules, HtmlToMarkdownTest,
    ::testing::Values(
        Case{"Heading", "<h1>Title</h1>", "# Title"},
        Case{"HeadingLevels", "<h3>Three</h3><h6>Six</h6>", "### Three\n\n###### Six"},
        Case{"EmptyHeadingLeavesNoMark", "<h2> </h2><p>x</p>", "x"},
        Case{"Paragraphs", "<p>One</p><p>Two\nlines   and\ttabs</p>", "One\n\nTwo lines and tabs"},
        Case{"BoldTrimmed", "<p>a<b>  bold  </b>z</p>", "a**bold**z"},
        Case{"EmptyBoldNothing", "<p>a<strong> </strong>b</p>", "ab"},
        Case{"BoldItalic", "<b><i>word</i></b>", "***word***"},
        Case{"Strike", "<s>old</s> <del>gone</del>", "~~old~~ ~~gone~~"},
        Case{"Link", "<a href=\"https://example.com/x\">Example</a>",
             "[Example](https://example.com/x)"},
        Case{"LinkTargetTidied", "<a href=\" /rel\n\tpath \">rel</a>", "[rel](/relpath)"},
        Case{"JavascriptLinkBecomesHash", "<p><a href=\"javascript:alert(1)\">click</a></p>",
             "[click](#)"},
        Case{"EmptyUnsafeLinkGone", "<p>a</p><p><a href=\"JavaScript:x\"></a></p><p>b</p>",
             "a\n\nb"},
        Case{"OtherSchemesRefused", "<a href=\"file:///etc/passwd\">f</a> <a href=\"mailto:a@b.c\">m</a>",
             "[f](#) [m](mailto:a@b.c)"},
        Case{"AnchorWithoutHref", "<p><a name=\"x\">plain</a></p>", "plain"},
        Case{"LinkAroundImageAndCaption",
             "<a href=\"/p\"><img src=\"/i.png\" alt=\"pic\"><br>Caption</a>",
             "![pic](/i.png)\n[Caption](/p)"},
        Case{"DataImageKept", "<img src=\"data:image/png;base64,AAAA\" alt=\"d\">",
             "![d](data:image/png;base64,AAAA)"},
        Case{"OtherDataImageDropped", "<p>a<img src=\"data:text/html,x\">b</p>", "ab"},
        Case{"JavascriptImageDropped", "<p>a<img src=\"javascript:x\">b</p>", "ab"},
        Case{"LazyImage", "<img data-src=\"/lazy.jpg\" alt=\"l\">", "![l](/lazy.jpg)"},
        Case{"AltEscaped", "<img src=\"/a.png\" alt=\"a [b] \\ c\">", "![a \\[b\\] \\\\ c](/a.png)"},
        Case{"OrderedList", "<ol><li>a</li><li>b</li><li>c</li></ol>", "1. a\n2. b\n3. c"},
        Case{"NestedList", "<ul><li>top<ul><li>inner<ul><li>deep</li></ul></li></ul></li></ul>",
             "- top\n    - inner\n        - deep"},
        Case{"OrderedInsideUnordered", "<ul><li>x<ol><li>one</li><li>two</li></ol></li></ul>",
             "- x\n    1. one\n    2. two"},
        Case{"PreKeepsSpacing", "<pre>line 1\n  <code>indented</code>\n</pre>",
             "```\nline 1\n  indented\n\n```"},
        Case{"InlineCode", "<p>run <code>make</code> now</p>", "run `make` now"},
        Case{"CookieBannerDropped", "<div class=\"cookie-banner\">Accept</div><p>Text</p>", "Text"},
        Case{"ContentClassKept", "<div class=\"main-content sidebar\">Kept</div>", "Kept"},
        Case{"IdCounts", "<div id=\"share-bar\">x</div><p>y</p>", "y"},
        Case{"SkippedElements",
             "<head><title>T</title></head><body><header>H</header><nav>N</nav><p>Body</p>"
             "<script>var x;</script><style>p{}</style><form>F</form><aside>A</aside>"
             "<footer>Foot</footer><noscript>No</noscript><dialog>D</dialog></body>",
             "Body"},
        Case{"QuoteOfTwoParagraphs", "<blockquote><p>one</p><p>two</p></blockquote>",
             "> one\n>\n> two"},
        Case{"EmptyQuote", "<p>a</p><blockquote></blockquote><p>b</p>", "a\n\n>\n\nb"},
        Case{"Rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb"},
        Case{"ManyBreaksCollapse", "<p>a</p><br><br><br><br><p>b</p>", "a\n\nb"},
        Case{"EntitiesDecoded", "<p>Fish &amp; chips &lt;3 &nbsp;&copy;</p>",
             "Fish & chips <3 \u00a0\u00a9"},
        // Tables keep their cells apart: one row a line.
        Case{"Table",
             "<table><tr><th>День</th><th>Часы</th></tr><tr><td>Пн</td><td>10</td></tr>"
             "<tr><td>Вт</td><td><p>11</p>\n<p>12 | 13</p></td></tr></table>",
             "| День | Часы |\n| --- | --- |\n| Пн | 10 |\n| Вт | 11 12 \\| 13 |"},
        Case{"TableBetweenText", "<p>before</p><table><tr><td>a</td><td>b</td></tr></table><p>after</p>",
             "before\n\n| a | b |\n| --- | --- |\n\nafter"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each target has an expected result for links and for images. A data:image target passes only as
// an image, a leading space does not get javascript through, a bad percent escape is refused and
// the empty target is accepted.
TEST(HtmlToMarkdownHelpersTest, SafeTargets) {
  struct T {
    const char* target;
    bool href;
    bool image;
  };
  const T cases[] = {
      {"https://a.b/", true, true},  {"HTTP://A.B", true, true},     {"/rel", true, true},
      {"#frag", true, true},         {"", true, true},               {"mailto:x@y.z", true, true},
      {" javascript:x", false, false}, {"VBScript:x", false, false}, {"data:text/html,x", false, false},
      {"data:image/gif;base64,R0", false, true}, {"ftp://x/", false, false}, {"http://x/%zz", false, false},
  };
  for (const T& c : cases) {
    EXPECT_EQ(isSafeHref(c.target), c.href) << c.target;
    EXPECT_EQ(isSafeImageSrc(c.target), c.image) << c.target;
  }
  // Either argument alone can flag a node. "article-menu" in the first argument and "post"/"body"
  // are not flagged.
  EXPECT_TRUE(isUnlikelyNode("Navigation", ""));
  EXPECT_TRUE(isUnlikelyNode("", "shared-links"));
  EXPECT_FALSE(isUnlikelyNode("", ""));
  EXPECT_FALSE(isUnlikelyNode("article-menu", ""));
  EXPECT_FALSE(isUnlikelyNode("post", "body"));
  // All whitespace is removed, inside the value as well as at its ends, so "\t a\nb\r " becomes
  // "ab".
  EXPECT_EQ(normalizeAttr("\t a\nb\r "), "ab");
}

// ---- Hostile input: no crash, bounded time and output ----------------------------------------

std::string Repeat(std::string_view s, size_t n) {
  // Reserving once avoids repeated growth when building the 100000-copy inputs below.
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Each opener is repeated 100000 times before a final "end". That text must survive, and the
// output must stay under four times the input size.
TEST(HtmlToMarkdownRobustnessTest, DeepNestingStaysLinear) {
  // Each of these nests 100 000 levels: unbounded, HTML5 tree building
  // alone would take minutes.
  for (std::string_view open : {"<div>", "<b>", "<ul><li>", "<blockquote>", "<a href=/x><span>",
                                "<div/>", "<table><tr><td>", "<svg><g>"}) {
    std::string html = Repeat(open, 100000) + "end";
    auto md = HtmlToMarkdown(html);
    ASSERT_TRUE(md.has_value()) << open;
    EXPECT_THAT(*md, HasSubstr("end")) << open;
    EXPECT_LT(md->size(), html.size() * 4) << open;
  }
}

TEST(HtmlToMarkdownRobustnessTest, UnclosedHugeAndInvalid) {
  // 2 << 20 gives a 2097152-byte href. The paragraph after it must still come through.
  std::string huge_attr = "<a href=\"/" + std::string(2 << 20, 'x') + "\">link</a><p>after</p>";
  auto md = HtmlToMarkdown(huge_attr);
  ASSERT_TRUE(md.has_value());
  EXPECT_THAT(*md, HasSubstr("after"));

  // No element is ever closed. Text both before the table and inside the trailing pre must still
  // appear.
  std::string unclosed = "<p><b><i><a href='/x'>text<table><td>cell<ul><li>item<pre>code";
  md = HtmlToMarkdown(unclosed);
  ASSERT_TRUE(md.has_value());
  EXPECT_THAT(*md, HasSubstr("text"));
  EXPECT_THAT(*md, HasSubstr("code"));

  // Bytes that do not form valid text, and embedded NULs, must not stop conversion. Only the
  // leading "ok" is checked.
  std::string invalid = "<p>ok \xff\xfe\xc3 bytes \xe2\x82</p><p>\x00zero</p>";
  // The length argument keeps the NUL bytes, which constructing from a plain char pointer would
  // cut at the first NUL.
  invalid.append(std::string("\0<b>\0</b>", 9));
  md = HtmlToMarkdown(invalid);
  ASSERT_TRUE(md.has_value());
  EXPECT_THAT(*md, HasSubstr("ok"));

  // Edge inputs: empty gives empty, a lone "<" is kept as text, and an unterminated comment yields
  // nothing.
  EXPECT_EQ(Md(""), "");
  EXPECT_EQ(Md("<"), "<");
  EXPECT_EQ(Md("<!-- only a comment"), "");
}

// At limit 3 nothing here may be stripped. That covers tag-like text inside script and textarea,
// self-closing tags, and list items left open.
TEST(HtmlToMarkdownRobustnessTest, NestingPrepassLeavesOrdinaryPagesAlone) {
  std::string page =
      "<!DOCTYPE html><html><body><svg><path d='M0'/><path/></svg><p>a<br/>b<img src=x />"
      "<script>if (a<b) { document.write('<div><div>'); }</script>"
      "<textarea><div><div></textarea><ul><li>x<li>y</ul></body></html>";
  EXPECT_EQ(limitNesting(page, 3), page);
  // Past the limit, tags go and their text stays.
  EXPECT_EQ(limitNesting("<div><div><div>x</div>y</div>z</div>", 2), "<div><div>xy</div>z</div>");
  // The quoted ">" inside title does not end the tag, so the whole <i ...> tag is removed at limit
  // 1.
  EXPECT_EQ(limitNesting("<b><i title='a>b'>t</i></b>", 1), "<b>t</b>");
}

}  // namespace
}  // namespace velmor::webtools
