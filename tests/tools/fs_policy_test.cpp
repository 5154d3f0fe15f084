/*
 * Tests the path rules behind the file tools. The lexical helpers relPath, getSafeRelPath and
 * isWithinWorkspace are covered first, then the extraction of a literal root from an allow-list
 * pattern, and checks that require a pattern to match both the written path and the path after its
 * links are resolved. It also covers resolving a path against its deepest existing ancestor and
 * the error numbers from existingRealPath. The two file system back ends are checked as well:
 * SandboxFs refuses any way out of the workspace, while HostFs takes relative paths from the
 * workspace and follows links wherever they lead. The fixture builds a workspace with links
 * leading outside and one link that stays inside.
 */
#include "tools/fs_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include "testutil/temp_dir.h"

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

// A workspace with a file, a sub-folder, a folder outside it with a secret,
// and inside the workspace links that lead outside. All paths resolved.
class FsPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string();
    ws_ = root_ + "/ws";
    out_ = root_ + "/outside";
    fs::create_directories(ws_ + "/sub");
    fs::create_directories(out_ + "/dir");
    WriteAll(ws_ + "/notes.txt", "inside notes");
    WriteAll(out_ + "/secret.txt", "TOP SECRET");
    // Absolute link to the outside file.
    fs::create_symlink(out_ + "/secret.txt", ws_ + "/secret-link");
    // Absolute link to the outside folder.
    fs::create_symlink(out_, ws_ + "/out-link");
    // Relative link that climbs out of the workspace.
    fs::create_symlink("../outside", ws_ + "/rel-out-link");
    // Relative link that stays inside, pointing at sub.
    fs::create_symlink("sub", ws_ + "/sub-link");
  }

  TempDir tmp_;
  std::string root_, ws_, out_;
};

// relPath works on the text alone. It cleans "." and trailing slashes and compares whole path
// elements, so "/w" to "/w2/f" gives "../w2/f" and not "2/f". Mixing an absolute base with a
// relative target fails, and so does a base of ".." with a relative target.
TEST(PathHelpersTest, RelPath) {
  struct Case {
    std::string base, targ, want;
    bool ok;
  };
  std::vector<Case> cases = {
      {"/a/b", "/a/b", ".", true},         {"/a/b", "/a/b/c/d", "c/d", true},
      {"/a/b", "/a", "..", true},          {"/a/b", "/a/c/d", "../c/d", true},
      {"/a/b/", "/a/b/./c", "c", true},    {"/", "/x", "x", true},
      {"a", "a/b", "b", true},             {".", "x/y", "x/y", true},
      {"/a", "b", "", false},              {"..", "x", "", false},
      {"/w", "/w2/f", "../w2/f", true},
  };
  for (const auto& c : cases) {
    auto got = relPath(c.base, c.targ);
    EXPECT_EQ(got.has_value(), c.ok) << c.base << " " << c.targ;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.base << " " << c.targ;
    }
  }
  EXPECT_EQ(relPath("/a", "b").error().Message(), "Rel: can't make b relative to /a");
}

