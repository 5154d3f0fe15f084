/*
 * Builds the edit preview: a summary for the model and a unified diff for the person. Both texts
 * are split into lines that keep their line feeds, and each distinct line is mapped to an integer
 * id. LcsFinder marks which ids on each side belong to no common subsequence. The marked lines are
 * grouped into Change runs, which are merged into hunks with three lines of context. DiffResult
 * skips oversized inputs and cuts long diffs at a UTF-8 and line boundary.
 */
#include "tools/diff.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/strings.h"

namespace velmor::tools {

namespace {

// Because the marker is an ordinary entry in the line list, adding or removing only the final line
// feed still produces a hunk.
constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file\n";
constexpr std::string_view kNoChange = "(no content change)";
constexpr std::string_view kTruncatedNote =
    "\n[diff preview truncated; call read_file for the full edited contents]";
constexpr int kContext = 3;

// Longest common subsequence of two sequences of line ids, by the
// linear-space divide-and-conquer form of the O(ND) greedy algorithm: each
// step finds the middle snake of the shortest edit script and recurses on
// the two sides. Lines left in the "changed" sets are deletions from a and
// insertions into b.
class LcsFinder {
 public:
  LcsFinder(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), changed_a(a.size(), true), changed_b(b.size(), true) {
    // Diagonals run from -(n+m)-1 to n+m+1, counting the k±1 lookups. An offset of n+m+1 maps them
    // onto indices 0 to 2(n+m)+2.
    size_t size = 2 * (a.size() + b.size()) + 3;
    fwd_.assign(size, 0);
    bwd_.assign(size, 0);
    offset_ = static_cast<int>(a.size() + b.size()) + 1;
  }

  void Run() { compare(0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size())); }

 private:
  struct Snake {
    int x, y, u, v;
  };

  void match(int x, int y) {
    changed_a[static_cast<size_t>(x)] = false;
    changed_b[static_cast<size_t>(y)] = false;
  }

  // Equal prefix and suffix lines are matched first. What remains is split at the middle snake,
  // and each side is solved recursively.
  void compare(int a0, int a1, int b0, int b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) match(a0++, b0++);
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) match(--a1, --b1);
    // When one side is empty, every remaining line on the other side stays marked as changed: a
    // pure insertion or deletion.
    if (a0 == a1 || b0 == b1) return;
    Snake s = middleSnake(a0, a1, b0, b1);
    compare(a0, s.x, b0, s.y);
    // The snake is a diagonal run of equal lines, so u - x equals v - y.
    for (int x = s.x, y = s.y; x < s.u; ++x, ++y) match(x, y);
    compare(s.u, a1, s.v, b1);
  }

  int& F(int k) { return fwd_[static_cast<size_t>(k + offset_)]; }
  int& B(int k) { return bwd_[static_cast<size_t>(k + offset_)]; }

  // Forward paths run on diagonals k = x - y from (a0, b0); backward paths
  // run from (a1, b1) on the reversed sequences, where diagonal c holds the
  // forward diagonal delta - c. Coordinates are relative to (a0, b0).
  Snake middleSnake(int a0, int a1, int b0, int b1) {
    const int n = a1 - a0;
    const int m = b1 - b0;
    const int delta = n - m;
    // The two paths can first meet in the forward pass when delta is odd, and in the backward pass
    // when it is even.
    const bool odd = (delta & 1) != 0;
    // Half of the longest possible edit script (n + m), rounded up.
    const int max_d = (n + m + 1) / 2;
    // This seeds d = 0: at k = 0 the path starts at x = F(1) = 0.
    F(1) = 0;
    B(1) = 0;
    for (int d = 0; d <= max_d; ++d) {
      for (int k = -d; k <= d; k += 2) {
        // The path either moves down from diagonal k+1 (an insertion, same x) or right from k-1 (a
        // deletion, x + 1), whichever reaches further.
        int x = (k == -d || (k != d && F(k - 1) < F(k + 1))) ? F(k + 1) : F(k - 1) + 1;
        int y = x - k;
        const int xs = x, ys = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        F(k) = x;
        const int c = delta - k;
        // The backward pass has finished only d-1 steps at this point, hence the narrower range
        // for c. The paths overlap once their combined reach covers n.
        if (odd && c >= -(d - 1) && c <= d - 1 && x + B(c) >= n) {
          return {a0 + xs, b0 + ys, a0 + x, b0 + y};
        }
      }
      for (int c = -d; c <= d; c += 2) {
        int x = (c == -d || (c != d && B(c - 1) < B(c + 1))) ? B(c + 1) : B(c - 1) + 1;
        int y = x - c;
        const int xs = x, ys = y;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        B(c) = x;
        const int k = delta - c;
        if (!odd && k >= -d && k <= d && x + F(k) >= n) {
          // Backward offsets are turned into forward coordinates measured from the end of each
          // range.
          return {a1 - x, b1 - y, a1 - xs, b1 - ys};
        }
      }
    }
    // Unreachable for sequences with at least one element each.
    return {a1, b1, a1, b1};
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<int> fwd_, bwd_;
  int offset_ = 0;

 public:
  std::vector<bool> changed_a, changed_b;
};

