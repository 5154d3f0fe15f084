// The media store of the desktop chat: files the assistant hands to the
// person (send_file) are copied into the data folder's media/ folder, so a
// later change or removal of the original leaves what was delivered as it
// was.
//
//   media::FileStore store(paths::MediaDir());
//   auto ref = store.Store("/home/me/report.pdf", meta, scope);  // "media://<id>"
//   auto item = store.Describe(*ref);    // path, name, type, size, scope
//   store.ReleaseAll(scope);             // the conversation is deleted
//
// Layout: <root>/<id>/<display name> holds the copy (the name kept, so the
// system's programs see the right extension and the folder reads well), and
// <root>/<id>.json its record. Folders 0700, files 0600. An id is 32
// lower-case hexadecimal digits; a reference is "media://" + id, and nothing
// else resolves, so no reference can name a file outside the folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tools/send_file.h"

namespace velmor::media {

// The largest file the store copies, as send_file allows.
inline constexpr std::int64_t kMaxFileSize = 20971520;

// One stored file.
struct Item {
  std::string id;
  std::string path;  // the copy
  tools::MediaMeta meta;
  std::string scope;
  std::int64_t size = 0;
};

// "media://<id>" for a valid id.
std::string RefOf(std::string_view id);
// The id of a reference, nullopt unless it is "media://" + a valid id.
std::optional<std::string> IDOf(std::string_view ref);
bool ValidID(std::string_view id);

// The name a display name is stored under: its last path element, with
// characters that are not allowed in file names on any system replaced by
// "_", trailing dots and spaces dropped, at most 200 bytes; "file" when
// nothing is left.
std::string SafeFileName(std::string_view name);

class FileStore : public tools::MediaStore {
 public:
  explicit FileStore(std::string root, std::int64_t max_size = kMaxFileSize);

  // Removes every item stored under the scope: its copy, its folder and its
  // record. Items of other scopes stay. The first failure is returned after
  // trying them all.
  core::Status ReleaseAll(const std::string& scope) override;
  core::Result<std::string> Resolve(const std::string& ref) override;
  core::Result<std::pair<std::string, tools::MediaMeta>> ResolveWithMeta(
      const std::string& ref) override;
  // Copies the file at path (at most max_size bytes, also when it grows
  // while being copied) and records it; a failure leaves nothing behind.
  core::Result<std::string> Store(const std::string& path, const tools::MediaMeta& meta,
                                  const std::string& scope) override;

  // Everything known of a stored item. Fails for a reference that is not
  // one of this store's, an item that is gone, or a copy that does not lie
  // inside the folder once links are followed.
  core::Result<Item> Describe(const std::string& ref) const;

  const std::string& Root() const { return root_; }

 private:
  std::string recordPath(const std::string& id) const;
  std::string root_;
  std::int64_t maxSize_;
  std::mutex mu_;  // Store and ReleaseAll, one at a time
};

}  // namespace velmor::media
