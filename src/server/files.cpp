// Files handed over in the chat: GET /api/media/{id} and opening it or its
// folder (files the assistant delivered), POST /api/uploads (the person's
// files, put into the working folder's uploads/).
#include "server/files.h"

#include <cerrno>

#include "config/store.h"
#include "core/strings.h"
#include "core/url.h"
#include "log/logger.h"
#include "media/store.h"
#include "platform/fs.h"
#include "platform/opener.h"
#include "platform/rooted_dir.h"
#include "server/json_io.h"
#include "server/server.h"
#include "session/session_manager.h"
#include "tools/send_file.h"

namespace velmor::server {

namespace {

constexpr std::string_view kTextFileNotFound = "файл не найден";
constexpr std::string_view kTextOpenFileFailed = "не удалось открыть файл";
constexpr std::string_view kTextOpenFolderFailed = "не удалось открыть папку";
constexpr std::string_view kTextFilesUnavailable =
    "На уровне доступа «Только интернет» у помощника нет доступа к файлам. Выберите другой "
    "уровень в настройках, чтобы передавать ему файлы.";
constexpr std::string_view kTextUploadFailed = "Не удалось сохранить файл. Попробуйте ещё раз.";
constexpr std::string_view kTextNoName = "Не указано имя файла";

// How many numbered names ("name (1).ext", ...) an upload tries.
constexpr int kUniqueNameTries = 1000;

// The delivered file of the path's id when it belongs to one of the
// account's conversations.
std::optional<media::Item> ownItem(media::FileStore* store, std::string_view email,
                                   std::string_view id) {
  // A null store, or an id that media::ValidID rejects, ends the lookup before the store is
  // touched.
  if (store == nullptr || !media::ValidID(id)) return std::nullopt;
  auto item = store->Describe(media::RefOf(id));
  if (!item) return std::nullopt;
  const std::string owner =
      tools::SendFileScope(tools::kDesktopChannel, session::UserSessionPrefix(email));
  // Ownership is a prefix test on the item's scope, which must begin with the desktop-channel
  // scope built from this account's session prefix; another account's file is treated as absent,
  // so the handlers answer it with the same 404 as a missing one.
  if (!item->scope.starts_with(owner)) return std::nullopt;
  return *item;
}

std::string accountEmail(const Request& r) {
  std::optional<credentials::Data> account = Account(r);
  return account ? account->email : std::string();
}

// "name.ext" → "name (n).ext"; a name without extension (or only one, as
// ".bashrc") gets the number at its end.
std::string numbered(const std::string& name, int n) {
  const size_t dot = name.rfind('.');
  const std::string suffix = " (" + std::to_string(n) + ")";
  // rfind picks the last dot: ("report.pdf", 2) gives "report (2).pdf", ("a.tar.gz", 1) gives
  // "a.tar (1).gz", and (".bashrc", 1) gives ".bashrc (1)".
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// "20 МБ" for whole mebibytes, else the bytes ("64 Б").
std::string sizeText(std::int64_t limit) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  // 20971520 gives "20 МБ"; 1500000 is not a whole number of mebibytes and gives "1500000 Б"; 0
  // gives "0 Б".
  if (limit >= kMiB && limit % kMiB == 0) return std::to_string(limit / kMiB) + " МБ";
  return std::to_string(limit) + " Б";
}

bool typeIs(std::string_view type, std::string_view want) {
  // Compares only the media type before any ";" parameters, trimmed and without regard to case.
  return EqualFold(core::TrimSpace(type.substr(0, type.find(';'))), want);
}

}  // namespace

std::string WithUploadLines(std::string_view text, const std::vector<std::string>& paths) {
  std::string out(text);
  for (size_t i = 0; i < paths.size(); ++i) {
    // The blank line comes only before the first path, and only when there is text: ("hi", {a, b})
    // gives "hi", an empty line, then one prefixed line per path; empty text starts directly with
    // the first line.
    if (i == 0 && !out.empty()) out += "\n\n";
    if (i > 0) out += '\n';
    out += kUploadLinePrefix;
    out += paths[i];
  }
  return out;
}

// Walks lines backwards from the end, collecting each one that is kUploadLinePrefix followed by a
// path under kUploadsFolder, and stops at the first other line; the paths are then put back in
// message order.
UserText SplitUploadLines(std::string_view content) {
  UserText out;
  std::string_view rest = content;
  std::vector<std::string> reversed;
  for (;;) {
    const size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.starts_with(kUploadLinePrefix)) break;
    std::string_view path = line.substr(kUploadLinePrefix.size());
    if (!path.starts_with(std::string(kUploadsFolder) + "/")) break;
    reversed.emplace_back(path);
    if (nl == std::string_view::npos) {
      rest = {};
      break;
    }
    rest = rest.substr(0, nl);
  }
  if (reversed.empty()) {
    out.text = std::string(content);
    return out;
  }
  // The blank line that separates the person's text from the lines.
  if (rest.ends_with("\n")) rest.remove_suffix(1);
  out.text = std::string(rest);
  out.paths.assign(reversed.rbegin(), reversed.rend());
  return out;
}

