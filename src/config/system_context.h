// Facts about this computer for the model: desktop folder and graphical
// environment.
#pragma once

#include <string>

namespace velmor::config {

// The user's desktop folder: the one named in ~/.config/user-dirs.dirs when
// it exists, else ~/Desktop or ~/Рабочий стол when one exists, else
// ~/Desktop. Empty when the home folder is unknown.
std::string DesktopDir();

// XDG_DESKTOP_DIR from <home>/.config/user-dirs.dirs with $HOME replaced,
// or empty.
std::string xdgDesktopDir(const std::string& home);

// The first non-blank of XDG_CURRENT_DESKTOP, DESKTOP_SESSION, GDMSESSION
// (trimmed), else "unknown".
std::string DesktopEnvironment();

}  // namespace velmor::config
