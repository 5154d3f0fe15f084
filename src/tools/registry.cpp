/*
 * Keeps tools in a name-ordered map behind a reader-writer lock and runs them by name. Register
 * takes the writer lock; Get, Execute and Definitions take only the reader lock and release it
 * before calling into any tool, so a tool's own methods run unlocked. Execute turns an unknown
 * name, a thrown exception or an empty result into an error result instead of propagating it.
 */
#include "tools/registry.h"

#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "log/logger.h"
#include "message/protocoltypes_json.h"

namespace velmor::tools {

void Registry::Register(std::shared_ptr<Tool> tool) {
  if (!tool) return;
  // Name() is read before the lock is taken, so no tool code runs while the writer lock is held.
  std::string name = tool->Name();
  std::unique_lock lock(mu_);
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The transparent comparator lets a string_view key search the map without building a
  // std::string.
  auto it = tools_.find(name);
  if (it == tools_.end()) return nullptr;
  return it->second;
}

ToolResult Registry::Execute(const core::Context& ctx, std::string_view name,
                             const nlohmann::json& args) const {
  // Get drops the reader lock when it returns, so the tool runs unlocked and may itself register
  // or look up tools.
  std::shared_ptr<Tool> tool = Get(name);
  if (!tool) return ErrorResult(fmt::format("tool {} not found", core::Quote(name)));
  std::optional<ToolResult> result;
  // A tool that throws ends its call, never the turn or the program.
  try {
    result = tool->Execute(ctx, args);
  } catch (const std::exception& e) {
    log::ErrorCF("tool", "tool failed unexpectedly", {{"tool", name}, {"error", e.what()}});
    return ErrorResult(fmt::format("tool {} failed unexpectedly: {}", core::Quote(name), e.what()));
  } catch (...) {
    log::ErrorCF("tool", "tool failed unexpectedly", {{"tool", name}});
    return ErrorResult(fmt::format("tool {} failed unexpectedly", core::Quote(name)));
  }
  if (!result) return ErrorResult(fmt::format("tool {} returned no result", core::Quote(name)));
  return std::move(*result);
}

std::vector<message::ToolDefinition> Registry::Definitions() const {
  std::vector<std::shared_ptr<Tool>> sorted;
  {
    std::shared_lock lock(mu_);
    sorted.reserve(tools_.size());
    // std::string orders by unsigned bytes, so the map is already in byte order.
    for (const auto& [name, tool] : tools_) sorted.push_back(tool);
  }
  std::vector<message::ToolDefinition> out;
  out.reserve(sorted.size());
  for (const auto& tool : sorted) {
    message::ToolDefinition def;
    def.Type = "function";
    def.Function.Name = tool->Name();
    def.Function.Description = tool->Description();
    def.Function.Parameters = message::MakeSharedJSON(tool->Parameters());
    out.push_back(std::move(def));
  }
  return out;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace velmor::tools
