#include "media/store.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/random.h"
#include "fileutil/atomic.h"
#include "platform/fs.h"
#include "platform/rooted_dir.h"

namespace velmor::media {

namespace {

constexpr std::string_view kScheme = "media://";
constexpr size_t kIDLength = 32;
constexpr size_t kNameLimit = 200;  // bytes
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

core::Result<std::string> newID() {
  // Sixteen random bytes give two hex digits each, high nibble first, so 0xa7 becomes "a7" and the
  // id has the 32 lower-case digits ValidID demands.
  std::array<unsigned char, kIDLength / 2> bytes{};
  if (auto st = core::RandomBytes(bytes); !st) return core::Fail(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string text, size_t n) {
  if (text.size() <= n) return text;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Copies from to a new file at to, refusing more than limit bytes. The
// number of bytes copied, or the failure (the new file then removed).
core::Result<std::int64_t> copyLimited(const std::string& from, const std::string& to,
                                       std::int64_t limit) {
  auto in = platform::OpenRead(from);
  if (!in) return core::Fail(in.error());
  auto out = platform::CreateExclusive(to, kFileMode);
  if (!out) return core::Fail(out.error());
  // Once the target exists, every failure closes and deletes the partial copy so nothing is left
  // behind; errors from that close and removal are dropped so the original error is the one
  // returned.
  auto fail = [&](core::Error err) -> core::Result<std::int64_t> {
    (void)out->Close();
    (void)platform::Remove(to);
    return core::Fail(std::move(err));
  };
  std::string buf(64 * 1024, '\0');
  std::int64_t total = 0;
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    // The limit is checked on bytes read, before they are written, so a file that grows during the
    // copy still cannot exceed it: with limit 10 and reads of 8 and 4 bytes, total reaches 12 and
    // the copy fails without writing those 4.
    if (total > limit) {
      return fail(core::Error::New("file too large: more than " + std::to_string(limit) + " bytes"));
    }
    if (auto st = out->Write(std::string_view(buf.data(), *n)); !st) return fail(st.error());
  }
  // The mode is set again on the open file before closing, so the copy ends with kFileMode.
  if (auto st = out->Chmod(kFileMode); !st) return fail(st.error());
  // A failed close counts as a failed copy and removes the file as well.
  if (auto st = out->Close(); !st) return fail(st.error());
  return total;
}

// A key for which GetString yields nothing reads as an empty string.
std::string text(const nlohmann::json& j, std::string_view key) {
  return core::json::GetString(j, key).value_or("");
}

}  // namespace

bool ValidID(std::string_view id) {
  // Only exactly 32 lower-case hex digits pass; upper case is refused, so each id has one spelling
  // and one folder.
  if (id.size() != kIDLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string RefOf(std::string_view id) { return std::string(kScheme) + std::string(id); }

std::optional<std::string> IDOf(std::string_view ref) {
  // Any other prefix, or extra text after the id, fails, since ValidID needs the exact length.
  if (!ref.starts_with(kScheme)) return std::nullopt;
  std::string_view id = ref.substr(kScheme.size());
  if (!ValidID(id)) return std::nullopt;
  return std::string(id);
}

std::string SafeFileName(std::string_view name) {
  // Only the part after the last slash or backslash is kept, so a/b\c.txt becomes c.txt and no
  // separator survives.
  if (size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
    name.remove_prefix(sep + 1);
  }
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes, DEL and < > : " | ? * become '_'; bytes 0x80 and above pass, so UTF-8 names
    // keep their letters.
    const bool bad = u < 0x20 || u == 0x7f || c == '<' || c == '>' || c == ':' || c == '"' ||
                     c == '|' || c == '?' || c == '*';
    out += bad ? '_' : c;
  }
  // The cut comes before trimming, so dots or spaces left at the end by the cut are dropped too.
  out = cutUTF8(std::move(out), kNameLimit);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  // A name such as "..." or "  " leaves nothing and is stored as "file".
  if (out.empty()) return "file";
  return out;
}

FileStore::FileStore(std::string root, std::int64_t max_size)
    : root_(std::move(root)), maxSize_(max_size) {}

std::string FileStore::recordPath(const std::string& id) const {
  return platform::JoinPath(root_, id + ".json");
}

core::Result<std::string> FileStore::Store(const std::string& path, const tools::MediaMeta& meta,
                                           const std::string& scope) {
  std::lock_guard lock(mu_);
  // The root is created on every Store, so a fresh data folder needs no set-up.
  if (auto st = platform::MkdirAll(root_, kDirMode); !st) return core::Fail(st.error());
  auto id = newID();
  if (!id) return core::Fail(id.error());
  const std::string dir = platform::JoinPath(root_, *id);
  if (auto st = platform::MkdirAll(dir, kDirMode); !st) return core::Fail(st.error());
  const std::string name = SafeFileName(meta.Filename);
  const std::string copy = platform::JoinPath(dir, name);
  // On failure copyLimited has already removed its file, leaving only the empty id folder to
  // remove.
  auto size = copyLimited(path, copy, maxSize_);
  if (!size) {
    (void)platform::Remove(dir);
    return core::Fail(size.error());
  }
  // ordered_json keeps the keys in this order in the written record.
  nlohmann::ordered_json record = {{"filename", name},
                                   {"content_type", meta.ContentType},
                                   {"source", meta.Source},
                                   {"cleanup_policy", meta.CleanupPolicy},
                                   {"scope", scope},
                                   {"size", *size}};
  // The record is written last, after the copy has succeeded; if writing it fails, the copy is
  // removed before its folder.
  if (auto st = fileutil::WriteSmallFileAtomic(recordPath(*id), core::json::Dump(record), kFileMode);
      !st) {
    (void)platform::Remove(copy);
    (void)platform::Remove(dir);
    return core::Fail(st.error());
  }
  return RefOf(*id);
}

core::Result<Item> FileStore::Describe(const std::string& ref) const {
  std::optional<std::string> id = IDOf(ref);
  // Only a well-formed reference reaches the file system, so the record path is always <root>/<32
  // hex digits>.json.
  if (!id) return core::Fail("invalid media reference: " + ref);
  auto raw = platform::ReadFile(recordPath(*id));
  if (!raw) return core::Fail(raw.error());
  auto record = core::json::Parse(*raw);
  // Unparsable JSON, or a record that is not an object, is reported as damaged together with the
  // id.
  if (!record || !record->is_object()) return core::Fail("damaged media record: " + *id);
  Item item;
  item.id = *id;
  item.meta.Filename = text(*record, "filename");
  item.meta.ContentType = text(*record, "content_type");
  item.meta.Source = text(*record, "source");
  item.meta.CleanupPolicy = text(*record, "cleanup_policy");
  item.scope = text(*record, "scope");
  // A size that is absent or not an integer leaves size at 0.
  if (auto it = record->find("size"); it != record->end() && it->is_number_integer()) {
    item.size = it->get<std::int64_t>();
  }
  // The record names a plain file inside the item's folder, and the copy
  // is still there once every link on the way is followed.
  if (item.meta.Filename.empty() || SafeFileName(item.meta.Filename) != item.meta.Filename ||
      item.meta.Filename == "." || item.meta.Filename == "..") {
    // The name must be one SafeFileName leaves unchanged, so an edited record holding a separator
    // is refused before any path is built from it.
    return core::Fail("media reference escapes the media folder: " + ref);
  }
  const std::string copy = platform::JoinPath(platform::JoinPath(root_, *id), item.meta.Filename);
  // Root and copy are both resolved with links followed, so the containment test compares real
  // paths.
  auto root = platform::ResolvePath(root_);
  auto resolved = platform::ResolvePath(copy);
  if (!root || !resolved) return core::Fail(!root ? root.error() : resolved.error());
  // A positive missing count is taken as the copy being absent and reported as ENOENT from stat.
  if (resolved->missing > 0) {
    return core::Fail(core::Error::FromErrno(ENOENT, "stat", copy));
  }
  // The trailing '/' keeps a sibling such as <root>-old from passing as inside <root>.
  if (!resolved->path.starts_with(root->path + "/")) {
    return core::Fail("media reference escapes the media folder: " + ref);
  }
  // A folder in the copy's place is refused; the resolved path is what gets checked, while the
  // unresolved path is what gets returned.
  if (platform::IsDir(resolved->path)) return core::Fail("media item is not a file: " + ref);
  item.path = copy;
  return item;
}

// Only the copy's path is passed on; all checks are Describe's.
core::Result<std::string> FileStore::Resolve(const std::string& ref) {
  auto item = Describe(ref);
  if (!item) return core::Fail(item.error());
  return item->path;
}

core::Result<std::pair<std::string, tools::MediaMeta>> FileStore::ResolveWithMeta(
    const std::string& ref) {
  auto item = Describe(ref);
  if (!item) return core::Fail(item.error());
  return std::pair{item->path, item->meta};
}

core::Status FileStore::ReleaseAll(const std::string& scope) {
  std::lock_guard lock(mu_);
  auto entries = platform::ReadDirSorted(root_);
  if (!entries) {
    // A missing root means nothing was ever stored, so releasing succeeds.
    if (core::IsNotExist(entries.error())) return {};
    return core::Fail(entries.error());
  }
  // A default Status holds success, and note replaces it only while it still does, so the first
  // failure is kept while every item is still tried.
  core::Status first;
  auto note = [&first](core::Status st) {
    if (!st && first) first = std::move(st);
  };
  for (const platform::DirEntry& e : *entries) {
    // Records drive the scan: a folder is reached only through a record whose name is a valid id.
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    // Strips the five-byte ".json" suffix.
    const std::string id = e.name.substr(0, e.name.size() - 5);
    if (!ValidID(id)) continue;
    auto raw = platform::ReadFile(recordPath(id));
    if (!raw) {
      // An unreadable record counts as a failure, but the scan goes on.
      note(core::Fail(raw.error()));
      continue;
    }
    auto record = core::json::Parse(*raw);
    // Damaged records and records of other scopes are skipped without being reported.
    if (!record || !record->is_object() || text(*record, "scope") != scope) continue;
    // The folder's entries go one by one: only what the store made lives
    // there, and a link among them is removed, never followed.
    const std::string dir = platform::JoinPath(root_, id);
    // Whether <root>/<id> is a real folder is read from the root listing taken above, not from a
    // new lookup of the path.
    const bool real_dir = std::any_of(entries->begin(), entries->end(), [&id](const auto& d) {
      return d.is_dir && d.name == id;
    });
    if (!real_dir) {
      // Anything but the folder the store made (a link put in its place)
      // goes itself; what it leads to is left alone.
      if (auto st = platform::Remove(dir); !st && !core::IsNotExist(st.error())) note(std::move(st));
      // The record is removed after the folder entry in either case.
      note(platform::Remove(recordPath(id)));
      continue;
    }
    // A folder that cannot be listed adds no failure here; its own removal below may still fail
    // and be noted.
    if (auto files = platform::ReadDirSorted(dir)) {
      for (const platform::DirEntry& f : *files) note(platform::Remove(platform::JoinPath(dir, f.name)));
    }
    // A folder that is already gone is not a failure; the record is removed whatever happened to
    // the folder, and its own failure is noted.
    if (auto st = platform::Remove(dir); !st && !core::IsNotExist(st.error())) note(std::move(st));
    note(platform::Remove(recordPath(id)));
  }
  return first;
}

}  // namespace velmor::media
