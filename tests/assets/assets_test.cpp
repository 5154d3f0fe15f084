#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <string>

#include "assets/assets.h"

namespace velmor::assets {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(EmbeddedTest, LoadingPageIsPackedWithItsText) {
  auto page = Bootstrap().Open("index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(std::string(*page), HasSubstr("<html lang=\"ru\">"));
  EXPECT_THAT(std::string(*page), HasSubstr("<p>Загрузка…</p>"));
  EXPECT_THAT(std::string(*page), HasSubstr("<title>Velmor</title>"));
  EXPECT_THAT(std::string(*page), Not(HasSubstr("<script")));
}

TEST(EmbeddedTest, DistHoldsAnIndexPageUnderDist) {
  // Either the built interface or the placeholder page: both have one.
  EXPECT_TRUE(Dist().IsDir("dist"));
  auto index = Dist().Open("dist/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_THAT(std::string(*index), HasSubstr("<html lang=\"ru\">"));
  // Dist carries only the interface, not the loading page.
  EXPECT_FALSE(Dist().IsDir("bootstrap"));
  EXPECT_TRUE(Embedded().Open("bootstrap/index.html").has_value());
}

// Inflates a gzip member; nullopt when it is not one.
std::optional<std::string> Gunzip(std::string_view packed) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The build packs a gzip form beside each text file that shrinks: it
// inflates to the file, and files of a few KiB of text always have one.
TEST(EmbeddedTest, GzipFormsInflateToTheirFiles) {
  for (const std::string& name : Embedded().Files()) {
    SCOPED_TRACE(name);
    auto content = Embedded().Open(name);
    ASSERT_TRUE(content);
    auto packed = Embedded().OpenGzip(name);
    const bool text = name.ends_with(".html") || name.ends_with(".js") || name.ends_with(".css");
    if (text && content->size() >= 4096) EXPECT_TRUE(packed);
    if (!packed) continue;
    EXPECT_LE(packed->size(), content->size() * 9 / 10);
    EXPECT_EQ(Gunzip(*packed), std::string(*content));
  }
  // The forms are found through the interface's own tree too.
  for (const std::string& name : Dist().Files()) {
    EXPECT_EQ(Dist().OpenGzip(name).has_value(), Embedded().OpenGzip(name).has_value()) << name;
  }
}

TEST(FileTreeTest, GzipFormsGoWithTheirFiles) {
  FileTree tree = FileTree::FromFiles({{"dist/app.js", "plain"}, {"dist/a.png", "png"}},
                                      {{"dist/app.js", "packed"}, {"dist/none.js", "x"}});
  EXPECT_EQ(tree.OpenGzip("dist/app.js").value_or("?"), "packed");
  EXPECT_FALSE(tree.OpenGzip("dist/a.png"));
  EXPECT_FALSE(tree.OpenGzip("dist/none.js"));  // no such file
  auto sub = tree.Sub("dist");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->OpenGzip("app.js").value_or("?"), "packed");
  EXPECT_EQ(sub->Open("app.js").value_or("?"), "plain");
}

TEST(FileTreeTest, LooksUpFilesAndFolders) {
  FileTree tree = FileTree::FromFiles({{"dist/index.html", "<html>"},
                                       {"dist/assets/app.js", "js"},
                                       {"dist/assets/img/a.png", "png"},
                                       {"top.txt", ""}});
  EXPECT_EQ(tree.Open("dist/assets/app.js").value_or("?"), "js");
  EXPECT_EQ(tree.Open("top.txt").value_or("?"), "");  // empty file is still a file
  EXPECT_FALSE(tree.Open("dist").has_value());       // a folder is not a file
  EXPECT_FALSE(tree.Open("dist/assets/app").has_value());
  EXPECT_TRUE(tree.IsDir(""));
  EXPECT_TRUE(tree.IsDir("dist/assets"));
  EXPECT_FALSE(tree.IsDir("dist/asset"));  // a name prefix is not a folder
  EXPECT_FALSE(tree.IsDir("top.txt"));
  EXPECT_THAT(tree.Folders(), ElementsAre("dist", "dist/assets", "dist/assets/img"));
  EXPECT_THAT(tree.Files(), ElementsAre("dist/assets/app.js", "dist/assets/img/a.png",
                                        "dist/index.html", "top.txt"));
}

TEST(FileTreeTest, SubTreeSharesContentAndOutlivesParent) {
  auto sub = [] {
    FileTree tree = FileTree::FromFiles({{"dist/index.html", "<html>"},
                                         {"dist/assets/app.js", "js"},
                                         {"other/x", "x"}});
    return tree.Sub("dist");
  }();
  ASSERT_TRUE(sub.has_value());
  EXPECT_THAT(sub->Files(), ElementsAre("assets/app.js", "index.html"));
  EXPECT_EQ(sub->Open("index.html").value_or("?"), "<html>");

  FileTree tree = FileTree::FromFiles({{"a/b", "1"}});
  auto missing = tree.Sub("dist");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open dist: file does not exist");
  EXPECT_TRUE(FileTree().Empty());
  EXPECT_FALSE(FileTree().IsDir(""));
}

}  // namespace
}  // namespace velmor::assets
