#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