// One run of changed lines: old lines [a0, a0 + del), new [b0, b0 + ins).
struct Change {
  int a0, del, b0, ins;
};

// Line numbers are 1-based. With start 4: count 0 gives "4,0", count 1 gives "5", and count 3
// gives "5,3".
void appendRange(std::string& out, int start, int count) {
  // An empty range names the line before it; a single line has no count.
  if (count == 0) {
    fmt::format_to(std::back_inserter(out), "{},0", start);
  } else if (count == 1) {
    fmt::format_to(std::back_inserter(out), "{}", start + 1);
  } else {
    fmt::format_to(std::back_inserter(out), "{},{}", start + 1, count);
  }
}

}  // namespace

// "a\nb" counts 2 lines, and "a\n" counts 1.
size_t countDiffLines(std::string_view content) {
  if (content.empty()) return 0;
  size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  if (content.back() != '\n') ++lines;
  return lines;
}

bool exceedsDiffPreviewLimits(std::string_view old_content, std::string_view new_content) {
  return old_content.size() > kDiffPreviewMaxBytes || new_content.size() > kDiffPreviewMaxBytes ||
         countDiffLines(old_content) > kDiffPreviewMaxLines ||
         countDiffLines(new_content) > kDiffPreviewMaxLines;
}

// "x" splits into {"x\n", marker}, while "x\n" splits into {"x\n"}.
std::vector<std::string> splitDiffLinesPreservingEOF(std::string_view content) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < content.size()) {
    size_t nl = content.find('\n', i);
    if (nl == std::string_view::npos) {
      // lacksTrailingNewline: the last line is closed and marked.
      lines.emplace_back(content.substr(i));
      lines.back() += '\n';
      lines.emplace_back(kNoNewlineMarker);
      break;
    }
    lines.emplace_back(content.substr(i, nl + 1 - i));
    i = nl + 1;
  }
  return lines;
}

// "\\dir\\f.txt" becomes "dir/f.txt", and "///" becomes "file".
std::string diffDisplayPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  size_t start = out.find_first_not_of('/');
  out.erase(0, start == std::string::npos ? out.size() : start);
  return out.empty() ? std::string("file") : out;
}

