// HtmlToMarkdownPrefix and parsing in pieces against converting the whole
// page at once: the prefix must be the start of the whole text, byte for
// byte, and the pieces must give all of it. Checked on real pages and on
// pages built so that a start or a piece ends inside tables, lists,
// preformatted blocks, quotations, unclosed and misnested tags, multibyte
// text, and before tags that change earlier content.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webtools/html_markdown.h"

namespace velmor::webtools {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Full(std::string_view html) {
  auto md = HtmlToMarkdown(html);
  EXPECT_TRUE(md.has_value());
  return md ? *md : std::string();
}

// Checks one page at one length; true when the start was enough.
bool CheckHead(std::string_view html, const std::string& full, size_t want,
               const std::string& what) {
  std::optional<std::string> head = HtmlToMarkdownPrefix(html, want);
  if (!head) {
    return false;
  }
  EXPECT_GT(head->size(), want) << what;
  EXPECT_LE(head->size(), full.size()) << what;
  size_t same = std::mismatch(head->begin(), head->end(), full.begin(), full.end()).first -
                head->begin();
  EXPECT_EQ(same, head->size()) << what << ": differs at byte " << same << "\nhead: "
                                << head->substr(same > 80 ? same - 80 : 0, 160) << "\nfull: "
                                << full.substr(same > 80 ? same - 80 : 0, 160);
  return true;
}

TEST(HtmlToMarkdownPrefixTest, DebianPythonPagesGiveTheStartOfTheirWholeText) {
  const fs::path root = "/usr/share/doc/python3.11/html";
  std::vector<fs::path> pages;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".html") pages.push_back(e.path());
  }
  std::sort(pages.begin(), pages.end());
  ASSERT_GT(pages.size(), 100u) << "python3.11-doc is not installed (scripts/setup.sh installs it)";
  size_t long_pages = 0;
  size_t settled = 0;
  for (const fs::path& p : pages) {
    std::string html = Read(p);
    std::string full = Full(html);
    for (size_t want : {100, 3000, 50000}) {
      bool used = CheckHead(html, full, want, p.string() + " want " + std::to_string(want));
      if (full.size() <= want) {
        EXPECT_FALSE(used) << p << " want " << want;  // nothing longer to give
      } else if (html.size() > (16 << 10) * 2 && want == 3000) {
        ++long_pages;
        if (used) ++settled;
      }
    }
  }
  // The start settles it for most long pages (else the test shows nothing).
  EXPECT_GT(settled, long_pages * 3 / 4) << settled << " of " << long_pages;
}

// Ordinary text before and after `middle`, so that the converted start
// ends at every point of it as `want` grows.
std::string Page(std::string_view head, std::string_view middle, std::string_view tail = "") {
  std::string html = "<!DOCTYPE html><html><head><title>T</title>" + std::string(head) +
                     "</head><body><div class=\"body\"><article>";
  for (size_t i = 0, start = html.size(); html.size() - start < (24 << 10); ++i) {
    html += "<p>Paragraph " + std::to_string(i) + " of plain text, <b>bold</b> and <a href=\"/x" +
            std::to_string(i) + "\">a link</a>.</p>\n";
  }
  html += middle;
  for (int i = 0; i < 300; ++i) html += "<p>After " + std::to_string(i) + " more text.</p>\n";
  html += tail;
  return html;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct HostileCase {
  const char* name;
  std::string html;
  bool settles;  // the start is expected to be enough for some lengths
};

class HtmlToMarkdownPrefixHostileTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HtmlToMarkdownPrefixHostileTest, SameAsTheWholePageCut) {
  const HostileCase& c = GetParam();
  std::string full = Full(c.html);
  // Parsed in pieces (freeing what has been walked), the page gives the same text.
  for (size_t piece : {1000, 7777}) {
    auto pieces = HtmlToMarkdownInPieces(c.html, piece);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(*pieces, HtmlToMarkdownInPieces(c.html, 0).value()) << piece;
  }
  if (c.settles) {
    ASSERT_GT(full.size(), 12000u);
  }
  int used = 0;
  for (size_t want = 6000; want < 40000; want += 997) {
    if (CheckHead(c.html, full, want, "want " + std::to_string(want))) ++used;
  }
  if (c.settles) {
    EXPECT_GT(used, 0);
  } else {
    EXPECT_EQ(used, 0);
  }
}

