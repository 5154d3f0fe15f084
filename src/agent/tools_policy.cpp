/*
 * Decides which tools a turn's registry holds and whether one call must be put to the person
 * before it runs. BuildTools picks makers by access level, and registerMade drops empty makers and
 * null tools. approveToolCall routes exec, remove_wallpaper and out-of-workspace file calls to
 * requestApproval, which turns the handler's result into an ApprovalOutcome. The refusal texts
 * below are shared by requestApproval, approveToolCall and isApprovalAnswer, so each answer given
 * here is recognised there.
 */
#include "agent/tools_policy.h"

#include <nlohmann/json.hpp>

#include "paths/paths.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/strings.h"
#include "tools/exec.h"
#include "tools/file_tools.h"
#include "webtools/web_fetch.h"
#include "webtools/web_search.h"
#include "tools/send_file.h"
#include "tools/wallpaper.h"

namespace velmor::agent {

namespace {

// isApprovalAnswer matches the first four texts exactly and kApprovalFailed only as a prefix,
// because the handler's error message is appended to it; editing any of these changes what counts
// as an approval answer.
constexpr std::string_view kExecNeedsApproval =
    "Выполнение команд требует подтверждения пользователя.";
constexpr std::string_view kWallpaperNeedsApproval =
    "Изменение обоев требует подтверждения пользователя.";
constexpr std::string_view kOutsideNeedsApproval =
    "Действие вне рабочей папки требует подтверждения пользователя.";
constexpr std::string_view kApprovalFailed = "Не удалось получить подтверждение: ";
constexpr std::string_view kApprovalRefused = "Пользователь не разрешил выполнение действия.";

// An empty maker or a maker that returns null leaves the registry unchanged, with no message.
void registerMade(tools::Registry& reg, const ToolFactories::Maker& make,
                  const std::string& workspace) {
  if (!make) return;
  if (auto tool = make(workspace)) reg.Register(std::move(tool));
}

// Args that are not an object (an array or a bare value) yield nullopt before any lookup.
std::optional<std::string> stringArg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  return core::json::GetString(args, key);
}

// The question for input to a running session ("write" data, "send-keys"
// keys): the session's command and the input, both quoted so that line
// breaks and other invisible characters show. Not needed when the call
// names no running session or carries no input: the tool then refuses it.
std::pair<std::string, bool> sessionInputDetail(std::string_view action,
                                                const nlohmann::json& args) {
  const bool write = action == "write";
  std::optional<std::string> id = stringArg(args, "sessionId");
  std::optional<std::string> input = stringArg(args, write ? "data" : "keys");
  if (!id || !input) return {{}, false};
  std::optional<std::string> command = tools::RunningSessionCommand(*id);
  if (!command) return {{}, false};
  std::string_view label =
      write ? "ввести данные в запущенную команду " : "нажать клавиши в запущенной команде ";
  // Both the command and the input go through core::Quote, so a trailing line break in the input
  // shows in the question instead of being hidden.
  return {std::string(label) + core::Quote(*command) + ": " + core::Quote(*input), true};
}

}  // namespace

ToolFactories DefaultToolFactories(std::shared_ptr<tools::MediaStore> media) {
  ToolFactories factories;
  // whole_file_system is inverted into restrict: at full the file tools reach the whole disk, and
  // outside paths are then asked about through fsApprovalDetail instead.
  factories.file_tools = [](bool whole_file_system, const std::string& workspace) {
    const bool restrict = !whole_file_system;
    auto write = tools::NewWriteFileTool(workspace, restrict);
    write->SetAlternativeTools({"append_file", "edit_file"});
    return std::vector<std::shared_ptr<tools::Tool>>{
        tools::NewReadFileTool(workspace, restrict, tools::kDefaultReadFileMaxSize),
        std::move(write),
        tools::NewListDirTool(workspace, restrict),
        tools::NewEditFileTool(workspace, restrict),
        tools::NewAppendFileTool(workspace, restrict),
    };
  };
  factories.web_search = [](const std::string&) -> std::shared_ptr<tools::Tool> {
    // Sogou and DuckDuckGo, 5 results each; the keyed services stay off.
    auto tool = webtools::NewWebSearchTool(webtools::DefaultWebSearchOptions());
    // A failed construction becomes a null tool, which registerMade skips; the same holds for
    // web_fetch below.
    return tool ? *tool : nullptr;
  };
  factories.web_fetch = [](const std::string&) -> std::shared_ptr<tools::Tool> {
    auto tool = webtools::NewWebFetchToolWithConfig(50000, "", "markdown", 10485760, {});
    return tool ? *tool : nullptr;
  };
  factories.exec = [](const std::string& workspace) -> std::shared_ptr<tools::Tool> {
    return tools::NewExecTool(workspace, false, {});
  };
  factories.remove_wallpaper = [](const std::string&) -> std::shared_ptr<tools::Tool> {
    return tools::NewWallpaperTool();
  };
  // media is captured by value, so every send_file tool made from these factories shares one
  // store; without one, SetMediaStore is never called.
  factories.send_file = [media](const std::string& workspace) -> std::shared_ptr<tools::Tool> {
    auto tool = tools::NewSendFileTool(workspace, false, tools::kDefaultReadFileMaxSize, {});
    if (media) tool->SetMediaStore(media);
    return tool;
  };
  return factories;
}