// The result is relative to /ws and cleaned, and an empty path means ".". Any path whose relative
// form climbs with "..", including "/" and the prefix-sharing "/ws2", counts as an escape, and the
// error quotes the path as given.
TEST(PathHelpersTest, GetSafeRelPath) {
  struct Case {
    std::string path, want, error;
  };
  std::vector<Case> cases = {
      {"notes.txt", "notes.txt", ""},
      {"./notes.txt", "notes.txt", ""},
      {"sub/../notes.txt", "notes.txt", ""},
      {"/ws/notes.txt", "notes.txt", ""},
      {"/ws", ".", ""},
      {".", ".", ""},
      {"", ".", ""},
      {"a//b/", "a/b", ""},
      {"../x.txt", "", "path escapes workspace: ../x.txt"},
      {"sub/../../x.txt", "", "path escapes workspace: sub/../../x.txt"},
      {"/etc/passwd", "", "path escapes workspace: /etc/passwd"},
      {"/ws2/f", "", "path escapes workspace: /ws2/f"},
      {"/", "", "path escapes workspace: /"},
  };
  for (const auto& c : cases) {
    auto got = getSafeRelPath("/ws", c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(getSafeRelPath("", "x").error().Message(), "workspace is not defined");
  // A relative workspace with an absolute path fails inside relPath, and that error is wrapped.
  EXPECT_EQ(getSafeRelPath("rel/ws", "/abs").error().Message(),
            "failed to calculate relative path: Rel: can't make /abs relative to rel/ws");
}

// The check is lexical: "/w/a/../f" is cleaned to "/w/f" and counts as within, a relative path is
// never within an absolute base, and "/" contains every absolute path.
TEST(PathHelpersTest, IsWithinWorkspace) {
  struct Case {
    const char* path;
    const char* base;
    bool within;
  };
  Case cases[] = {
      {"/w", "/w", true},          {"/w/", "/w", true},       {"/w/f", "/w", true},
      {"/w/a/../f", "/w", true},   {"/w2/f", "/w", false},    {"/w/../x", "/w", false},
      {"/", "/w", false},          {"rel", "/w", false},      {"/x", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWithinWorkspace(c.path, c.base), c.within) << c.path << " in " << c.base;
  }
}

// A root is found only when the pattern starts with "^/" and continues with literal characters.
// Escaped characters are unescaped, so "\\." gives "." and an escaped space gives a space. A
// trailing "/" is dropped, and so is a closing group that accepts a separator or the end.
// Unescaped metacharacters, a group, a dangling backslash, a missing "^" or a relative start give
// no root, while "^/srv$" keeps its "$" as part of the root.
TEST(PathHelpersTest, ExtractAllowedPathRoot) {
  struct Case {
    std::string pattern;
    std::optional<std::string> root;
  };
  std::vector<Case> cases = {
      {"^/srv/data(?:/|$)", "/srv/data"},
      {"^/srv/data", "/srv/data"},
      {"^/srv/data/", "/srv/data"},
      {"^/srv/my\\ data(?:\\\\|$)", "/srv/my data"},
      {"^/srv/data\\.d", "/srv/data.d"},
      {"^/srv/da.a", std::nullopt},
      {"^/srv/*", std::nullopt},
      {"^/srv/(a|b)", std::nullopt},
      {"/srv/data", std::nullopt},
      {"^srv/data", std::nullopt},
      {"^", std::nullopt},
      {"^/srv\\", std::nullopt},
      {"^/srv$", "/srv$"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractAllowedPathRoot(c.pattern), c.root) << c.pattern;
  }
}

// matchesAllowedPath tests only the written path against the patterns. isAllowedPath also needs
// the path to match once links are resolved, taking a missing tail from its deepest existing
// ancestor, so out_/dir/not-yet/new.txt passes. A relative path and an empty pattern list allow
// nothing.
TEST_F(FsPolicyTest, AllowedPathsNeedBothTheWrittenAndTheResolvedForm) {
  auto literal = CompileAllowedPathPattern("^" + out_ + "(?:/|$)");
  ASSERT_TRUE(literal);
  AllowedPathPatterns allow{*literal};
  EXPECT_TRUE(matchesAllowedPath(out_ + "/secret.txt", allow));
  EXPECT_TRUE(isAllowedPath(out_ + "/secret.txt", allow));
  EXPECT_TRUE(isAllowedPath(out_ + "/dir/not-yet/new.txt", allow));
  EXPECT_FALSE(isAllowedPath(out_ + "-other/x", allow));
  EXPECT_FALSE(isAllowedPath("relative/x", allow));
  EXPECT_FALSE(isAllowedPath(out_ + "/x", {}));
  // A link inside the allowed folder that leads elsewhere is not allowed.
  fs::create_symlink(ws_, out_ + "/to-ws");
  EXPECT_TRUE(matchesAllowedPath(out_ + "/to-ws/notes.txt", allow));
  // The link to-ws lies inside the allowed folder, but it resolves into the workspace, which the
  // pattern does not cover.
  EXPECT_FALSE(isAllowedPath(out_ + "/to-ws/notes.txt", allow));
  // A real pattern matches anywhere in the path.
  auto suffix = CompileAllowedPathPattern("\\.log$");
  ASSERT_TRUE(suffix);
  EXPECT_TRUE(matchesAllowedPath("/var/x/app.log", {*suffix}));
  EXPECT_FALSE(matchesAllowedPath("/var/x/app.log.1", {*suffix}));
  EXPECT_FALSE(CompileAllowedPathPattern("(unclosed"));
}

// On success the cleaned absolute path is returned, with in-workspace links left unresolved, as
// sub-link shows. With restrict off, outside paths pass. With it on, a path that leaves the
// workspace as written is "outside the workspace", and one that leaves only through a link is
// refused with the symlink message, even when the tail of the path does not exist yet.
TEST_F(FsPolicyTest, ValidatePathWithAllowPaths) {
  struct Case {
    std::string path;
    bool restrict;
    std::string want;   // the absolute path returned
    std::string error;  // or the error
  };
  std::vector<Case> cases = {
      {"notes.txt", true, ws_ + "/notes.txt", ""},
      {"sub/new.txt", true, ws_ + "/sub/new.txt", ""},
      {"sub/deeper/new.txt", true, ws_ + "/sub/deeper/new.txt", ""},
      {"sub-link/x.txt", true, ws_ + "/sub-link/x.txt", ""},
      {ws_ + "/./sub/../notes.txt", true, ws_ + "/notes.txt", ""},
      {out_ + "/secret.txt", false, out_ + "/secret.txt", ""},
      {"../outside/secret.txt", false, out_ + "/secret.txt", ""},
      {out_ + "/secret.txt", true, "", "access denied: path is outside the workspace"},
      {"../outside/secret.txt", true, "", "access denied: path is outside the workspace"},
      {"secret-link", true, "", "access denied: symlink resolves outside workspace"},
      {"out-link/secret.txt", true, "", "access denied: symlink resolves outside workspace"},
      {"out-link/new.txt", true, "", "access denied: symlink resolves outside workspace"},
      {"rel-out-link/dir/new/deeper.txt", true, "",
       "access denied: symlink resolves outside workspace"},
  };
  for (const auto& c : cases) {
    auto got = validatePathWithAllowPaths(c.path, ws_, c.restrict, {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.error) << c.path;
    }
  }
  EXPECT_EQ(validatePathWithAllowPaths("x", "", true, {}).error().Message(),
            "workspace is not defined");
  // A pattern opens a location outside the workspace.
  auto allow = CompileAllowedPathPattern("^" + out_ + "(?:/|$)");
  ASSERT_TRUE(allow);
  // A matching pattern admits an outside path even with restrict on.
  EXPECT_EQ(validatePathWithAllowPaths(out_ + "/secret.txt", ws_, true, {*allow}).value(),
            out_ + "/secret.txt");
}

TEST_F(FsPolicyTest, ResolveAgainstExistingAncestor) {
  // out-link/missing/x: the deepest existing element is out-link, which resolves to out_, and the
  // missing "missing/x" is appended to it.
  EXPECT_EQ(resolveExistingAncestor(ws_ + "/out-link/missing/x").value(), out_);
  EXPECT_EQ(resolvePathAgainstExistingAncestor(ws_ + "/out-link/missing/x").value(),
            out_ + "/missing/x");
  EXPECT_EQ(resolvePathAgainstExistingAncestor(ws_ + "/secret-link").value(),
            out_ + "/secret.txt");
  // A file in the middle of the path is no folder: that is an error, not a
  // missing element.
  EXPECT_FALSE(resolveExistingAncestor(ws_ + "/notes.txt/below"));
  // A ".." climbs from where the link before it leads.
  EXPECT_EQ(resolvePathAgainstExistingAncestor(ws_ + "/out-link/../outside/secret.txt").value(),
            out_ + "/secret.txt");
  // out-link/.. resolves to root_, and root_/gone does not exist, so root_ is the deepest existing
  // ancestor.
  EXPECT_EQ(resolveExistingAncestor(ws_ + "/out-link/../gone/x").value(), root_);
  EXPECT_EQ(resolvePathAgainstExistingAncestor(ws_ + "/sub-link/../notes.txt").value(),
            ws_ + "/notes.txt");
  // "new" does not exist, yet "new/.." is still taken away before out-link is resolved, giving
  // out_/x.
  EXPECT_EQ(resolvePathAgainstExistingAncestor(ws_ + "/new/../out-link/x").value(), out_ + "/x");
}

// The working folder of a command: links resolved when the whole path
// exists, the system's error number when it does not.
TEST_F(FsPolicyTest, ExistingRealPath) {
  // Links are followed all the way, and ".." after sub-link climbs from sub, landing on
  // ws_/notes.txt.
  EXPECT_EQ(existingRealPath(ws_ + "/out-link").value(), out_);
  EXPECT_EQ(existingRealPath(ws_ + "/rel-out-link/dir").value(), out_ + "/dir");
  EXPECT_EQ(existingRealPath(ws_ + "/sub-link/../notes.txt").value(), ws_ + "/notes.txt");
  // Failures return the system error number: ENOENT for a missing element, ENOTDIR for a file in
  // the middle of the path.
  EXPECT_EQ(existingRealPath(ws_ + "/out-link/missing").error(), ENOENT);
  EXPECT_EQ(existingRealPath(ws_ + "/notes.txt/below").error(), ENOTDIR);
}

TEST_F(FsPolicyTest, AllowedPathsJudgeDotDotAfterTheLinks) {
  auto literal = CompileAllowedPathPattern("^" + out_ + "(?:/|$)");
  ASSERT_TRUE(literal);
  AllowedPathPatterns allow{*literal};
  // The link top leads from out_/dir up to root_.
  fs::create_symlink(root_, out_ + "/dir/top");
  // Written, it reads out_/dir/x; the system climbs from root_.
  EXPECT_TRUE(matchesAllowedPath(out_ + "/dir/top/../x", allow));
  EXPECT_FALSE(isAllowedPath(out_ + "/dir/top/../x", allow));
  // Without links in the way, ".." stays inside out_ and both forms match.
  EXPECT_TRUE(isAllowedPath(out_ + "/dir/../dir/x", allow));
}

// At "full" the file tools leave a ".." to the system, after the links
// before it: the file lands where the approval rules judged it would.
TEST_F(FsPolicyTest, HostFsWritesWhereTheSystemResolves) {
  HostFs host(ws_);
  // out-link/.. resolves to root_, so the file lands beside the workspace, and isOutsideFolder
  // reports the same.
  ASSERT_TRUE(host.WriteFile("out-link/../landed.txt", "x"));
  EXPECT_EQ(ReadAll(root_ + "/landed.txt"), "x");
  EXPECT_FALSE(fs::exists(ws_ + "/landed.txt"));
  EXPECT_TRUE(isOutsideFolder("out-link/../landed.txt", ws_));
  // Without links the same spelling stays where it reads.
  ASSERT_TRUE(host.WriteFile("sub/../new/../here.txt", "h"));
  EXPECT_EQ(ReadAll(ws_ + "/here.txt"), "h");
  EXPECT_FALSE(isOutsideFolder("sub/../new/../here.txt", ws_));
  EXPECT_EQ(host.ReadFile("./sub/../notes.txt").value(), "inside notes");
}

// Relative, dotted and absolute spellings, and an in-workspace link followed by "..", all reach
// the same file.
TEST_F(FsPolicyTest, SandboxReachesTheSameFileByEverySpelling) {
  SandboxFs sandbox(ws_);
  for (const std::string& path : std::vector<std::string>{"notes.txt", "./notes.txt",
                                                          "sub/../notes.txt", ws_ + "/notes.txt",
                                                          "sub-link/../notes.txt"}) {
    auto data = sandbox.ReadFile(path);
    ASSERT_TRUE(data) << path << ": " << data.error().Message();
    EXPECT_EQ(*data, "inside notes") << path;
  }
}

// Escapes that show in the text are refused with "path escapes workspace" before anything is
// opened. Escapes through a link fail when the file is opened, with "path escapes from parent". A
// missing file and a folder each get their own message.
TEST_F(FsPolicyTest, SandboxRefusesEveryWayOut) {
  SandboxFs sandbox(ws_);
  struct Case {
    std::string path;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  std::vector<Case> cases = {
      {"../outside/secret.txt", "path escapes workspace: ../outside/secret.txt"},
      {out_ + "/secret.txt", "path escapes workspace: " + out_ + "/secret.txt"},
      {"/proc/self/root" + out_ + "/secret.txt",
       "path escapes workspace: /proc/self/root" + out_ + "/secret.txt"},
      {"secret-link",
       "failed to read file: access denied: open secret-link: path escapes from parent"},
      {"out-link/secret.txt",
       "failed to read file: access denied: open out-link/secret.txt: path escapes from parent"},
      {"rel-out-link/secret.txt",
       "failed to read file: access denied: open rel-out-link/secret.txt: path escapes from parent"},
      {"missing.txt", "failed to read file: file not found: open missing.txt: no such file or directory"},
      {"sub", "failed to read file: read sub: is a directory"},
  };
  for (const auto& c : cases) {
    auto got = sandbox.ReadFile(c.path);
    ASSERT_FALSE(got) << c.path << " read " << *got;
    EXPECT_EQ(got.error().Message(), c.error) << c.path;
  }
  auto opened = sandbox.Open("out-link/secret.txt");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "failed to open file: access denied: open out-link/secret.txt: path escapes from parent");
  // Listing through an outside link, or the workspace's parent, also fails.
  EXPECT_FALSE(sandbox.ReadDir("out-link"));
  EXPECT_FALSE(sandbox.ReadDir(".."));
  // An empty workspace is refused before any file is touched, and a workspace folder that does not
  // exist fails when it is opened.
  EXPECT_EQ(SandboxFs("").ReadFile("x").error().Message(), "workspace is not defined");
  auto noWorkspace = SandboxFs(root_ + "/gone").ReadFile("x");
  ASSERT_FALSE(noWorkspace);
  EXPECT_TRUE(noWorkspace.error().Message().starts_with("failed to open workspace: open "))
      << noWorkspace.error().Message();
}

TEST_F(FsPolicyTest, SandboxWriteCreatesFoldersAndReplacesWhole) {
  SandboxFs sandbox(ws_);
  // The shorter second write replaces the file whole, leaving no tail of the first version.
  ASSERT_TRUE(sandbox.WriteFile("a/b/c.txt", "first version, long"));
  ASSERT_TRUE(sandbox.WriteFile("a/b/c.txt", "second"));
  EXPECT_EQ(ReadAll(ws_ + "/a/b/c.txt"), "second");
  // Written files get mode 0600.
  EXPECT_EQ(testutil::ModeOf(ws_ + "/a/b/c.txt"), 0600u);
  // No temporary file is left in the top folder.
  EXPECT_EQ(testutil::ListNames(ws_),
            (std::vector<std::string>{"a", "notes.txt", "out-link", "rel-out-link", "secret-link",
                                      "sub", "sub-link"}));
  // Through an in-workspace link the file lands in the linked folder.
  ASSERT_TRUE(sandbox.WriteFile("sub-link/x.txt", "x"));
  EXPECT_EQ(ReadAll(ws_ + "/sub/x.txt"), "x");
}

// Writes through outside links fail while the parent folders are created, at the first element,
// which is the link. The checks after the loop show that nothing was created outside and that no
// file with the ".tmp-" prefix was left in the workspace.
TEST_F(FsPolicyTest, SandboxWriteNeverLeavesTheWorkspace) {
  SandboxFs sandbox(ws_);
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {"../outside/new.txt", "path escapes workspace: ../outside/new.txt"},
      {"out-link/new.txt",
       "failed to create parent directories: mkdir out-link: path escapes from parent"},
      {"out-link/dir2/new.txt",
       "failed to create parent directories: mkdir out-link: path escapes from parent"},
      {"rel-out-link/dir/new.txt",
       "failed to create parent directories: mkdir rel-out-link: path escapes from parent"},
  };
  for (const auto& c : cases) {
    auto st = sandbox.WriteFile(c.path, "planted");
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_FALSE(fs::exists(out_ + "/new.txt"));
  EXPECT_FALSE(fs::exists(out_ + "/dir2"));
  EXPECT_FALSE(fs::exists(out_ + "/dir/new.txt"));
  EXPECT_EQ(ReadAll(out_ + "/secret.txt"), "TOP SECRET");
  for (const auto& name : testutil::ListNames(ws_)) EXPECT_FALSE(name.starts_with(".tmp-")) << name;
}

// HostFs follows links and absolute paths outside the workspace, and resolves relative paths from
// it. Its error for a missing file quotes the full absolute path. Folders it creates and files it
// writes get 0600 for the file.
TEST_F(FsPolicyTest, HostFsTakesRelativePathsFromTheWorkspace) {
  HostFs host(ws_);
  EXPECT_EQ(host.ReadFile("notes.txt").value(), "inside notes");
  EXPECT_EQ(host.ReadFile(out_ + "/secret.txt").value(), "TOP SECRET");
  EXPECT_EQ(host.ReadFile("out-link/secret.txt").value(), "TOP SECRET");
  ASSERT_TRUE(host.WriteFile("deep/er/new.txt", "n"));
  EXPECT_EQ(ReadAll(ws_ + "/deep/er/new.txt"), "n");
  EXPECT_EQ(testutil::ModeOf(ws_ + "/deep/er/new.txt"), 0600u);
  auto missing = host.ReadFile("missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed to read file: file not found: open " + ws_ + "/missing.txt: no such file or directory");
  auto names = host.ReadDir(".");
  ASSERT_TRUE(names);
  ASSERT_FALSE(names->empty());
  // "deep" sorts before every other name in the workspace, so it comes first in name order.
  EXPECT_EQ(names->front().name, "deep");
  // The buildFs choice.
  EXPECT_NE(dynamic_cast<SandboxFs*>(buildFs(ws_, true).get()), nullptr);
  EXPECT_NE(dynamic_cast<HostFs*>(buildFs(ws_, false).get()), nullptr);
}

}  // namespace
}  // namespace velmor::tools
