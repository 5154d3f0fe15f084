// Read-only file trees: the web folders packed into the executable at build
// time, or trees made in memory (tests). Paths are relative, slash-separated
// and clean: "index.html", "assets/app.js"; the root folder is "".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmor::assets {

class FileTree {
 public:
  // An empty tree: no files, no folders.
  FileTree() = default;

  // A tree owning copies of the given files (path -> content). Paths are
  // taken as given; folders are implied by them. gzipped gives the gzip
  // form of some of them (path -> the compressed bytes).
  static FileTree FromFiles(std::vector<std::pair<std::string, std::string>> files,
                            std::vector<std::pair<std::string, std::string>> gzipped = {});

  // The content of the file at path; nullopt when there is no such file
  // (a folder is not a file).
  std::optional<std::string_view> Open(std::string_view path) const;
  // The file's content compressed with gzip, made when the program was
  // built; nullopt when there is no such file or it has no gzip form
  // (small files, images and fonts, files that do not shrink).
  std::optional<std::string_view> OpenGzip(std::string_view path) const;
  // True for the root ("") of a non-empty tree and for every folder that
  // holds at least one file somewhere below it.
  bool IsDir(std::string_view path) const;
  bool Empty() const { return files_.empty(); }

  // The folder at dir as a tree of its own (the view shares the content).
  // Fails with "open <dir>: file does not exist" when dir is not a folder.
  core::Result<FileTree> Sub(std::string_view dir) const;

  // Every file path, sorted.
  std::vector<std::string> Files() const;
  // Every folder path below the root, sorted ("assets", "assets/img").
  std::vector<std::string> Folders() const;

 private:
  struct File {
    std::string path;
    std::string_view data;
    std::string_view gzip;  // empty: none
  };
  const File* find(std::string_view path) const;
  static FileTree FromViews(std::vector<File> files, std::shared_ptr<const void> keep);
  friend const FileTree& Embedded();
  friend const FileTree& Dist();

  std::vector<File> files_;  // sorted by path
  std::shared_ptr<const void> keep_;  // owns the content of in-memory trees
};

// Every embedded file: the folders "bootstrap" and "dist".
const FileTree& Embedded();

// The embedded web interface: a tree whose single top folder is "dist"
// (the built interface, or the placeholder page when the build had none).
const FileTree& Dist();

// The embedded loading page folder: "index.html" at its root. Empty when
// the build had no web/bootstrap.
const FileTree& Bootstrap();

}  // namespace velmor::assets