std::optional<std::string> UploadedPath(const std::string& workspace, std::string_view path) {
  const std::string prefix = std::string(kUploadsFolder) + "/";
  if (workspace.empty() || !path.starts_with(prefix)) return std::nullopt;
  const std::string_view name = path.substr(prefix.size());
  // The name must already be in the form media::SafeFileName produces, and "." and ".." are
  // refused.
  if (name.empty() || media::SafeFileName(name) != name || name == "." || name == "..") {
    return std::nullopt;
  }
  // The file must also open for reading under the workspace and report a size; the path is
  // returned unchanged.
  if (!UploadedSize(workspace, path)) return std::nullopt;
  return std::string(path);
}

std::optional<std::int64_t> UploadedSize(const std::string& workspace, std::string_view path) {
  auto root = platform::RootedDir::Open(workspace);
  if (!root) return std::nullopt;
  auto file = root->OpenRead(path);
  if (!file) return std::nullopt;
  auto size = file->Size();
  if (!size) return std::nullopt;
  return *size;
}

nlohmann::json MediaCards(media::FileStore* store, std::string_view email,
                          const std::vector<std::string>& refs) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& ref : refs) {
    std::optional<std::string> id = media::IDOf(ref);
    // A ref without an id, or one this account does not own, is skipped, so the array can be
    // empty.
    if (!id) continue;
    std::optional<media::Item> item = ownItem(store, email, *id);
    if (!item) continue;
    out.push_back({{"id", item->id},
                   {"name", item->meta.Filename},
                   {"size", item->size},
                   {"type", item->meta.ContentType},
                   {"url", "/api/media/" + item->id}});
  }
  return out;
}

bool IsActiveType(std::string_view content_type) {
  // Only the bare type counts: "Image/SVG+XML; charset=utf-8" becomes "image/svg+xml", which is on
  // the list.
  std::string type(core::TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kActive[] = {
      "text/html",           "application/xhtml+xml", "image/svg+xml",
      "text/xml",            "application/xml",       "text/javascript",
      "application/javascript", "application/x-javascript", "application/ecmascript",
      "text/ecmascript",     "text/xsl",              "application/xslt+xml"};
  for (std::string_view a : kActive) {
    if (type == a) return true;
  }
  // Any other +xml type is active too, and so is an empty type, so a file of unknown type is never
  // rendered.
  return type.ends_with("+xml") || type.empty();
}

std::string ContentDisposition(std::string_view content_type, std::string_view name,
                               bool download) {
  bool inline_ok = false;
  // A file is shown inline only when it is not asked for as a download, is not active, and is one
  // of these image or plain-text types, or audio or video; the audio/ and video/ test is on the
  // trimmed type as written, so case matters there.
  if (!download && !IsActiveType(content_type)) {
    static constexpr std::string_view kShown[] = {"image/png",  "image/jpeg", "image/gif",
                                                  "image/webp", "image/bmp",  "image/avif",
                                                  "text/plain"};
    for (std::string_view t : kShown) inline_ok = inline_ok || typeIs(content_type, t);
    std::string_view bare = core::TrimSpace(content_type);
    inline_ok = inline_ok || bare.starts_with("audio/") || bare.starts_with("video/");
  }
  std::string ascii;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // The quoted filename is an ASCII fallback: each control, non-ASCII, quote, backslash or
    // percent byte becomes "_", so "résumé.pdf" becomes "r__sum__.pdf" because each é is two UTF-8
    // bytes.
    ascii += (u < 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '%') ? '_' : c;
  }
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       c == '.' || c == '-' || c == '_' || c == '~';
    if (plain) {
      encoded += c;
    } else {
      // filename* percent-encodes every byte outside letters, digits and ".-_~": é becomes %C3%A9
      // and a space becomes %20.
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 15];
    }
  }
  return std::string(inline_ok ? "inline" : "attachment") + "; filename=\"" + ascii +
         "\"; filename*=UTF-8''" + encoded;
}

