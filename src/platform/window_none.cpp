// Builds without a window shell: window mode fails cleanly.
#if !defined(VELMOR_HAVE_WEBKITGTK)

#include "platform/window.h"

namespace velmor::platform {

std::string_view WindowShellName() { return "webview"; }

bool WindowAvailable(std::string* why) {
  if (why != nullptr) *why = "this build has no window support";
  return false;
}

void PreloadWindow(bool) {}

core::Status RunWindow(const WindowOptions&) {
  return core::Fail("this build has no window support; run with -headless");
}

void EvaluateScript(const std::string&) {}

void CloseWindow() {}

}  // namespace velmor::platform

#endif