const std::string kRows = Repeat("<tr><td>Пн</td><td>10</td></tr>\n", 400);
const std::string kItems = Repeat("<li>item <i>one</i></li>\n", 500);

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToMarkdownPrefixHostileTest,
    testing::Values(
        HostileCase{"TableWithStrayText",
                    Page("", "<table>" + kRows + "stray words" + kRows + "</table>"), true},
        HostileCase{"TableNeverClosed", Page("", "<table>" + kRows + kRows), true},
        HostileCase{"NestedLists",
                    Page("", "<ol>" + kItems + "<li><ul>" + kItems + "</ul></li>" + kItems + "</ol>"),
                    true},
        HostileCase{"Preformatted",
                    Page("", "<pre>" + Repeat("line  with   blanks\n\n\n   indented\n", 600) + "</pre>"),
                    true},
        HostileCase{"Quotation",
                    Page("", "<blockquote>" + Repeat("<p>quoted</p>\n-\n", 800) + "</blockquote>"),
                    true},
        HostileCase{"UnclosedFormatting",
                    Page("", "<b>" + Repeat("<p>bold para <i>and more", 900)), true},
        HostileCase{"MisnestedFormatting",
                    Page("", Repeat("<b>x<p>y</b>z</p><a href=\"/q\">q<div>w</a>e</div>\n", 500)),
                    true},
        HostileCase{"MultibyteText",
                    Page("", Repeat("<p>Съешь же ещё этих мягких французских булок 日本語 🎉</p>", 500)),
                    true},
        HostileCase{"TidyingNearTheCut",
                    Page("", Repeat("<p>-</p><h3></h3>\n\n<li></li><a href=\"<y>\"><img src=\"<x>\"></a> "
                                    "<p>[![](<z></p>\n<p> lead</p>",
                                    400)),
                    true},
        HostileCase{"LongHead",
                    Page("<style>" + std::string(200000, ' ') + "</style><title>x</title>", ""),
                    true},
        HostileCase{"BodyClassLater", Page("", "", "<body class=\"menu\">"), false},
        HostileCase{"HtmlIdLater", Page("", "", "<HTML id=nav>"), false},
        HostileCase{"FramesetLater", Page("", "", "<frameset><frame src=a></frameset>"), false},
        HostileCase{"UnclosedAttribute", Page("", "<a title=\"" + std::string(60000, 'q')), true},
        // Pages of different shapes: the start is parsed in pieces and
        // stops as soon as its text is long enough, wherever that is.
        HostileCase{"TextHeavy",
                    Page("", Repeat("<p>" + Repeat("Длинный абзац обычного текста, words and more "
                                                   "words. ",
                                                   40) +
                                        "</p>\n",
                                    40)),
                    true},
        HostileCase{"MarkupHeavy",
                    Page("", Repeat("<div class=\"c\" data-x=\"" + std::string(200, 'v') +
                                        "\"><span><span id=\"s\"><i></i>w</span></span></div>",
                                    600)),
                    true},
        HostileCase{"ScriptAndStyleAtTheStart",
                    "<!DOCTYPE html><html><body><script>" + Repeat("var x = '<p>no</p>';\n", 6000) +
                        "</script><style>" + Repeat("p { color: red; }\n", 4000) + "</style>" +
                        Page("", ""),
                    true},
        HostileCase{"ShorterThanTheLengths",
                    "<!DOCTYPE html><html><body><script>" + std::string(200000, 'x') +
                        "</script><p>" + Repeat("short text ", 400) + "</p></body></html>",
                    false}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(HtmlToMarkdownPrefixTest, TextJustUnderOrOverTheLength) {
  // Much markup after little text: the start is worth trying at any length.
  std::string html = Page("", "", "<script>" + std::string(300000, 'x') + "</script><p>end</p>");
  std::string full = Full(html);
  ASSERT_GT(full.size(), 1000u);
  for (size_t want : {full.size() + 1, full.size(), full.size() - 1}) {
    EXPECT_FALSE(CheckHead(html, full, want, "want " + std::to_string(want))) << want;
  }
  EXPECT_TRUE(CheckHead(html, full, full.size() - 200, "200 short"));
  // A short page never has a longer start.
  EXPECT_FALSE(HtmlToMarkdownPrefix("<p>short</p>", 3).has_value());
}

}  // namespace
}  // namespace velmor::webtools