void Server::handleMedia(Request& r, Response& w) {
  std::optional<media::Item> item = ownItem(deps_.media.get(), accountEmail(r), r.PathValue("id"));
  if (!item) {
    writeError(w, 404, kTextFileNotFound);
    return;
  }
  // The whole file is read into memory; a read failure gets the same 404 as an unknown id.
  auto data = platform::ReadFile(item->path);
  if (!data) {
    log::WarnCF("http", "media read failed", {{"error", data.error()}});
    writeError(w, 404, kTextFileNotFound);
    return;
  }
  const bool download = core::ParseQuery(r.raw_query).Get("download") == "1";
  const std::string type =
      item->meta.ContentType.empty() ? "application/octet-stream" : item->meta.ContentType;
  Headers& h = w.Header();
  // An active type is sent as a download under a type nothing renders,
  // so neither a link nor a frame can make it a document of this origin.
  h.Set("Content-Type", IsActiveType(type) ? "application/octet-stream" : type);
  // The disposition is worked out from the stored type, so an active type is always an attachment,
  // whatever "download" says.
  h.Set("Content-Disposition", ContentDisposition(type, item->meta.Filename, download));
  h.Set("X-Content-Type-Options", "nosniff");
  // The sandboxed policy keeps a file shown inline from running scripts or loading anything but
  // images and media from this origin.
  h.Set("Content-Security-Policy", "default-src 'none'; img-src 'self'; media-src 'self'; sandbox");
  h.Set("Cache-Control", "private, no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

void Server::handleMediaOpen(Request& r, Response& w) {
  std::optional<media::Item> item = ownItem(deps_.media.get(), accountEmail(r), r.PathValue("id"));
  if (!item) {
    writeError(w, 404, kTextFileNotFound);
    return;
  }
  if (auto st = openPath_(item->path); !st) {
    log::WarnCF("http", "open file failed", {{"error", st.error()}});
    writeError(w, 500, kTextOpenFileFailed);
    return;
  }
  writeJSON(w, 200, nlohmann::json{{"ok", true}});
}

void Server::handleMediaReveal(Request& r, Response& w) {
  std::optional<media::Item> item = ownItem(deps_.media.get(), accountEmail(r), r.PathValue("id"));
  if (!item) {
    writeError(w, 404, kTextFileNotFound);
    return;
  }
  if (auto st = openPath_(platform::DirName(item->path)); !st) {
    log::WarnCF("http", "open folder failed", {{"error", st.error()}});
    writeError(w, 500, kTextOpenFolderFailed);
    return;
  }
  writeJSON(w, 200, nlohmann::json{{"ok", true}});
}

void Server::handleUpload(Request& r, Response& w) {
  const config::Config cfg = deps_.cfg ? deps_.cfg->Get() : config::Config{};
  // At the internet-only access level uploads are refused with 403 before the body is read.
  if (cfg.Agent.AccessLevel.str() == config::AccessLevel::kInternetOnly) {
    writeError(w, 403, kTextFilesUnavailable);
    return;
  }
  const std::string asked = core::ParseQuery(r.raw_query).Get("name");
  if (core::TrimSpace(asked).empty()) {
    writeError(w, 400, kTextNoName);
    return;
  }
  // The trimmed name is only tested for emptiness; the stored name is media::SafeFileName of the
  // raw value.
  const std::string name = media::SafeFileName(asked);
  const std::int64_t limit = deps_.upload_limit;
  // The body is read with upload_limit as its cap; going over gives 413 naming the file and the
  // limit, e.g. "20 МБ".
  auto body = r.Body(static_cast<std::size_t>(limit));
  if (!body) {
    if (body.error().Is(ErrBodyTooLarge)) {
      writeError(w, 413,
                 "Файл «" + name + "» больше " + sizeText(limit) + ". Такие файлы передать нельзя.");
    } else {
      writeError(w, 400, kTextUploadFailed);
    }
    return;
  }
  if (deps_.workspace.empty()) {
    writeError(w, 500, kTextUploadFailed);
    return;
  }
  auto fail = [&w](const core::Error& err) {
    log::WarnCF("http", "upload failed", {{"error", err}});
    writeError(w, 500, kTextUploadFailed);
  };
  auto root = platform::RootedDir::Open(deps_.workspace);
  if (!root) return fail(root.error());
  // The uploads folder is created on demand with mode 0700, and each upload file gets 0600.
  if (auto st = root->MkdirAll(kUploadsFolder, 0700); !st) return fail(st.error());
  // A new name every time: a file already there stays as it is.
  std::string chosen;
  core::Result<platform::WritableFile> file = core::Fail("no name tried");
  // Tries "name", then "name (1)" up to "name (999)"; any error other than EEXIST ends the loop at
  // once, and if all 1000 names exist the last EEXIST is reported as a 500.
  for (int n = 0; n < kUniqueNameTries; ++n) {
    chosen = n == 0 ? name : numbered(name, n);
    file = root->CreateExclusive(std::string(kUploadsFolder) + "/" + chosen, 0600);
    if (file || file.error().Errno() != EEXIST) break;
  }
  if (!file) return fail(file.error());
  const std::string rel = std::string(kUploadsFolder) + "/" + chosen;
  core::Status st = file->Write(*body);
  // Close runs only after a successful write; on either failure the file is closed again and the
  // partial file removed before the 500.
  if (st) st = file->Close();
  if (!st) {
    (void)file->Close();
    (void)root->Remove(rel);
    return fail(st.error());
  }
  // The 201 reply gives the relative path, the name actually used and the number of bytes written.
  writeJSON(w, 201,
            nlohmann::ordered_json{{"path", rel},
                                   {"name", chosen},
                                   {"size", static_cast<std::int64_t>(body->size())}});
}

}  // namespace velmor::server
