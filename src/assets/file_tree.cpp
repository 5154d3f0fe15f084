/*
 * Holds file trees as a sorted vector of path/view records over content owned elsewhere: embedded
 * trees point into the executable's data, and in-memory ones into a shared deque held by keep_.
 * Lookups binary-search by path, Sub and Dist build new views over the same bytes, and the three
 * accessors build their trees once, on first use.
 */
#include <algorithm>
#include <deque>
#include <set>

#include "assets/assets.h"
#include "assets/embedded_index.h"

namespace velmor::assets {

namespace {

// True only strictly below dir: "dist/a" is under "dist", while "dist" and "distx/a" are not.
bool under(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

FileTree FileTree::FromViews(std::vector<File> files, std::shared_ptr<const void> keep) {
  // find and IsDir binary-search files_, so every tree is sorted here, whatever order it was built
  // in.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  FileTree tree;
  tree.files_ = std::move(files);
  tree.keep_ = std::move(keep);
  return tree;
}

FileTree FileTree::FromFiles(std::vector<std::pair<std::string, std::string>> files,
                             std::vector<std::pair<std::string, std::string>> gzipped) {
  // A deque never moves its elements on push_back, so views into earlier strings stay valid as
  // more are added.
  auto storage = std::make_shared<std::deque<std::string>>();
  std::vector<File> views;
  views.reserve(files.size());
  for (auto& [path, content] : files) {
    storage->push_back(std::move(content));
    views.push_back(File{std::move(path), storage->back(), {}});
  }
  // Each gzip entry attaches to the file with the same path. An entry with no matching file is
  // dropped, and a later entry for a path replaces an earlier one.
  for (auto& [path, packed] : gzipped) {
    for (File& f : views) {
      if (f.path != path) continue;
      storage->push_back(std::move(packed));
      f.gzip = storage->back();
      break;
    }
  }
  return FromViews(std::move(views), std::move(storage));
}

const FileTree::File* FileTree::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string_view> FileTree::Open(std::string_view path) const {
  const File* f = find(path);
  if (f == nullptr) return std::nullopt;
  return f->data;
}

std::optional<std::string_view> FileTree::OpenGzip(std::string_view path) const {
  const File* f = find(path);
  if (f == nullptr || f->gzip.empty()) return std::nullopt;
  return f->gzip;
}

bool FileTree::IsDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  // Files below "dir/" sort right after the prefix "dir/".
  std::string prefix = std::string(path) + "/";
  // With "assets-old/x" and "assets/app.js", the search for "assets/" passes the first ('-' sorts
  // before '/') and lands on the second.
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const File& f, const std::string& p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

core::Result<FileTree> FileTree::Sub(std::string_view dir) const {
  if (dir.empty()) return *this;
  if (!IsDir(dir)) {
    return core::Fail("open " + std::string(dir) + ": file does not exist");
  }
  std::vector<File> sub;
  for (const File& f : files_) {
    // Paths lose the "dir/" prefix, so "bootstrap/index.html" becomes "index.html". Sharing keep_
    // keeps in-memory content alive after the original tree is gone.
    if (under(f.path, dir)) sub.push_back(File{f.path.substr(dir.size() + 1), f.data, f.gzip});
  }
  return FromViews(std::move(sub), keep_);
}

std::vector<std::string> FileTree::Files() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const File& f : files_) out.push_back(f.path);
  return out;
}

std::vector<std::string> FileTree::Folders() const {
  std::set<std::string> dirs;
  for (const File& f : files_) {
    // Every prefix ending before a slash is a folder: "assets/img/a.png" adds "assets" and
    // "assets/img", and the set removes duplicates and sorts them.
    for (size_t pos = f.path.find('/'); pos != std::string::npos;
         pos = f.path.find('/', pos + 1)) {
      dirs.insert(f.path.substr(0, pos));
    }
  }
  return {dirs.begin(), dirs.end()};
}

const FileTree& Embedded() {
  static const FileTree tree = [] {
    std::vector<FileTree::File> files;
    for (const detail::EmbeddedFile& f : detail::EmbeddedFiles()) {
      std::string_view gzip;
      if (f.gzip_begin != nullptr) {
        gzip = std::string_view(f.gzip_begin, static_cast<size_t>(f.gzip_end - f.gzip_begin));
      }
      files.push_back(FileTree::File{
          f.name, std::string_view(f.begin, static_cast<size_t>(f.end - f.begin)), gzip});
    }
    // No owner is needed, since the views point into data linked into the executable.
    return FileTree::FromViews(std::move(files), nullptr);
  }();
  return tree;
}

const FileTree& Dist() {
  static const FileTree tree = [] {
    std::vector<FileTree::File> files;
    for (const FileTree::File& f : Embedded().files_) {
      // Unlike Sub, this keeps the "dist/" prefix, which gives the tree its single top folder.
      if (under(f.path, "dist")) files.push_back(f);
    }
    return FileTree::FromViews(std::move(files), nullptr);
  }();
  return tree;
}

const FileTree& Bootstrap() {
  static const FileTree tree = [] {
    auto sub = Embedded().Sub("bootstrap");
    // A build without the folder gives an empty tree instead of an error.
    return sub ? *sub : FileTree();
  }();
  return tree;
}

}  // namespace velmor::assets
