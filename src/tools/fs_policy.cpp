/*
 * Provides the two file layers behind the tools and the path rules that guard them. HostFs works
 * on host paths, joining relative ones onto its base folder. SandboxFs opens the workspace as a
 * rooted directory handle on every call and hands it a path first made relative by getSafeRelPath.
 * Both wrap read and open errors through classify and write by replacing the target whole: HostFs
 * through WriteFileAtomic, SandboxFs through a temporary file renamed over it. The second half
 * checks paths against the workspace and a list of compiled allow patterns, resolving links
 * through platform::ResolvePath before deciding.
 */
#include "tools/fs_policy.h"

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "fileutil/atomic.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace velmor::tools {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The cleaned parent folder: "." for a bare name, "/" at the top.
std::string parentOf(const std::string& cleaned) {
  // Cutting after the slash keeps it, so "/x" leaves "/" as the top; "a/b" leaves "a/" for
  // CleanPath and a bare "b" gives ".".
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  return platform::CleanPath(cleaned.substr(0, slash + 1));
}

// A relative path appended to a folder as written: empty and "." elements
// dropped, ".." kept for the system to take after the links before it.
std::string joinUnresolved(const std::string& base, const std::string& rel) {
  // Example: base "/w" with "x/./../y" gives "/w/x/../y", leaving the ".." for the system.
  std::string out = base;
  for (std::string_view part : platform::PathElements(rel)) {
    if (part == ".") continue;
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// The three wrappings of a failed read or open: missing, refused, other.
Error classify(std::string_view what, const Error& err, bool confined) {
  // A missing file is checked first; EACCES and EPERM count as refusals, and ErrEscapesParent does
  // too, but only for the sandbox.
  if (core::IsNotExist(err)) {
    return Error::Prefix(fmt::format("failed to {}: file not found: ", what), err);
  }
  int no = err.Errno();
  bool denied = no == EACCES || no == EPERM;
  if (confined) {
    denied = denied || core::Is(err, platform::ErrEscapesParent);
  }
  if (denied) return Error::Prefix(fmt::format("failed to {}: access denied: ", what), err);
  return Error::Prefix(fmt::format("failed to {}: ", what), err);
}

// Runs op on a handle of the workspace with the path made relative to it.
template <typename Op>
auto execute(const std::string& workspace, const std::string& path, Op op)
    -> decltype(op(std::declval<const platform::RootedDir&>(), std::string())) {
  // The workspace handle is opened anew on every call, and the path check runs only once it has
  // opened.
  if (workspace.empty()) return Fail(Error::New("workspace is not defined"));
  auto root = platform::RootedDir::Open(workspace);
  if (!root) return Fail(Error::Prefix("failed to open workspace: ", root.error()));
  auto rel = getSafeRelPath(workspace, path);
  if (!rel) return Fail(rel.error());
  // Paths beneath the handle always use "/" (normalizeRootRelPath).
  std::string normalized = *rel;
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  return op(*root, normalized);
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- host paths -------------------------------------------------------------

std::expected<std::string, int> existingRealPath(const std::string& path) {
  // Results are errno values: a resolve error without one becomes EINVAL, and a path whose tail
  // does not exist yet gives ENOENT, not a partial path.
  auto resolved = platform::ResolvePath(path);
  if (!resolved) {
    int errnum = resolved.error().Errno();
    return std::unexpected(errnum != 0 ? errnum : EINVAL);
  }
  if (resolved->missing > 0) return std::unexpected(ENOENT);
  return std::move(resolved->path);
}

std::string absPath(const std::string& path) {
  if (isAbs(path)) return platform::CleanPath(path);
  auto cwd = platform::CurrentDir();
  // Without a current folder a relative path comes back only cleaned, still relative.
  if (!cwd) return platform::CleanPath(path);
  return platform::JoinPath(*cwd, path);
}

Result<std::string> relPath(const std::string& base, const std::string& targ) {
  std::string b = platform::CleanPath(base);
  std::string t = platform::CleanPath(targ);
  if (b == t) return std::string(".");
  auto cannot = [&] {
    return Fail(Error::New("Rel: can't make " + targ + " relative to " + base));
  };
  // Mixed kinds cannot be related: "/a" against "b" fails.
  if (isAbs(b) != isAbs(t)) return cannot();
  std::vector<std::string_view> be, te;
  if (b != ".") be = platform::PathElements(b);
  if (t != ".") te = platform::PathElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // A base that still climbs with ".." past the common part has no known place to climb back from,
  // so "../a" against "b" fails.
  if (common < be.size() && be[common] == "..") return cannot();
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  // Example: base "/a/b" and target "/a/c/d" share one element and give "../c/d".
  return out.empty() ? std::string(".") : out;
}

bool isLocalPath(std::string_view path) {
  if (path.empty() || isAbs(path)) return false;
  std::string cleaned = platform::CleanPath(path);
  // Cleaning first means "a/../b" counts as local while "a/../../b" becomes "../b" and does not.
  return cleaned != ".." && !cleaned.starts_with("../");
}

// ---- HostFs -----------------------------------------------------------------

std::string HostFs::resolve(const std::string& path) const {
  // Absolute paths, and any path when base_ is empty, pass through untouched; others are appended
  // to base_ as written.
  if (base_.empty() || isAbs(path)) return path;
  return joinUnresolved(base_, path);
}

Result<platform::ReadableFile> HostFs::Open(const std::string& path) const {
  auto file = platform::OpenRead(resolve(path));
  if (!file) return Fail(classify("open file", file.error(), false));
  return file;
}

Result<std::vector<platform::DirEntry>> HostFs::ReadDir(const std::string& path) const {
  return platform::ReadDirSorted(resolve(path));
}

Result<std::string> HostFs::ReadFile(const std::string& path) const {
  auto data = platform::ReadFile(resolve(path));
  if (!data) return Fail(classify("read file", data.error(), false));
  return data;
}

Status HostFs::WriteFile(const std::string& path, std::string_view data) const {
  std::string target = resolve(path);
  // The folder as written: a ".." in it is the system's to take, after the
  // links before it, as the approval rules judged it.
  std::string dir = platform::DirName(target);
  // No folder is made for a bare name or the top; deeper ones get mode 0755, and the file itself
  // is written with 0600.
  if (dir != "." && dir != "/") {
    if (auto st = platform::MkdirAll(dir, 0755); !st) {
      return Fail(Error::Prefix("failed to create parent directories: ", st.error()));
    }
  }
  return fileutil::WriteFileAtomic(target, data, 0600);
}

// ---- SandboxFs --------------------------------------------------------------

Result<platform::ReadableFile> SandboxFs::Open(const std::string& path) const {
  return execute(workspace, path,
                 [](const platform::RootedDir& root,
                    const std::string& rel) -> Result<platform::ReadableFile> {
                   auto file = root.OpenRead(rel);
                   // Marked as confined, so an escape refused by the handle reads as access
                   // denied.
                   if (!file) return Fail(classify("open file", file.error(), true));
                   return file;
                 });
}

Result<std::vector<platform::DirEntry>> SandboxFs::ReadDir(const std::string& path) const {
  return execute(workspace, path, [](const platform::RootedDir& root, const std::string& rel) {
    // Listing errors come back from the handle without classify's wording.
    return root.ReadDir(rel);
  });
}

Result<std::string> SandboxFs::ReadFile(const std::string& path) const {
  return execute(workspace, path,
                 [](const platform::RootedDir& root, const std::string& rel) -> Result<std::string> {
                   auto data = root.ReadFile(rel);
                   if (!data) return Fail(classify("read file", data.error(), true));
                   return data;
                 });
}

Status SandboxFs::WriteFile(const std::string& path, std::string_view data) const {
  return execute(workspace, path,
                 [data](const platform::RootedDir& root, const std::string& rel) -> Status {
    // Parent folders are made through the handle, relative to the workspace.
    std::string dir = parentOf(rel);
    if (dir != "." && dir != "/") {
      if (auto st = root.MkdirAll(dir, 0755); !st) {
        return Fail(Error::Prefix("failed to create parent directories: ", st.error()));
      }
    }
    // The temporary file lives in the workspace's top folder.
    const std::string tmp = fmt::format(".tmp-{}-{}", platform::ProcessID(), nowNanos());
    auto file = root.CreateExclusive(tmp, 0600);
    if (!file) {
      (void)root.Remove(tmp);
      return Fail(Error::Prefix("failed to open temp file: ", file.error()));
    }
    // Each later failure closes the temp file if still open and tries to remove it before
    // returning the wrapped error.
    auto fail = [&](std::string_view what, const Error& cause) -> Status {
      if (file->IsOpen()) (void)file->Close();
      (void)root.Remove(tmp);
      return Fail(Error::Prefix(what, cause));
    };
    if (auto st = file->Write(data); !st) return fail("failed to write temp file: ", st.error());
    if (auto st = file->Sync(); !st) return fail("failed to sync temp file: ", st.error());
    if (auto st = file->Close(); !st) return fail("failed to close temp file: ", st.error());
    // The temp file takes rel's place only after write, sync and close have all succeeded.
    if (auto st = root.Rename(tmp, rel); !st) {
      return fail("failed to rename temp file over target: ", st.error());
    }
    (void)root.Sync();
    return {};
  });
}

std::shared_ptr<FileSystem> buildFs(const std::string& workspace, bool restrict) {
  if (restrict) return std::make_shared<SandboxFs>(workspace);
  return std::make_shared<HostFs>(workspace);
}

// ---- path checks ------------------------------------------------------------

Result<std::string> getSafeRelPath(const std::string& workspace, const std::string& path) {
  if (workspace.empty()) return Fail(Error::New("workspace is not defined"));
  // Absolute paths are made relative to the workspace as given, so a relative workspace fails for
  // them. Example: workspace "/w" turns "/w/a/../b" into "b", while "/etc/x" becomes "../etc/x"
  // and is refused.
  std::string rel = platform::CleanPath(path);
  if (isAbs(rel)) {
    auto made = relPath(workspace, rel);
    if (!made) return Fail(Error::Prefix("failed to calculate relative path: ", made.error()));
    rel = *made;
  }
  if (!isLocalPath(rel)) return Fail(Error::New("path escapes workspace: " + path));
  return rel;
}

Result<std::string> validatePathWithAllowPaths(const std::string& path,
                                               const std::string& workspace, bool restrict,
                                               const AllowedPathPatterns& patterns) {
  if (workspace.empty()) return Fail(Error::New("workspace is not defined"));
  const std::string abs_workspace = absPath(workspace);
  // Relative paths are placed under the absolute workspace; absolute ones are only cleaned.
  const std::string absolute =
      isAbs(path) ? platform::CleanPath(path) : absPath(platform::JoinPath(abs_workspace, path));
  // Without restrict, or when an allow pattern accepts it, the path is returned before any
  // workspace test.
  if (!restrict || isAllowedPath(absolute, patterns)) return absolute;
  if (!isWithinWorkspace(absolute, abs_workspace)) {
    return Fail(Error::New("access denied: path is outside the workspace"));
  }
  // The written path passed the text test; now both sides are compared with links resolved, and a
  // workspace that fails to resolve is compared as written.
  std::string resolved_workspace =
      resolvePathAgainstExistingAncestor(abs_workspace).value_or(abs_workspace);
  auto resolved = resolvePathAgainstExistingAncestor(absolute);
  if (!resolved) return Fail(Error::Prefix("failed to resolve path: ", resolved.error()));
  if (isWithinWorkspace(*resolved, resolved_workspace)) return absolute;
  return Fail(Error::New("access denied: symlink resolves outside workspace"));
}

bool isAllowedPath(const std::string& path, const AllowedPathPatterns& patterns) {
  // An empty list allows nothing. The path has to match as written and again with links resolved,
  // so a link under an allowed root that points elsewhere fails.
  if (patterns.empty()) return false;
  std::string cleaned = platform::CleanPath(path);
  if (!isAbs(cleaned) || !matchesAllowedPath(cleaned, patterns)) return false;
  // Resolved as written: a ".." after a link climbs from where it leads.
  auto resolved = resolvePathAgainstExistingAncestor(path);
  return resolved && matchesAllowedPath(*resolved, patterns);
}

bool matchesAllowedPath(const std::string& path, const AllowedPathPatterns& patterns) {
  std::string cleaned = platform::CleanPath(path);
  for (const auto& pattern : patterns) {
    if (!pattern) continue;
    // A pattern accepts a path it finds anywhere in it, or, when the pattern is a plain anchored
    // path, any path inside that root.
    if (RE2::PartialMatch(cleaned, *pattern)) return true;
    if (auto root = extractAllowedPathRoot(pattern->pattern())) {
      if (isWithinAllowedRoot(cleaned, *root)) return true;
    }
  }
  return false;
}

std::optional<std::string> extractAllowedPathRoot(std::string_view pattern) {
  // Example: "^/data/shared(?:/|$)" gives the root "/data/shared", and an escaped character such
  // as "\." is kept as the bare character.
  if (!pattern.starts_with('^')) return std::nullopt;
  std::string_view body = pattern.substr(1);
  if (body.ends_with("(?:/|$)")) body.remove_suffix(7);
  if (body.ends_with("(?:\\\\|$)")) body.remove_suffix(8);
  // Only a literal path counts: any unescaped meta character means a real
  // pattern, and the escapes are dropped (containsUnescapedRegexMeta,
  // unescapeRegexLiteral).
  std::string literal;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\') {
      if (i + 1 >= body.size()) return std::nullopt;
      literal += body[++i];
      continue;
    }
    // Any of these unescaped means a real pattern and no root; "^" and "$" inside the body stay as
    // literal characters.
    if (std::string_view("()*+.?[]{|}").find(c) != std::string_view::npos) return std::nullopt;
    literal += c;
  }
  // The root has to be absolute, so "^data" yields none.
  if (literal.empty() || !isAbs(literal)) return std::nullopt;
  return platform::CleanPath(literal);
}

bool isWithinAllowedRoot(const std::string& path, const std::string& root) {
  // The root as written and, when different, its link-resolved form are both tried, so paths given
  // either way are inside.
  std::vector<std::string> roots{platform::CleanPath(root)};
  if (auto resolved = resolvePathAgainstExistingAncestor(root)) {
    std::string cleaned = platform::CleanPath(*resolved);
    if (cleaned != roots.front()) roots.push_back(cleaned);  // appendUniquePath
  }
  std::string cleaned = platform::CleanPath(path);
  for (const auto& r : roots) {
    if (isWithinWorkspace(cleaned, r)) return true;
  }
  return false;
}

bool isWithinWorkspace(const std::string& path, const std::string& base) {
  // Containment by relative path: "/w/a" in "/w" gives "a", but "/wx" gives "../wx", so a shared
  // name prefix does not count.
  auto rel = relPath(platform::CleanPath(base), platform::CleanPath(path));
  if (!rel) return false;
  return *rel == "." || isLocalPath(*rel);
}

Result<std::string> resolveExistingAncestor(const std::string& path) {
  auto resolved = platform::ResolvePath(path);
  if (!resolved) return Fail(resolved.error());
  std::string out = std::move(resolved->path);
  // Drops one trailing element of the resolved path for each element ResolvePath counts as
  // missing.
  for (size_t i = 0; i < resolved->missing; ++i) out = parentOf(out);
  return out;
}

Result<std::string> resolvePathAgainstExistingAncestor(const std::string& path) {
  auto resolved = platform::ResolvePath(path);
  if (!resolved) return Fail(resolved.error());
  return std::move(resolved->path);
}

bool isOutsideFolder(std::string_view path, const std::string& folder) {
  // An empty path is never outside; a path or folder that fails to resolve counts as outside.
  if (path.empty()) return false;
  std::string full(path);
  if (!isAbs(full) && !folder.empty()) full = joinUnresolved(folder, full);
  auto resolved = resolvePathAgainstExistingAncestor(full);
  if (!resolved) return true;
  // An empty folder stands for the current folder.
  auto root = resolvePathAgainstExistingAncestor(folder.empty() ? std::string(".") : folder);
  if (!root) return true;
  return !isWithinWorkspace(*resolved, *root);
}

Result<std::shared_ptr<const re2::RE2>> CompileAllowedPathPattern(std::string_view source) {
  RE2::Options options;
  // A bad pattern is reported through the returned error rather than logged by RE2.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(source.data(), source.size()), options);
  if (!re->ok()) return Fail(Error::New("invalid path pattern: " + re->error()));
  return re;
}

}  // namespace velmor::tools
