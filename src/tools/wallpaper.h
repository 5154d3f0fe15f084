// remove_wallpaper: takes the picture off the desktop background through
// the desktop's own settings programs; never deletes picture files.
#pragma once

#include <string>
#include <vector>

#include "tools/tool.h"

namespace velmor::tools {

struct WallpaperProperty {
  std::string Name;
  std::string Value;
  bool operator==(const WallpaperProperty&) const = default;
};

class WallpaperTool : public Tool {
 public:
  std::string Description() const override;
  std::optional<ToolResult> Execute(const core::Context& ctx, const nlohmann::json& args) override;
  std::string Name() const override { return "remove_wallpaper"; }
  nlohmann::json Parameters() const override;
};

std::shared_ptr<WallpaperTool> NewWallpaperTool();

// The Xfce properties to change, from `xfconf-query -l` output: every
// ".../last-image" emptied, every ".../image-style" set to "0".
std::vector<WallpaperProperty> parseXFCEWallpaperProps(const std::string& listing);

}  // namespace velmor::tools
