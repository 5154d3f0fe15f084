// The window shell on Linux: GTK 3 with a WebKitGTK 4.1 web view.
#if defined(VELMOR_HAVE_WEBKITGTK)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/window.h"

namespace velmor::platform {

namespace {

constexpr const char* kScheme = "velmor";

struct Shell {
  const WindowOptions* options = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The one open window; touched on the main thread only.
Shell* g_shell = nullptr;

const char* contentTypeOf(const std::string& path) {
  auto ends = [&](const char* ext) { return path.ends_with(ext); };
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::optional<std::string_view> data;
  if (g_shell != nullptr && g_shell->options->asset) data = g_shell->options->asset(path);
  if (!data) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The embedded content lives as long as the program: no copy needed.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      data->data(), static_cast<gssize>(data->size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(data->size()),
                                   contentTypeOf(path));
  g_object_unref(stream);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_shell == nullptr) return;
  if (g_shell->options->on_document_ready) g_shell->options->on_document_ready();
}

void onOpenURLMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (g_shell == nullptr || !g_shell->options->on_open_url) return;
  // Only the backend's own pages may ask for a link to be opened.
  const char* page = webkit_web_view_get_uri(g_shell->view);
  const std::string& origin = g_shell->options->trusted_origin;
  if (page == nullptr || origin.empty() || !std::string_view(page).starts_with(origin + "/")) {
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string url = text != nullptr ? text : "";
  g_free(text);
  g_shell->options->on_open_url(url);
}

void onDestroy(GtkWidget*, gpointer) {
  if (g_shell != nullptr && g_shell->options->on_shutdown) g_shell->options->on_shutdown();
  gtk_main_quit();
}

}  // namespace

std::string_view WindowShellName() { return "webview"; }

core::Status RunWindow(const WindowOptions& options) {
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return core::Fail("failed to initialize GTK: no display available");
  }

  Shell shell;
  shell.options = &options;
  g_shell = &shell;

  WebKitWebContext* context = webkit_web_context_get_default();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(context, kScheme, serveAsset, nullptr, nullptr);
    scheme_registered = true;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::openURL", G_CALLBACK(onOpenURLMessage),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "openURL");

  shell.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  if (options.gpu_never) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA background{options.background_rgba[0] / 255.0, options.background_rgba[1] / 255.0,
                     options.background_rgba[2] / 255.0, options.background_rgba[3] / 255.0};
  webkit_web_view_set_background_color(shell.view, &background);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "destroy", G_CALLBACK(onDestroy), nullptr);

  webkit_web_view_load_uri(shell.view, (std::string(kScheme) + "://app/index.html").c_str());
  gtk_widget_show_all(shell.window);
  gtk_main();

  g_shell = nullptr;
  return {};
}

void EvaluateScript(const std::string& script) {
  if (g_shell == nullptr || g_shell->view == nullptr) return;
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace velmor::platform

#endif
