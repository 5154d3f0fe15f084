// The desktop window with an embedded web view. The caller owns the main
// thread to Run; the callbacks run on the window's (main) thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::platform {

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::uint8_t background_rgba[4] = {255, 255, 255, 255};
  // The program name the desktop shows (Linux).
  std::string program_name;
  // Never use the GPU for the web view (Linux).
  bool gpu_never = false;

  // The first page's folder: a file by its relative path ("index.html"),
  // nullopt when there is none. Served by the window's own scheme.
  std::function<std::optional<std::string_view>(std::string_view path)> asset;
  // Each time a page has finished loading.
  std::function<void()> on_document_ready;
  // The window is closing.
  std::function<void()> on_shutdown;

  // The page-side function window.webkit.messageHandlers.openURL: called
  // with the posted text, only for pages whose address begins with
  // `trusted_origin` + "/".
  //
  // The page never leaves the window's own pages and `trusted_origin`: any
  // other navigation and every new-window request (a link with
  // target=_blank, window.open) is refused, and an http, https or mailto
  // address among them is passed to on_open_url instead.
  std::string trusted_origin;
  std::function<void(const std::string& url)> on_open_url;

  // Downloads start only from pages of `trusted_origin` (any other is
  // cancelled); each asks where to save. Empty: the system's file chooser
  // asks, with the name the page suggested. Set (tests): the absolute path
  // it returns, nullopt to cancel.
  std::function<std::optional<std::string>(const std::string& suggested_name)> choose_save_path;
};

// The name of the window shell, used in its fatal messages.
std::string_view WindowShellName();

// Whether this build has a window and its libraries can be loaded (on
// Linux this loads them).
bool WindowAvailable(std::string* why = nullptr);

// Starts loading the window's libraries on a thread of its own, so that
// RunWindow finds them loaded: called early, the loading overlaps the rest
// of the start-up. RunWindow waits for it; a failure shows there. Nothing
// happens in a build without the window or on a second call. `gpu_never`
// is the value the window's options will have.
//
// Call it before the program starts any other thread, as it may set
// variables of the environment (inherited by the processes the program
// starts) on Linux: DBUS_SESSION_BUS_ADDRESS=disabled: where no D-Bus session
// bus can be reached or started (see SessionBusReachable), so that the
// window's libraries do not each fork the program to try starting one; and
// with `gpu_never`, GDK_GL=disable unless it is set already, as GTK's own
// OpenGL then goes unused.
void PreloadWindow(bool gpu_never);

// Shows the window and runs until it is closed. Fails when the shell cannot
// start (no display, no window support in this build).
core::Status RunWindow(const WindowOptions& options);

// Closes the open window, which ends RunWindow; callable from any thread.
// Nothing happens when no window is open.
void CloseWindow();

// Runs a script in the open window's page; ignored when no window is open.
// Must be called on the window's thread (from a callback).
void EvaluateScript(const std::string& script);

}  // namespace velmor::platform
