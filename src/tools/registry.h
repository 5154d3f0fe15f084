// The tools of one turn, by name: listed for the model and dispatched by
// the turn loop.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "message/protocoltypes.h"
#include "tools/tool.h"

namespace velmor::tools {

class Registry {
 public:
  // Stores the tool under its Name(), replacing one of the same name.
  void Register(std::shared_ptr<Tool> tool);

  // The tool of exactly this name, or null when there is none.
  std::shared_ptr<Tool> Get(std::string_view name) const;

  // Runs the named tool (no lock held while it runs): `tool "x" not found`
  // for an unknown name, `tool "x" returned no result` for a tool that gave
  // none (the name quoted as core::Quote writes it), otherwise the tool's
  // own result.
  ToolResult Execute(const core::Context& ctx, std::string_view name,
                     const nlohmann::json& args) const;

  // One "function" definition per tool, names in ascending byte order.
  std::vector<message::ToolDefinition> Definitions() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace velmor::tools
