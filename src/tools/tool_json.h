// The JSON form of a tool result.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/tool.h"

namespace velmor::tools {

// Keys in member order; "for_user", "media", "artifact_tags" left out when
// empty, "response_handled" when false; Err and Messages never written.
nlohmann::ordered_json ToJSON(const ToolResult& result);

}  // namespace velmor::tools
