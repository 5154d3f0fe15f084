// Which tools a turn gets for the access level, and which single calls the
// user must approve first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "tools/registry.h"
#include "tools/send_file.h"

namespace velmor::agent {

// Asks the person whether the described action may run: true when allowed.
using ApprovalHandler =
    std::function<core::Result<bool>(const core::Context& ctx, const std::string& detail)>;

// The makers of the tools BuildTools registers. An empty maker, or one that
// returns no tool, leaves its tool out (a tool that cannot be made is
// skipped without a message).
struct ToolFactories {
  using Maker = std::function<std::shared_ptr<tools::Tool>(const std::string& workspace)>;
  // The file tools in registration order (read_file, write_file, list_dir,
  // edit_file, append_file); whole_file_system at "full", else a sandbox
  // rooted at the workspace.
  using FileMaker = std::function<std::vector<std::shared_ptr<tools::Tool>>(
      bool whole_file_system, const std::string& workspace)>;

  Maker web_search;
  Maker web_fetch;
  FileMaker file_tools;
  Maker exec;
  Maker remove_wallpaper;
  Maker send_file;
};

// The makers of the tools this program has; send_file delivers through
// `media` (without one it answers that it has no store).
ToolFactories DefaultToolFactories(std::shared_ptr<tools::MediaStore> media = nullptr);

// A new registry for the level: web_search and web_fetch always; the file
// tools at "files_and_internet" and "full"; exec, remove_wallpaper and
// send_file at "full". Any other level text counts as "internet_only".
std::shared_ptr<tools::Registry> BuildTools(const config::AccessLevel& level);
std::shared_ptr<tools::Registry> BuildTools(const config::AccessLevel& level,
                                            const ToolFactories& factories,
                                            const std::string& workspace);

// Whether one call may run, and when it may not, the answer for the model.
struct ApprovalOutcome {
  bool allowed = false;
  std::string answer;
};

// The approval step before a tool call with a non-empty name: exec runs,
// input written or keys sent to a running exec session, remove_wallpaper
// at "full" and, at "full", file calls outside the workspace are put to the
// person; everything else runs.
ApprovalOutcome approveToolCall(const core::Context& ctx, std::string_view name,
                                const nlohmann::json& args, const config::AccessLevel& level,
                                const ApprovalHandler& approve, const std::string& workspace);

// True when content is one of the answers the approval step gives the
// model for a call it did not let run.
bool isApprovalAnswer(std::string_view content);

// Asks through the handler; no_handler_text is the answer when there is none.
ApprovalOutcome requestApproval(const core::Context& ctx, const ApprovalHandler& approve,
                                const std::string& detail, std::string_view no_handler_text);

// The question for a file call ("прочитать файл: /path") and whether one
// is needed: only for the file tools and send_file, with a path outside the
// workspace.
std::pair<std::string, bool> fsApprovalDetail(std::string_view name, const nlohmann::json& args,
                                              const std::string& workspace);

// True when the path (relative ones are taken from the workspace) leads out
// of the workspace once symbolic links are followed where they stand, new
// folders and files included; one that cannot be resolved counts as out.
bool isOutsideWorkspace(std::string_view path, const std::string& workspace);

}  // namespace velmor::agent
