// The five file tools: read_file, write_file, edit_file, append_file and
// list_dir. Each works through its own file layer: the workspace sandbox at
// "files_and_internet", the whole disk at "full".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/fs_policy.h"
#include "tools/tool.h"

namespace velmor::tools {

inline constexpr std::int64_t kDefaultReadFileMaxSize = 20 * 1024 * 1024;

// What every file tool holds: the file layer it works through.
class FileTool : public Tool {
 protected:
  explicit FileTool(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}

  std::shared_ptr<FileSystem> fs_;
};

class ReadFileTool : public FileTool {
 public:
  ReadFileTool(std::shared_ptr<FileSystem> fs, std::int64_t max_size)
      : FileTool(std::move(fs)), maxSize_(max_size) {}
  std::string Description() const override;
  std::optional<ToolResult> Execute(const core::Context& ctx, const nlohmann::json& args) override;
  std::string Name() const override { return "read_file"; }
  nlohmann::json Parameters() const override;

 private:
  std::int64_t maxSize_;
};

class WriteFileTool : public FileTool {
 public:
  explicit WriteFileTool(std::shared_ptr<FileSystem> fs) : FileTool(std::move(fs)) {}
  // Keeps "append_file" and "edit_file" (in that order) of the names given.
  void SetAlternativeTools(const std::vector<std::string>& names);
  std::string Description() const override;
  std::optional<ToolResult> Execute(const core::Context& ctx, const nlohmann::json& args) override;
  std::string Name() const override { return "write_file"; }
  nlohmann::json Parameters() const override;

 private:
  // The alternatives joined by " or "; empty without any.
  std::string altToolsPhrase() const;
  std::vector<std::string> altTools_;
};

class EditFileTool : public FileTool {
 public:
  explicit EditFileTool(std::shared_ptr<FileSystem> fs) : FileTool(std::move(fs)) {}
  std::string Description() const override;
  std::optional<ToolResult> Execute(const core::Context& ctx, const nlohmann::json& args) override;
  std::string Name() const override { return "edit_file"; }
  nlohmann::json Parameters() const override;
};

class AppendFileTool : public FileTool {
 public:
  explicit AppendFileTool(std::shared_ptr<FileSystem> fs) : FileTool(std::move(fs)) {}
  std::string Description() const override;
  std::optional<ToolResult> Execute(const core::Context& ctx, const nlohmann::json& args) override;
  std::string Name() const override { return "append_file"; }
  nlohmann::json Parameters() const override;
};

class ListDirTool : public FileTool {
 public:
  explicit ListDirTool(std::shared_ptr<FileSystem> fs) : FileTool(std::move(fs)) {}
  std::string Description() const override;
  std::optional<ToolResult> Execute(const core::Context& ctx, const nlohmann::json& args) override;
  std::string Name() const override { return "list_dir"; }
  nlohmann::json Parameters() const override;
};

// Each tool gets its own layer: a sandbox of the workspace when restrict,
// else the whole disk. A max_size of 0 or less means the default 20 MiB.
std::shared_ptr<ReadFileTool> NewReadFileTool(const std::string& workspace, bool restrict,
                                              std::int64_t max_size);
std::shared_ptr<WriteFileTool> NewWriteFileTool(const std::string& workspace, bool restrict);
std::shared_ptr<EditFileTool> NewEditFileTool(const std::string& workspace, bool restrict);
std::shared_ptr<AppendFileTool> NewAppendFileTool(const std::string& workspace, bool restrict);
std::shared_ptr<ListDirTool> NewListDirTool(const std::string& workspace, bool restrict);

// Replaces the single occurrence of old_text; an error text for the model
// when it is missing or not unique.
core::Result<std::string> replaceEditContent(std::string_view content, std::string_view old_text,
                                             std::string_view new_text);

}  // namespace velmor::tools