core::Result<std::string> buildUnifiedDiff(std::string_view path, std::string_view old_content,
                                           std::string_view new_content) {
  const std::vector<std::string> a = splitDiffLinesPreservingEOF(old_content);
  const std::vector<std::string> b = splitDiffLinesPreservingEOF(new_content);
  // Both sides share one map, so equal lines get equal ids. The keys view strings owned by a and
  // b, which outlive the map.
  std::unordered_map<std::string_view, int> ids;
  auto to_ids = [&](const std::vector<std::string>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
      // try_emplace keeps the existing id of a line seen before. A new line gets the next id,
      // which is the current size.
      out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
    }
    return out;
  };
  const std::vector<int> ia = to_ids(a);
  const std::vector<int> ib = to_ids(b);
  LcsFinder lcs(ia, ib);
  lcs.Run();

  std::vector<Change> changes;
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  // The two sides are walked in step. An unchanged pair advances both indices; otherwise the
  // maximal run of deletions, then insertions, at this point becomes one Change.
  for (int i = 0, j = 0; i < n || j < m;) {
    if (i < n && j < m && !lcs.changed_a[static_cast<size_t>(i)] &&
        !lcs.changed_b[static_cast<size_t>(j)]) {
      ++i, ++j;
      continue;
    }
    Change c{i, 0, j, 0};
    while (i < n && lcs.changed_a[static_cast<size_t>(i)]) ++i;
    while (j < m && lcs.changed_b[static_cast<size_t>(j)]) ++j;
    c.del = i - c.a0;
    c.ins = j - c.b0;
    changes.push_back(c);
  }
  if (changes.empty()) return std::string(kNoChange);

  std::string out;
  const std::string shown = diffDisplayPath(path);
  out += "--- a/" + shown + "\n+++ b/" + shown + "\n";
  size_t first = 0;
  while (first < changes.size()) {
    // Changes closer than twice the context share one hunk.
    size_t last = first;
    while (last + 1 < changes.size() &&
           changes[last + 1].a0 - (changes[last].a0 + changes[last].del) <= 2 * kContext) {
      ++last;
    }
    const Change& c0 = changes[first];
    const Change& c1 = changes[last];
    const int before = std::min(kContext, c0.a0);
    const int a_start = c0.a0 - before;
    // Lines before the first change are unchanged on both sides, so the same context count applies
    // to the new side.
    const int b_start = c0.b0 - before;
    const int after = std::min(kContext, n - (c1.a0 + c1.del));
    const int a_end = c1.a0 + c1.del + after;
    // Trailing context is also unchanged, so it spans the same number of lines after the last run
    // on both sides.
    const int b_end = c1.b0 + c1.ins + after;
    out += "@@ -";
    appendRange(out, a_start, a_end - a_start);
    out += " +";
    appendRange(out, b_start, b_end - b_start);
    out += " @@\n";
    int i = a_start;
    for (size_t k = first; k <= last; ++k) {
      const Change& c = changes[k];
      // Context lines are taken from the old side, since they are equal on both sides.
      for (; i < c.a0; ++i) out.append(" ").append(a[static_cast<size_t>(i)]);
      for (int d = 0; d < c.del; ++d) out.append("-").append(a[static_cast<size_t>(c.a0 + d)]);
      for (int s = 0; s < c.ins; ++s) out.append("+").append(b[static_cast<size_t>(c.b0 + s)]);
      i = c.a0 + c.del;
    }
    for (; i < a_end; ++i) out.append(" ").append(a[static_cast<size_t>(i)]);
    first = last + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return std::string(kNoChange);
  return out;
}

std::pair<std::string, bool> truncateDiffPreview(std::string_view text, long limit) {
  // A limit of zero or less means the text is never cut.
  if (limit <= 0 || text.size() <= static_cast<size_t>(limit)) return {std::string(text), false};
  // The longest prefix of whole, valid characters within the limit.
  size_t end = 0;
  while (end < static_cast<size_t>(limit)) {
    core::DecodedRune r = core::DecodeRune(text.substr(end));
    // Decoding stops before any invalid byte, so the kept prefix is always valid UTF-8.
    bool invalid = r.rune == core::kRuneError && r.size == 1;
    if (invalid || end + r.size > static_cast<size_t>(limit)) break;
    end += r.size;
  }
  std::string_view prefix = text.substr(0, end);
  auto trim_lf = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  };
  std::string_view cut = prefix;
  size_t nl = prefix.rfind('\n');
  // The prefix is cut at its last line break unless that break is its first byte. If nothing
  // remains after trimming, the prefix itself is used. Example: with limit 10, "abc\ndefghijkl"
  // gives "abc".
  if (nl != std::string_view::npos && nl > 0) cut = prefix.substr(0, nl);
  cut = trim_lf(cut);
  if (!cut.empty()) return {std::string(cut), true};
  return {std::string(trim_lf(prefix)), true};
}

ToolResult DiffResult(std::string_view path, std::string_view old_content,
                      std::string_view new_content) {
  const std::string summary = fmt::format("File edited: {}", path);
  if (exceedsDiffPreviewLimits(old_content, new_content)) {
    ToolResult r = SilentResult(summary + "\n[diff preview skipped: file too large for inline preview]");
    return r;
  }
  auto diff = buildUnifiedDiff(path, old_content, new_content);
  if (!diff) {
    std::string text = fmt::format("{}\n[diff unavailable: {}]", summary, diff.error().Message());
    // In the error case the model and the person see the same text.
    ToolResult r = NewToolResult(text);
    r.ForUser = text;
    return r;
  }
  auto [shown, cut] = truncateDiffPreview(*diff, static_cast<long>(kDiffPreviewDisplayBytes));
  ToolResult r = NewToolResult(summary);
  r.ForUser = fmt::format("{}\n```diff\n{}\n```", summary, shown);
  if (cut) r.ForUser += kTruncatedNote;
  // The diff itself goes only into ForUser. The model's text gains just the no-change note or the
  // truncation note.
  if (*diff == kNoChange) {
    r.ForLLM += "\n";
    r.ForLLM += kNoChange;
  } else if (cut) {
    r.ForLLM += kTruncatedNote;
  }
  return r;
}

}  // namespace velmor::tools
