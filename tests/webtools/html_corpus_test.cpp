// The converter over real pages: every HTML page that Debian's Python
// documentation (python3.11-doc, installed by scripts/setup.sh) and the other
// installed packages ship. No crash, output bounded by the input, and the
// same output every time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "webtools/html_markdown.h"

namespace velmor::webtools {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Pages(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".html") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HtmlCorpusTest, DebianPagesConvertStably) {
  const fs::path python = "/usr/share/doc/python3.11/html";
  std::vector<fs::path> pages = Pages(python);
  ASSERT_GT(pages.size(), 100u) << "python3.11-doc is not installed (scripts/setup.sh installs it)";
  for (const fs::path& p : Pages("/usr/share/doc")) {
    if (p.string().rfind(python.string(), 0) != 0) pages.push_back(p);
  }
  size_t converted = 0;
  size_t with_text = 0;
  for (const fs::path& p : pages) {
    std::string html = Read(p);
    auto first = HtmlToMarkdown(html);
    ASSERT_TRUE(first.has_value()) << p;
    if (converted % 8 == 0) {  // the same page again gives the same text
      auto second = HtmlToMarkdown(html);
      ASSERT_TRUE(second.has_value()) << p;
      EXPECT_EQ(*first, *second) << p;
    }
    EXPECT_LE(first->size(), html.size() * 2 + 64) << p;
    ++converted;
    if (!first->empty()) ++with_text;
  }
  // Nearly every page has readable text once furniture is gone.
  EXPECT_GT(with_text, converted * 9 / 10);

  // One known page, in part.
  auto tutorial = HtmlToMarkdown(Read(python / "tutorial/introduction.html"));
  ASSERT_TRUE(tutorial.has_value());
  EXPECT_NE(tutorial->find("# 3. An Informal Introduction to Python"), std::string::npos)
      << tutorial->substr(0, 400);
  EXPECT_NE(tutorial->find("```\n>>> "), std::string::npos);
}

TEST(HtmlCorpusTest, ParsingInPiecesGivesTheSameText) {
  // Large pages are parsed a piece at a time, freeing what has been walked;
  // small pieces end inside every kind of markup these pages have.
  std::vector<fs::path> pages = Pages("/usr/share/doc/python3.11/html");
  ASSERT_GT(pages.size(), 100u) << "python3.11-doc is not installed (scripts/setup.sh installs it)";
  for (const fs::path& p : pages) {
    std::string html = Read(p);
    auto whole = HtmlToMarkdownInPieces(html, 0);
    auto pieces = HtmlToMarkdownInPieces(html, 4096);
    ASSERT_TRUE(whole.has_value() && pieces.has_value()) << p;
    ASSERT_EQ(*pieces, *whole) << p;
  }
}

}  // namespace
}  // namespace velmor::webtools
