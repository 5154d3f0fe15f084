// Where the program keeps its data. Every other module asks these functions
// for the paths instead of building them; the environment is read each call.
// A module of its own below the stores (config, session, agent), which use
// it, and the application, which creates the folders.
#pragma once

#include <string>

#include "core/error.h"

namespace velmor::paths {

// $VELMOR_HOME when set and non-empty (verbatim), else ".velmor" in the
// user's home folder, else the relative path ".velmor".
std::string Home();
std::string ConfigPath();    // <Home>/config.json
std::string SessionsDir();   // <Home>/sessions
std::string WorkspaceDir();  // <Home>/workspace
std::string MediaDir();      // <Home>/media: files the assistant handed to the person

// Creates Home, SessionsDir and WorkspaceDir in this order (parents too,
// mode 0700); stops at the first error.
core::Status EnsureDirs();

}  // namespace velmor::paths

