// Where the file tools may reach: a layer over the host's files (whole
// disk) or one confined to the workspace, and the path checks other tools
// use to decide whether a path lies in the workspace or in a location a
// pattern allows.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/rooted_dir.h"

namespace re2 {
class RE2;
}

namespace velmor::tools {

// The file operations a file tool works through. Every error text is meant
// for the model ("failed to read file: file not found: open a.txt: ...").
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual core::Result<platform::ReadableFile> Open(const std::string& path) const = 0;
  // Entries sorted by name.
  virtual core::Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) const = 0;
  virtual core::Result<std::string> ReadFile(const std::string& path) const = 0;
  // Replaces (or creates) the file with exactly data, atomically.
  virtual core::Status WriteFile(const std::string& path, std::string_view data) const = 0;
};

// The whole disk. A relative path is taken from `base` (the workspace) so
// that it names the same file the approval rules judge, its ".." elements
// left for the system to take after any link before them; with an empty
// base it is left to the process's current folder.
class HostFs : public FileSystem {
 public:
  explicit HostFs(std::string base = {}) : base_(std::move(base)) {}
  core::Result<platform::ReadableFile> Open(const std::string& path) const override;
  core::Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) const override;
  core::Result<std::string> ReadFile(const std::string& path) const override;
  core::Status WriteFile(const std::string& path, std::string_view data) const override;

 private:
  std::string resolve(const std::string& path) const;
  std::string base_;
};

// The workspace and nothing else: each operation opens a handle of the
// workspace that the kernel confines paths beneath, so ".." climbs and
// links leading out fail with an error naming "escapes from parent".
class SandboxFs : public FileSystem {
 public:
  explicit SandboxFs(std::string workspace) : workspace(std::move(workspace)) {}
  core::Result<platform::ReadableFile> Open(const std::string& path) const override;
  core::Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) const override;
  core::Result<std::string> ReadFile(const std::string& path) const override;
  core::Status WriteFile(const std::string& path, std::string_view data) const override;

  std::string workspace;
};

// A SandboxFs of the workspace when restrict, else a HostFs whose relative
// paths start in the workspace.
std::shared_ptr<FileSystem> buildFs(const std::string& workspace, bool restrict);

// Compiled patterns that open further locations to the path checks.
using AllowedPathPatterns = std::vector<std::shared_ptr<const re2::RE2>>;

// Compiles a pattern for AllowedPathPatterns; an invalid one is an error.
core::Result<std::shared_ptr<const re2::RE2>> CompileAllowedPathPattern(std::string_view source);

// The path relative to the workspace, cleaned; "path escapes workspace: %s"
// when it leads out lexically.
core::Result<std::string> getSafeRelPath(const std::string& workspace, const std::string& path);

// The absolute, cleaned (unresolved) path to use, or the reason it may not
// be used: outside the workspace or leading out through a link, unless
// restrict is off or a pattern allows it.
core::Result<std::string> validatePathWithAllowPaths(const std::string& path,
                                                     const std::string& workspace, bool restrict,
                                                     const AllowedPathPatterns& patterns);

// Both the written and the link-resolved form of the absolute path match a
// pattern.
bool isAllowedPath(const std::string& path, const AllowedPathPatterns& patterns);
bool matchesAllowedPath(const std::string& path, const AllowedPathPatterns& patterns);

// The literal folder a pattern such as ^/srv/data(?:/|$) stands for.
std::optional<std::string> extractAllowedPathRoot(std::string_view pattern);
bool isWithinAllowedRoot(const std::string& path, const std::string& root);

// The path is base itself or lies below it (lexically).
bool isWithinWorkspace(const std::string& path, const std::string& base);

// The longest existing ancestor of the path (the path itself included),
// with its links resolved (platform::ResolvePath without the missing tail).
core::Result<std::string> resolveExistingAncestor(const std::string& path);
// Where a path that may not exist yet will physically be: its longest
// existing ancestor resolved with its links, the rest joined on; a ".."
// is taken after the links before it, never cleaned away as text first.
core::Result<std::string> resolvePathAgainstExistingAncestor(const std::string& path);

// The path with every link resolved, absolute, when all of it exists; the
// system's error number otherwise (ENOENT when an element is missing).
std::expected<std::string, int> existingRealPath(const std::string& path);

// True when the path (a relative one taken from folder) physically lies
// outside the folder, both resolved as above. A path whose resolution
// fails (a link loop, an element below a file) counts as outside.
bool isOutsideFolder(std::string_view path, const std::string& folder);

// Host path helpers, lexical only: paths are cleaned (CleanPath: "."
// elements and doubled or trailing "/" dropped, "x/.." folded), links are
// not followed.
// The path made absolute against the working directory, cleaned.
std::string absPath(const std::string& path);
// targ relative to base, both cleaned ("/a/b" and "/a/c/d" give "../c/d",
// equal paths give "."), or the error `Rel: can't make <targ> relative to
// <base>` when there is none (one absolute and one relative, or base
// holding a ".." that targ does not share).
core::Result<std::string> relPath(const std::string& base, const std::string& targ);
// Not empty, not absolute, and never climbing above its start.
bool isLocalPath(std::string_view path);

}  // namespace velmor::tools