// The program's own makers, with no media store, rooted at the workspace folder.
std::shared_ptr<tools::Registry> BuildTools(const config::AccessLevel& level) {
  return BuildTools(level, DefaultToolFactories(), paths::WorkspaceDir());
}

std::shared_ptr<tools::Registry> BuildTools(const config::AccessLevel& level,
                                            const ToolFactories& factories,
                                            const std::string& workspace) {
  // Registration order is the two web tools, then the file tools, then the full-only tools; a null
  // entry from file_tools is skipped just like a null tool from a maker.
  auto reg = tools::NewRegistry();
  registerMade(*reg, factories.web_search, workspace);
  registerMade(*reg, factories.web_fetch, workspace);
  const std::string& lv = level.str();
  bool full = lv == config::AccessLevel::kFull;
  if ((full || lv == config::AccessLevel::kFilesAndInternet) && factories.file_tools) {
    for (auto& tool : factories.file_tools(full, workspace)) {
      if (tool) reg->Register(std::move(tool));
    }
  }
  if (full) {
    registerMade(*reg, factories.exec, workspace);
    registerMade(*reg, factories.remove_wallpaper, workspace);
    registerMade(*reg, factories.send_file, workspace);
  }
  return reg;
}

bool isApprovalAnswer(std::string_view content) {
  return content == kExecNeedsApproval || content == kWallpaperNeedsApproval ||
         content == kOutsideNeedsApproval || content == kApprovalRefused ||
         content.starts_with(kApprovalFailed);
}

ApprovalOutcome requestApproval(const core::Context& ctx, const ApprovalHandler& approve,
                                const std::string& detail, std::string_view no_handler_text) {
  // Three ways to refuse: no handler gives no_handler_text, a failed handler gives kApprovalFailed
  // followed by its message, and a "no" gives kApprovalRefused.
  if (!approve) return {false, std::string(no_handler_text)};
  core::Result<bool> answer = approve(ctx, detail);
  if (!answer) return {false, std::string(kApprovalFailed) + answer.error().Message()};
  if (!*answer) return {false, std::string(kApprovalRefused)};
  return {true, {}};
}

ApprovalOutcome approveToolCall(const core::Context& ctx, std::string_view name,
                                const nlohmann::json& args, const config::AccessLevel& level,
                                const ApprovalHandler& approve, const std::string& workspace) {
  // The access level matters only for remove_wallpaper and for file paths; an exec run is asked
  // about at every level, although BuildTools registers exec only at full.
  bool full = level.str() == config::AccessLevel::kFull;
  if (name == "exec") {
    std::optional<std::string> action = stringArg(args, "action");
    // A missing or empty action counts as run. The question is the command itself, or a generic
    // phrase when the command is missing or blank.
    if (!action || action->empty() || *action == "run") {
      std::optional<std::string> command = stringArg(args, "command");
      std::string detail = command && !core::TrimSpace(*command).empty() ? *command
                                                                          : "выполнить команду";
      return requestApproval(ctx, approve, detail, kExecNeedsApproval);
    }
    // Input to a running command is a command of its own (to a shell it
    // is exactly that): it is asked like one.
    if (*action == "write" || *action == "send-keys") {
      auto [detail, needed] = sessionInputDetail(*action, args);
      // When no question is needed, the call falls through: fsApprovalDetail has no label for
      // exec, so it runs and the tool itself refuses it. Exec actions other than run, write and
      // send-keys also run without asking.
      if (needed) return requestApproval(ctx, approve, detail, kExecNeedsApproval);
    }
  }
  if (name == "remove_wallpaper" && full) {
    return requestApproval(ctx, approve, "убрать обои рабочего стола", kWallpaperNeedsApproval);
  }
  // Below full the file tools are restricted to the workspace, so outside paths are only asked
  // about at full.
  if (full) {
    auto [detail, needed] = fsApprovalDetail(name, args, workspace);
    if (needed) return requestApproval(ctx, approve, detail, kOutsideNeedsApproval);
  }
  // Anything not caught above, including the web tools and unknown names, runs without asking.
  return {true, {}};
}

std::pair<std::string, bool> fsApprovalDetail(std::string_view name, const nlohmann::json& args,
                                              const std::string& workspace) {
  std::string_view label;
  if (name == "list_dir") {
    label = "просмотреть папку";
  } else if (name == "read_file") {
    label = "прочитать файл";
  } else if (name == "write_file" || name == "edit_file" || name == "append_file") {
    label = "записать файл";
  } else if (name == "send_file") {
    label = "отправить файл";
  } else {
    return {{}, false};
  }
  // Only the path argument is checked. For example, read_file with path /etc/hosts and a workspace
  // elsewhere gives "прочитать файл: /etc/hosts", with the path shown untrimmed.
  std::optional<std::string> path = stringArg(args, "path");
  if (!path || core::TrimSpace(*path).empty() || !isOutsideWorkspace(*path, workspace)) {
    return {{}, false};
  }
  return {std::string(label) + ": " + *path, true};
}

bool isOutsideWorkspace(std::string_view path, const std::string& workspace) {
  // A blank path counts as inside, so no question is asked for it.
  std::string_view trimmed = core::TrimSpace(path);
  if (trimmed.empty()) return false;
  // Both sides with their links resolved: a workspace reached through a
  // link (a linked home folder) still contains its own files, and a link
  // inside it that leads out is outside, whatever follows it.
  return tools::isOutsideFolder(trimmed, workspace);
}

}  // namespace velmor::agent
