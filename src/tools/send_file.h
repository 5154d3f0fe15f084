// send_file: hands a local file to the person through a media store. This
// program has no store and no delivery target, so the tool tells the model
// plainly that it cannot send files this way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "tools/fs_policy.h"
#include "tools/tool.h"

namespace velmor::tools {

struct MediaMeta {
  std::string Filename;
  std::string ContentType;
  std::string Source;
  std::string CleanupPolicy;
};

// Where delivered files are registered.
class MediaStore {
 public:
  virtual ~MediaStore() = default;
  virtual core::Status ReleaseAll(const std::string& scope) = 0;
  virtual core::Result<std::string> Resolve(const std::string& ref) = 0;
  virtual core::Result<std::pair<std::string, MediaMeta>> ResolveWithMeta(const std::string& ref) = 0;
  virtual core::Result<std::string> Store(const std::string& path, const MediaMeta& meta,
                                          const std::string& scope) = 0;
};

class SendFileTool : public Tool {
 public:
  SendFileTool(std::string workspace, bool restrict, std::int64_t max_file_size,
               AllowedPathPatterns allow_paths)
      : workspace_(std::move(workspace)),
        restrict_(restrict),
        maxFileSize_(max_file_size),
        allowPaths_(std::move(allow_paths)) {}

  void SetContext(std::string channel, std::string chat_id) {
    defaultChannel_ = std::move(channel);
    defaultChatID_ = std::move(chat_id);
  }
  void SetMediaStore(std::shared_ptr<MediaStore> store) { mediaStore_ = std::move(store); }

  std::string Description() const override;
  std::optional<ToolResult> Execute(const core::Context& ctx, const nlohmann::json& args) override;
  std::string Name() const override { return "send_file"; }
  nlohmann::json Parameters() const override;

 private:
  std::string workspace_;
  bool restrict_;
  std::int64_t maxFileSize_;
  std::shared_ptr<MediaStore> mediaStore_;
  AllowedPathPatterns allowPaths_;
  std::string defaultChannel_;
  std::string defaultChatID_;
};

// The channel of the desktop chat: a turn puts it and the conversation's
// session key into the call context as channel and chat id.
inline constexpr std::string_view kDesktopChannel = "desktop";

// The scope a delivered file is stored under: "tool:send_file:<channel>:<chat id>".
std::string SendFileScope(std::string_view channel, std::string_view chat_id);

std::shared_ptr<SendFileTool> NewSendFileTool(const std::string& workspace, bool restrict,
                                              std::int64_t max_file_size,
                                              AllowedPathPatterns allow_paths);

// The type recognised from the file's first bytes; else the host's type for
// its extension; else "application/octet-stream".
std::string detectMediaType(const std::string& path);

}  // namespace velmor::tools
