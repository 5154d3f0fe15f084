/*
 * Tests the unified-diff helpers from tools/diff.h: line counting and splitting, display paths,
 * fixed diff cases, preview truncation and the ToolResult that DiffResult builds. The last test
 * checks buildUnifiedDiff against GNU diff -u on generated edits. It writes 300 file pairs into a
 * TempDir, runs every comparison in one shell, and splits that output on a marker line. Before
 * comparing, it strips the two header lines from both sides. The expected strings pin the output
 * format: "a/" and "b/" headers with leading slashes dropped, no final line feed, and "(no content
 * change)" for identical inputs.
 */
#include "tools/diff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "testutil/temp_dir.h"

namespace velmor::tools {
namespace {

// A final line feed adds no line, so "a\n" counts 1 and "\n\n" counts 2. Splitting text without a
// final line feed gives its last line a line feed plus the "No newline" marker line.
TEST(DiffTest, LineCountsAndSplitting) {
  EXPECT_EQ(countDiffLines(""), 0u);
  EXPECT_EQ(countDiffLines("a"), 1u);
  EXPECT_EQ(countDiffLines("a\n"), 1u);
  EXPECT_EQ(countDiffLines("a\nb"), 2u);
  EXPECT_EQ(countDiffLines("\n\n"), 2u);
  EXPECT_EQ(splitDiffLinesPreservingEOF("a\nb"),
            (std::vector<std::string>{"a\n", "b\n", "\\ No newline at end of file\n"}));
  EXPECT_EQ(splitDiffLinesPreservingEOF("a\n"), (std::vector<std::string>{"a\n"}));
  EXPECT_TRUE(splitDiffLinesPreservingEOF("").empty());
  // Backslashes become slashes and leading slashes are dropped. A path that is empty or only "/"
  // is shown as "file".
  EXPECT_EQ(diffDisplayPath("C:\\data\\x.txt"), "C:/data/x.txt");
  EXPECT_EQ(diffDisplayPath("//srv/x.txt"), "srv/x.txt");
  EXPECT_EQ(diffDisplayPath("/"), "file");
  EXPECT_EQ(diffDisplayPath(""), "file");
}

TEST(DiffTest, UnifiedDiffs) {
  struct Case {
    const char* name;
    std::string path, before, after, want;
  };
  std::vector<Case> cases = {
      {"middle word", "notes.txt", "one\ntwo\nthree\n", "one\n2\nthree\n",
       "--- a/notes.txt\n+++ b/notes.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n three"},
      {"same bytes", "x", "a\nb\n", "a\nb\n", "(no content change)"},
      {"empty to empty", "x", "", "", "(no content change)"},
      {"into empty file", "x", "", "new\n", "--- a/x\n+++ b/x\n@@ -0,0 +1 @@\n+new"},
      {"emptied", "x", "old\n", "", "--- a/x\n+++ b/x\n@@ -1 +0,0 @@\n-old"},
      {"last line without line feed", "x", "a\nb", "a\nc",
       "--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n a\n-b\n+c\n \\ No newline at end of file"},
      {"final line feed added", "x", "a\nb", "a\nb\n",
       "--- a/x\n+++ b/x\n@@ -1,3 +1,2 @@\n a\n b\n-\\ No newline at end of file"},
      {"final line feed removed", "x", "a\nb\n", "a\nb",
       "--- a/x\n+++ b/x\n@@ -1,2 +1,3 @@\n a\n b\n+\\ No newline at end of file"},
      {"backslash path", "C:\\data\\x.txt", "a\n", "b\n",
       "--- a/C:/data/x.txt\n+++ b/C:/data/x.txt\n@@ -1 +1 @@\n-a\n+b"},
      {"two hunks", "/abs/f",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", "1\nX\n3\n4\n5\n6\n7\n8\n9\n10\n11\nY\n",
       "--- a/abs/f\n+++ b/abs/f\n@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n"
       "@@ -9,4 +9,4 @@\n 9\n 10\n 11\n-12\n+Y"},
      {"six apart share a hunk", "f", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "X\n2\n3\n4\n5\n6\n7\nY\n9\n",
       "--- a/f\n+++ b/f\n@@ -1,9 +1,9 @@\n-1\n+X\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+Y\n 9"},
  };
  for (const auto& c : cases) {
    auto got = buildUnifiedDiff(c.path, c.before, c.after);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The second argument 0 returns the text unchanged. For "ab\ncd\nef" with 7, the first 7 bytes end
// in "e", so the cut falls back to the last line break and drops that break.
TEST(DiffTest, TruncateDiffPreview) {
  EXPECT_EQ(truncateDiffPreview("abc", 0), std::make_pair(std::string("abc"), false));
  EXPECT_EQ(truncateDiffPreview("abc", 3), std::make_pair(std::string("abc"), false));
  EXPECT_EQ(truncateDiffPreview("ab\ncd\nef", 7), std::make_pair(std::string("ab\ncd"), true));
  // No line break after the first byte: the whole valid prefix is kept.
  EXPECT_EQ(truncateDiffPreview("abcdef", 4), std::make_pair(std::string("abcd"), true));
  EXPECT_EQ(truncateDiffPreview("\nabcdef", 4), std::make_pair(std::string("\nabc"), true));
  // Never inside a character: "я" is two bytes.
  EXPECT_EQ(truncateDiffPreview("яяя", 3), std::make_pair(std::string("я"), true));
  EXPECT_EQ(truncateDiffPreview("\n\n\nabc", 2), std::make_pair(std::string(""), true));
}

// ForLLM carries only the header unless nothing changed, while ForUser wraps the diff in a fence.
// Inputs of 70000 bytes or 2001 lines skip the preview, mark the result Silent and leave ForUser
// empty.
TEST(DiffTest, DiffResultForTheModelAndThePerson) {
  ToolResult edit = DiffResult("n.txt", "one\ntwo\nthree\n", "one\n2\nthree\n");
  EXPECT_EQ(edit.ForLLM, "File edited: n.txt");
  EXPECT_EQ(edit.ForUser,
            "File edited: n.txt\n```diff\n--- a/n.txt\n+++ b/n.txt\n@@ -1,3 +1,3 @@\n one\n-two\n"
            "+2\n three\n```");
  EXPECT_FALSE(edit.Silent);
  EXPECT_FALSE(edit.IsError);
  EXPECT_EQ(edit.ContentForLLM(), "File edited: n.txt");

  ToolResult same = DiffResult("n.txt", "x\n", "x\n");
  EXPECT_EQ(same.ForLLM, "File edited: n.txt\n(no content change)");
  EXPECT_EQ(same.ForUser, "File edited: n.txt\n```diff\n(no content change)\n```");

  for (const std::string& big : {std::string(70000, 'a'), std::string(2001, '\n')}) {
    ToolResult skipped = DiffResult("big.txt", big, big + "x");
    EXPECT_EQ(skipped.ForLLM,
              "File edited: big.txt\n[diff preview skipped: file too large for inline preview]");
    EXPECT_TRUE(skipped.Silent);
    EXPECT_EQ(skipped.ForUser, "");
  }
  // 2000 lines is still shown.
  EXPECT_NE(DiffResult("f", std::string(2000, '\n'), std::string(1999, '\n') + "x\n").ForUser, "");

  // A diff of about 20,000 bytes is cut at a line boundary before 16,384.
  std::string before, after;
  // Cyrillic text makes the diff multibyte throughout, so the cut must also land on a character
  // boundary.
  for (int i = 0; i < 600; ++i) {
    before += "строка номер " + std::to_string(i) + "\n";
    after += "изменённая " + std::to_string(i) + "\n";
  }
  ToolResult cut = DiffResult("long.txt", before, after);
  const std::string note = "\n[diff preview truncated; call read_file for the full edited contents]";
  EXPECT_EQ(cut.ForLLM, "File edited: long.txt" + note);
  ASSERT_TRUE(cut.ForUser.ends_with("\n```" + note));
  // The 4 removed bytes are the closing "\n```" that comes before the note.
  std::string body = cut.ForUser.substr(0, cut.ForUser.size() - note.size() - 4);
  body = body.substr(std::string("File edited: long.txt\n```diff\n").size());
  EXPECT_LE(body.size(), 16384u);
  EXPECT_GT(body.size(), 16000u);
  auto full = buildUnifiedDiff("long.txt", before, after).value();
  EXPECT_EQ(full.compare(0, body.size(), body), 0);
  // The next byte of the full diff is a line feed, which proves the cut fell on a line boundary.
  EXPECT_EQ(full[body.size()], '\n');
}

// GNU diff -u on generated edits gives the same hunks. The generated lines
// are unique, so every shortest edit is the same one.
std::string readCommand(const std::string& cmd) {
  // Returns everything the shell command printed. On popen failure the fixed text contains no
  // marker, so the marker search in the test fails.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Removes the "---" and "+++" lines, whose file names differ between the two tools, and any
// trailing line feeds, leaving only the hunks.
std::string dropHeaders(std::string diff) {
  for (int i = 0; i < 2; ++i) {
    size_t nl = diff.find('\n');
    diff = nl == std::string::npos ? "" : diff.substr(nl + 1);
  }
  while (!diff.empty() && diff.back() == '\n') diff.pop_back();
  return diff;
}

TEST(DiffTest, SameHunksAsGnuDiff) {
  testutil::TempDir dir;
  constexpr int kRounds = 300;
  std::mt19937 rng(20261216);
  int fresh = 0;
  // The counter runs across all rounds, so every generated line is distinct and an inserted line
  // never equals an existing one.
  auto uniqueLine = [&] { return "line " + std::to_string(fresh++) + "\n"; };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> a;
    // Each round starts with 0 to 59 lines and applies 1 to 5 edits of 1 to 4 lines each, at a
    // position from 0 to the size of b.
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) a.push_back(uniqueLine());
    std::vector<std::string> b = a;
    const int edits = 1 + static_cast<int>(rng() % 5);
    for (int e = 0; e < edits; ++e) {
      const int kind = static_cast<int>(rng() % 3);
      const size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
      const size_t len = 1 + rng() % 4;
      // An empty b has nothing to delete, so it always takes an insert.
      if (kind == 0 || b.empty()) {  // insert
        for (size_t k = 0; k < len; ++k) b.insert(b.begin() + static_cast<long>(at), uniqueLine());
      } else {
        // from is clamped to the last index and to to the size. Kind 1 only deletes, and kind 2
        // then inserts len new lines at from.
        size_t from = std::min(at, b.size() - 1);
        size_t to = std::min(b.size(), from + len);
        b.erase(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
        if (kind == 2) {  // replace
          for (size_t k = 0; k < len; ++k) {
            b.insert(b.begin() + static_cast<long>(from), uniqueLine());
          }
        }
      }
    }
    std::string before, after;
    for (const auto& l : a) before += l;
    for (const auto& l : b) after += l;
    testutil::WriteAll(dir / ("a" + std::to_string(round)), before);
    testutil::WriteAll(dir / ("b" + std::to_string(round)), after);
    pairs.emplace_back(std::move(before), std::move(after));
  }
  // One shell runs every comparison; a marker line separates the outputs.
  const std::string marker = "=== next ===\n";
  // The echo runs after every diff, whatever diff's exit status, so the output holds one marker
  // per round.
  std::string gnuAll = readCommand("cd '" + dir.path() + "' && i=0; while [ $i -lt " +
                                   std::to_string(kRounds) +
                                   " ]; do diff -u a$i b$i; echo '=== next ==='; i=$((i+1)); done");
  size_t at = 0;
  for (int round = 0; round < kRounds; ++round) {
    size_t end = gnuAll.find(marker, at);
    ASSERT_NE(end, std::string::npos) << "diff output ends at round " << round;
    std::string gnu = gnuAll.substr(at, end - at);
    at = end + marker.size();
    const auto& [before, after] = pairs[static_cast<size_t>(round)];
    auto ours = buildUnifiedDiff("f", before, after);
    ASSERT_TRUE(ours);
    // GNU diff prints nothing for identical files, while ours returns the fixed note.
    if (before == after) {
      EXPECT_EQ(*ours, "(no content change)");
      EXPECT_EQ(gnu, "");
      continue;
    }
    ASSERT_EQ(dropHeaders(*ours), dropHeaders(gnu)) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::tools
