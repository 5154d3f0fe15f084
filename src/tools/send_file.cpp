/*
 * Implements send_file. It checks that the requested path may be used, exists, is not a directory
 * and is within the size limit. It then registers the file with the media store under a per-chat
 * scope and returns a media result marked as already delivered. The media type comes from
 * libmagic, loaded once and shared behind a mutex, with the file's extension as the fallback. The
 * channel and chat come from the call context, else from the SetContext defaults, and
 * SetMediaStore must have been called for any send to succeed.
 */
#include "tools/send_file.h"

#include <mutex>

#include <fmt/format.h>
#include <magic.h>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json.h"
#include "core/strings.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/mime.h"
#include "platform/shared_library.h"

namespace velmor::tools {

namespace {

// libmagic's functions, looked up when the first file is sent.
struct Magic {
  decltype(&::magic_open) open = nullptr;
  decltype(&::magic_load) load = nullptr;
  decltype(&::magic_file) file = nullptr;
  decltype(&::magic_close) close = nullptr;
};

// Fills each pointer in Magic through VELMOR_RESOLVE_FUNCTION; reaching the final return reports
// that all four were resolved.
bool resolveMagic(void* library, const std::string& what, Magic& functions, std::string& error) {
  VELMOR_RESOLVE_FUNCTION("magic_", open)
  VELMOR_RESOLVE_FUNCTION("magic_", load)
  VELMOR_RESOLVE_FUNCTION("magic_", file)
  VELMOR_RESOLVE_FUNCTION("magic_", close)
  return true;
}

// The type libmagic reads from the file's leading bytes, when it names a
// binary format it recognised. Text and "unknown data" count as nothing
// recognised, so the extension decides for them, as they do when libmagic
// cannot be loaded.
std::string sniffType(const std::string& path) {
  static platform::LazyLibrary<Magic> library(platform::kMagicLibrary, "libmagic", resolveMagic);
  static std::mutex mu;  // a magic cookie is not safe for concurrent use
  static const Magic* magic = nullptr;
  // Runs once, on the first call, under the language's thread-safe static initialisation. If the
  // library cannot be loaded or its default database fails to load, the cookie stays null and
  // every later call returns nothing.
  static magic_t cookie = [] {
    std::string ignored;
    magic = library.Get(ignored);
    if (magic == nullptr) return magic_t{};
    // Asks for the MIME type only, skips looking inside compressed files and follows symbolic
    // links.
    magic_t m = magic->open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_SYMLINK);
    if (m != nullptr && magic->load(m, nullptr) != 0) {
      magic->close(m);
      m = nullptr;
    }
    return m;
  }();
  if (cookie == nullptr) return {};
  // One shared cookie serves every call, so the lookup is serialised.
  std::lock_guard lock(mu);
  const char* type = magic->file(cookie, path.c_str());
  if (type == nullptr) return {};
  std::string t = type;
  if (t.starts_with("text/") || t.starts_with("inode/") || t == "application/octet-stream" ||
      t == "application/x-empty") {
    return {};
  }
  return t;
}

}  // namespace

std::string detectMediaType(const std::string& path) {
  if (std::string sniffed = sniffType(path); !sniffed.empty()) return sniffed;
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot counts only after the last separator. In "/a.b/file" the dot at 2 comes before the slash
  // at 4, so no extension is used.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    if (std::string by_ext = platform::MimeTypeByExtension(path.substr(dot)); !by_ext.empty()) {
      return by_ext;
    }
  }
  return "application/octet-stream";
}

std::string SendFileTool::Description() const {
  return "Send a local file (image, document, etc.) to the user on the current chat channel.";
}

nlohmann::json SendFileTool::Parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"path",
             {{"type", "string"},
              {"description",
               "Path to the local file. Relative paths are resolved from workspace."}}},
            {"filename",
             {{"type", "string"},
              {"description", "Optional display filename. Defaults to the basename of path."}}}}},
          {"required", {"path"}}};
}

std::optional<ToolResult> SendFileTool::Execute(const core::Context& ctx,
                                                const nlohmann::json& args) {
  std::string path = core::json::GetString(args, "path").value_or("");
  if (core::TrimSpace(path).empty()) return ErrorResult("path is required");
  std::string channel = ToolChannel(ctx);
  if (channel.empty()) channel = defaultChannel_;
  std::string chat_id = ToolChatID(ctx);
  if (chat_id.empty()) chat_id = defaultChatID_;
  // A value from the context wins over the default set by SetContext; both must end up non-empty.
  if (channel.empty() || chat_id.empty()) return ErrorResult("no target channel/chat available");
  if (!mediaStore_) return ErrorResult("media store not configured");

  // Every later step uses the checked, absolute form of the path, so stat, naming and storing all
  // see the same file.
  auto resolved = validatePathWithAllowPaths(path, workspace_, restrict_, allowPaths_);
  if (!resolved) return ErrorResult("invalid path: " + resolved.error().Message());
  auto info = platform::StatFile(*resolved);
  if (!info) return ErrorResult("file not found: " + info.error().Message());
  if (info->is_dir) return ErrorResult("path is a directory, expected a file");
  // For example, a 2048-byte file with a limit of 1024 gives "file too large: 2048 bytes (max 1024
  // bytes)".
  if (info->size > maxFileSize_) {
    return ErrorResult(
        fmt::format("file too large: {} bytes (max {} bytes)", info->size, maxFileSize_));
  }
  std::string name = core::json::GetString(args, "filename").value_or("");
  if (name.empty()) name = platform::BaseName(*resolved);
  MediaMeta meta{name, detectMediaType(*resolved), "tool:send_file", "forget_only"};
  auto ref = mediaStore_->Store(*resolved, meta, SendFileScope(channel, chat_id));
  if (!ref) return ErrorResult("failed to register media: " + ref.error().Message());
  // WithResponseHandled makes ContentForLLM append the delivery notice, telling the model the file
  // has already reached the person.
  return MediaResult(fmt::format("File {} sent to user", core::Quote(name)), {*ref})
      .WithResponseHandled();
}

std::string SendFileScope(std::string_view channel, std::string_view chat_id) {
  // For example, ("desktop", "abc") gives "tool:send_file:desktop:abc".
  return fmt::format("tool:send_file:{}:{}", channel, chat_id);
}

std::shared_ptr<SendFileTool> NewSendFileTool(const std::string& workspace, bool restrict,
                                              std::int64_t max_file_size,
                                              AllowedPathPatterns allow_paths) {
  return std::make_shared<SendFileTool>(workspace, restrict, max_file_size, std::move(allow_paths));
}

}  // namespace velmor::tools
