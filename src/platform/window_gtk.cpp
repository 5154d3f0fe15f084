// The window shell on Linux: GTK 3 with a WebKitGTK 4.1 web view.
//
// The libraries are loaded when the window opens (dlopen), not when the
// program starts: their constructors take most of a start-up and their
// pages most of an idle program's memory, and a headless run never needs
// them. Only their headers are used at build time, for the types; every
// call goes through the table of functions looked up at load time, so the
// program has no link to them.
#if defined(VELMOR_HAVE_WEBKITGTK)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/strings.h"
#include "platform/env.h"
#include "platform/shared_library.h"
#include "platform/window.h"

namespace velmor::platform {

namespace {

// The library whose dependencies bring GTK, GLib and JavaScriptCore along.
constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

#define VELMOR_WINDOW_FUNCTIONS(X)                                                           \
  X(g_error_free)                                                                            \
  X(g_filename_to_uri)                                                                       \
  X(g_error_new_literal)                                                                     \
  X(g_free)                                                                                  \
  X(g_get_user_special_dir)                                                                  \
  X(g_idle_add)                                                                              \
  X(g_io_error_quark)                                                                        \
  X(g_list_append)                                                                           \
  X(g_list_free)                                                                             \
  X(g_memory_input_stream_new_from_data)                                                     \
  X(g_object_unref)                                                                          \
  X(g_set_prgname)                                                                           \
  X(g_signal_connect_data)                                                                   \
  X(g_type_check_instance_is_a)                                                              \
  X(gtk_container_add)                                                                       \
  X(gtk_file_chooser_get_uri)                                                                \
  X(gtk_file_chooser_native_new)                                                             \
  X(gtk_file_chooser_set_current_folder)                                                     \
  X(gtk_file_chooser_set_current_name)                                                       \
  X(gtk_file_chooser_set_do_overwrite_confirmation)                                          \
  X(gtk_init_check)                                                                          \
  X(gtk_main)                                                                                \
  X(gtk_main_quit)                                                                           \
  X(gtk_native_dialog_run)                                                                   \
  X(gtk_widget_destroy)                                                                      \
  X(gtk_widget_show_all)                                                                     \
  X(gtk_window_is_active)                                                                    \
  X(gtk_window_new)                                                                          \
  X(gtk_window_present)                                                                      \
  X(gtk_window_set_default_size)                                                             \
  X(gtk_window_set_geometry_hints)                                                           \
  X(gtk_window_set_title)                                                                    \
  X(gtk_window_set_urgency_hint)                                                             \
  X(jsc_value_is_string)                                                                     \
  X(soup_message_headers_get_one)                                                            \
  X(webkit_download_cancel)                                                                  \
  X(webkit_download_get_request)                                                             \
  X(webkit_download_set_allow_overwrite)                                                     \
  X(webkit_download_set_destination)                                                         \
  X(jsc_value_to_string)                                                                     \
  X(webkit_javascript_result_get_js_value)                                                   \
  X(webkit_navigation_action_get_request)                                                    \
  X(webkit_navigation_policy_decision_get_navigation_action)                                 \
  X(webkit_notification_permission_request_get_type)                                         \
  X(webkit_permission_request_deny)                                                          \
  X(webkit_policy_decision_download)                                                         \
  X(webkit_policy_decision_ignore)                                                           \
  X(webkit_response_policy_decision_get_response)                                            \
  X(webkit_response_policy_decision_is_main_frame_main_resource)                             \
  X(webkit_response_policy_decision_is_mime_type_supported)                                  \
  X(webkit_security_origin_new_for_uri)                                                      \
  X(webkit_security_origin_unref)                                                            \
  X(webkit_settings_set_hardware_acceleration_policy)                                        \
  X(webkit_uri_scheme_request_finish)                                                        \
  X(webkit_uri_scheme_request_finish_error)                                                  \
  X(webkit_uri_request_get_uri)                                                              \
  X(webkit_uri_response_get_http_headers)                                                    \
  X(webkit_uri_scheme_request_get_path)                                                      \
  X(webkit_user_content_manager_new)                                                         \
  X(webkit_user_content_manager_register_script_message_handler)                             \
  X(webkit_web_context_get_default)                                                          \
  X(webkit_web_context_initialize_notification_permissions)                                  \
  X(webkit_web_context_register_uri_scheme)                                                  \
  X(webkit_web_context_set_cache_model)                                                      \
  X(webkit_web_view_evaluate_javascript)                                                     \
  X(webkit_web_view_get_settings)                                                            \
  X(webkit_web_view_get_uri)                                                                 \
  X(webkit_web_view_load_html)                                                               \
  X(webkit_web_view_load_uri)                                                                \
  X(webkit_web_view_new_with_user_content_manager)                                           \
  X(webkit_web_view_set_background_color)

// The functions used, looked up in the loaded libraries.
struct Api {
#define VELMOR_MEMBER(name) decltype(&::name) name = nullptr;
  VELMOR_WINDOW_FUNCTIONS(VELMOR_MEMBER)
#undef VELMOR_MEMBER
};

bool resolveApi(void* library, const std::string& what, Api& functions, std::string& error) {
#define VELMOR_LOOKUP(name) VELMOR_RESOLVE_FUNCTION("", name)
  VELMOR_WINDOW_FUNCTIONS(VELMOR_LOOKUP)
#undef VELMOR_LOOKUP
  return true;
}

// Loads the libraries once; null with the reason in `error` when they or
// one of the functions are missing.
const Api* loadApi(std::string& error) {
  static LazyLibrary<Api> api(kWebKitLibrary, "the window libraries", resolveApi);
  return api.Get(error);
}

// The thread that PreloadWindow starts; joined by RunWindow (or at exit).
std::jthread g_preloader;
std::once_flag g_preload_once;

// g_signal_connect without its macro.
template <class Fn>
void connect(const Api& api, gpointer instance, const char* signal, Fn handler, gpointer data) {
  api.g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                            static_cast<GConnectFlags>(0));
}

constexpr const char* kScheme = "velmor";

// An open window: the user data of the callbacks of its widgets.
struct Shell {
  const Api* api = nullptr;
  const WindowOptions* options = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The user data of the web context's callbacks. The context is the
// process's default one and its URI scheme can be registered only once, so
// these are connected once and reach the window open at the time through
// `shell` (null between windows). Main thread only, apart from taking its
// address.
struct ContextHooks {
  const Api* api = nullptr;
  Shell* shell = nullptr;
};

ContextHooks& Hooks() {
  static ContextHooks hooks;
  return hooks;
}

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

void serveAsset(WebKitURISchemeRequest* request, gpointer data_hooks) {
  const ContextHooks& hooks = *static_cast<const ContextHooks*>(data_hooks);
  const Api* api = hooks.api;
  const gchar* asked = api->webkit_uri_scheme_request_get_path(request);
  std::string path = asked != nullptr ? asked : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::optional<std::string_view> data;
  if (hooks.shell != nullptr && hooks.shell->options->asset) {
    data = hooks.shell->options->asset(path);
  }
  if (!data) {
    GError* error =
        api->g_error_new_literal(api->g_io_error_quark(), G_IO_ERROR_NOT_FOUND, "not found");
    api->webkit_uri_scheme_request_finish_error(request, error);
    api->g_error_free(error);
    return;
  }
  // The embedded content lives as long as the program: no copy needed.
  GInputStream* stream = api->g_memory_input_stream_new_from_data(
      data->data(), static_cast<gssize>(data->size()), nullptr);
  api->webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(data->size()),
                                          contentTypeOf(path));
  api->g_object_unref(stream);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const Shell* shell = static_cast<const Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (shell->options->on_document_ready) shell->options->on_document_ready();
}

void onOpenURLMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const Shell* shell = static_cast<const Shell*>(data);
  const Api* api = shell->api;
  if (!shell->options->on_open_url) return;
  // Only the backend's own pages may ask for a link to be opened.
  const char* page = api->webkit_web_view_get_uri(shell->view);
  const std::string& origin = shell->options->trusted_origin;
  if (page == nullptr || origin.empty() || !std::string_view(page).starts_with(origin + "/")) {
    return;
  }
  JSCValue* value = api->webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !api->jsc_value_is_string(value)) return;
  char* text = api->jsc_value_to_string(value);
  std::string url = text != nullptr ? text : "";
  api->g_free(text);
  shell->options->on_open_url(url);
}

// Whether uri is the backend's origin or a page of it.
bool onOrigin(std::string_view uri, const std::string& origin) {
  return !origin.empty() && (uri == origin || uri.starts_with(origin + "/"));
}

// Whether the page may go to uri: the window's own pages, the backend's
// origin, and data the page made itself (blob: of that origin; a file the
// page offers for download, such as an exported conversation); nothing
// else is ever shown in the window.
bool mayNavigate(std::string_view uri, const std::string& origin) {
  if (uri.starts_with(std::string(kScheme) + "://")) return true;
  if (uri.starts_with("blob:")) return onOrigin(uri.substr(5), origin);
  return onOrigin(uri, origin);
}

// Notifications: the backend's pages may show them and nothing else may.
// The permission is given to its origin before any page asks (pages read
// it without asking), and every request is refused (see below).
void grantNotifications(const Api* api, WebKitWebContext* context, const std::string& origin) {
  if (origin.empty()) return;
  WebKitSecurityOrigin* own = api->webkit_security_origin_new_for_uri(origin.c_str());
  if (own == nullptr) return;
  GList* allowed = api->g_list_append(nullptr, own);
  api->webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  api->g_list_free(allowed);
  api->webkit_security_origin_unref(own);
}

void onInitializeNotificationPermissions(WebKitWebContext* context, gpointer data_hooks) {
  const ContextHooks& hooks = *static_cast<const ContextHooks*>(data_hooks);
  if (hooks.shell != nullptr) {
    grantNotifications(hooks.api, context, hooks.shell->options->trusted_origin);
  }
}

// The backend's origin has the permission from the start and so never
// asks; a request comes only from another origin (a frame inside the page),
// and is refused. WebKit does not say which origin asks, so the page's own
// address cannot tell them apart.
gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  const Api* api = static_cast<const Shell*>(data)->api;
  const GType notification = api->webkit_notification_permission_request_get_type();
  if (!api->g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(request), notification)) {
    return FALSE;  // other permissions: WebKit's default, a refusal
  }
  api->webkit_permission_request_deny(request);
  return TRUE;
}

// A click on a notification of the page brings the window forward.
void onNotificationClicked(WebKitNotification*, gpointer data) {
  const Shell* shell = static_cast<const Shell*>(data);
  if (shell->window != nullptr) {
    shell->api->gtk_window_present(reinterpret_cast<GtkWindow*>(shell->window));
  }
}

// The page shows a notification (it does so while the person is elsewhere):
// the window asks for attention too (the urgency hint: a blinking taskbar
// entry), until it is in front again. WebKit then shows the notification
// itself.
gboolean onShowNotification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  Shell* shell = static_cast<Shell*>(data);
  const Api* api = shell->api;
  if (shell->window == nullptr) return FALSE;
  GtkWindow* window = reinterpret_cast<GtkWindow*>(shell->window);
  if (!api->gtk_window_is_active(window)) api->gtk_window_set_urgency_hint(window, TRUE);
  connect(*api, notification, "clicked", onNotificationClicked, shell);
  return FALSE;
}

gboolean onFocusIn(GtkWidget* widget, GdkEvent*, gpointer data) {
  static_cast<const Shell*>(data)->api->gtk_window_set_urgency_hint(
      reinterpret_cast<GtkWindow*>(widget), FALSE);
  return FALSE;
}

// Addresses the system's handler gets instead of the window.
bool handedOver(std::string_view uri) {
  const std::string head = core::AsciiLower(uri.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://") ||
         head.starts_with("mailto:");
}

// A page's answer that is a file to keep (sent as an attachment, or of a
// type the view cannot show) becomes a download; WebKit's own default
// would drop it.
gboolean downloadWhenNotShown(const Api* api, WebKitResponsePolicyDecision* decision) {
  if (!api->webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  bool attachment = false;
  WebKitURIResponse* response = api->webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers =
      response != nullptr ? api->webkit_uri_response_get_http_headers(response) : nullptr;
  if (headers != nullptr) {
    const char* disposition = api->soup_message_headers_get_one(headers, "Content-Disposition");
    attachment = disposition != nullptr &&
                 core::AsciiLower(core::TrimSpace(disposition)).starts_with("attachment");
  }
  if (!attachment && api->webkit_response_policy_decision_is_mime_type_supported(decision)) {
    return FALSE;
  }
  api->webkit_policy_decision_download(reinterpret_cast<WebKitPolicyDecision*>(decision));
  return TRUE;
}

// Every navigation away from the backend and every new window is refused;
// web and mail addresses go to the opener.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  const Shell* shell = static_cast<const Shell*>(data);
  const Api* api = shell->api;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return downloadWhenNotShown(api, reinterpret_cast<WebKitResponsePolicyDecision*>(decision));
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = api->webkit_navigation_policy_decision_get_navigation_action(
      reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
  WebKitURIRequest* request =
      action != nullptr ? api->webkit_navigation_action_get_request(action) : nullptr;
  const char* raw = request != nullptr ? api->webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw != nullptr ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      mayNavigate(uri, shell->options->trusted_origin)) {
    return FALSE;  // the default: go ahead
  }
  api->webkit_policy_decision_ignore(decision);
  if (handedOver(uri) && shell->options->on_open_url) shell->options->on_open_url(uri);
  return TRUE;
}

// Sends the download to uri (taking it; it replaces a file there: the
// person has chosen it), or cancels it when uri is null.
void saveTo(const Api* api, WebKitDownload* download, char* uri) {
  if (uri == nullptr) {
    api->webkit_download_cancel(download);
    return;
  }
  api->webkit_download_set_allow_overwrite(download, TRUE);
  api->webkit_download_set_destination(download, uri);
  api->g_free(uri);
}

// Where a download goes: the system's file chooser asks, starting in the
// downloads folder with the name the page gave; no answer cancels it.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data_hooks) {
  const ContextHooks& hooks = *static_cast<const ContextHooks*>(data_hooks);
  const Api* api = hooks.api;
  const Shell* shell = hooks.shell;
  if (shell == nullptr) {
    api->webkit_download_cancel(download);
    return TRUE;
  }
  if (shell->options->choose_save_path) {
    std::optional<std::string> path =
        shell->options->choose_save_path(suggested != nullptr ? suggested : "");
    saveTo(api, download, path ? api->g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr);
    return TRUE;
  }
  GtkFileChooserNative* dialog = api->gtk_file_chooser_native_new(
      "Сохранить файл", reinterpret_cast<GtkWindow*>(shell->window),
      GTK_FILE_CHOOSER_ACTION_SAVE, "Сохранить", "Отмена");
  auto* chooser = reinterpret_cast<GtkFileChooser*>(dialog);
  api->gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const char* downloads = api->g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    api->gtk_file_chooser_set_current_folder(chooser, downloads);
  }
  if (suggested != nullptr && *suggested != '\0') {
    api->gtk_file_chooser_set_current_name(chooser, suggested);
  }
  const gint answer = api->gtk_native_dialog_run(reinterpret_cast<GtkNativeDialog*>(dialog));
  // The chooser has already asked about replacing a file.
  saveTo(api, download,
         answer == GTK_RESPONSE_ACCEPT ? api->gtk_file_chooser_get_uri(chooser) : nullptr);
  api->g_object_unref(dialog);
  return TRUE;
}

// Downloads come only from the backend's own pages (a file the assistant
// handed over); each asks where to save it.
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data_hooks) {
  ContextHooks& hooks = *static_cast<ContextHooks*>(data_hooks);
  const Api* api = hooks.api;
  const Shell* shell = hooks.shell;
  WebKitURIRequest* request = api->webkit_download_get_request(download);
  const char* raw = request != nullptr ? api->webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw != nullptr ? raw : "";
  const std::string origin = shell != nullptr ? shell->options->trusted_origin : std::string();
  if (origin.empty() || !uri.starts_with(origin + "/")) {
    api->webkit_download_cancel(download);
    return;
  }
  connect(*api, download, "decide-destination", onDecideDestination, &hooks);
}

// A new window asked for without a policy question (window.open): none is
// made; its address goes to the opener like the others.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const Shell* shell = static_cast<const Shell*>(data);
  const Api* api = shell->api;
  if (action == nullptr) return nullptr;
  WebKitURIRequest* request = api->webkit_navigation_action_get_request(action);
  const char* raw = request != nullptr ? api->webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw != nullptr ? raw : "";
  if (handedOver(uri) && shell->options->on_open_url) shell->options->on_open_url(uri);
  return nullptr;
}

void onDestroy(GtkWidget*, gpointer data) {
  const Shell* shell = static_cast<const Shell*>(data);
  if (shell->options->on_shutdown) shell->options->on_shutdown();
  shell->api->gtk_main_quit();
}

}  // namespace

std::string_view WindowShellName() { return "webview"; }

bool WindowAvailable(std::string* why) {
  std::string error;
  if (loadApi(error) != nullptr) return true;
  if (why != nullptr) *why = error;
  return false;
}

void PreloadWindow(bool gpu_never) {
  std::call_once(g_preload_once, [gpu_never] {
    // While the window opens, the accessibility bridge, GTK and WebKit each
    // look for the session bus; with none running, each tries to start one
    // through dbus-launch, forking the whole program to do so. Where no bus
    // can be had at all, the program says so first and the look-ups fail at
    // once. Set before any other thread runs (setenv is not thread-safe).
    if (!SessionBusReachable()) SetOwnVariable("DBUS_SESSION_BUS_ADDRESS", "disabled:", true);
    // A web view that draws without the GPU leaves GTK's own OpenGL unused:
    // without it GTK skips probing the GL driver when it opens the display.
    // A value the person set is kept.
    if (gpu_never) SetOwnVariable("GDK_GL", "disable", false);
    g_preloader = std::jthread([] {
      std::string ignored;  // RunWindow reports a failure
      loadApi(ignored);
    });
  });
}

core::Status RunWindow(const WindowOptions& options) {
  std::string error;
  const Api* api = loadApi(error);
  if (g_preloader.joinable()) g_preloader.join();
  if (api == nullptr) return core::Fail(error);

  if (!options.program_name.empty()) api->g_set_prgname(options.program_name.c_str());
  if (!api->gtk_init_check(nullptr, nullptr)) {
    return core::Fail("failed to initialize GTK: no display available");
  }

  Shell shell;
  shell.api = api;
  shell.options = &options;
  ContextHooks& hooks = Hooks();
  hooks.api = api;
  hooks.shell = &shell;

  WebKitWebContext* context = api->webkit_web_context_get_default();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    // One page at a time from a local server: no page cache, a small
    // memory cache.
    api->webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    api->webkit_web_context_register_uri_scheme(context, kScheme, serveAsset, &hooks, nullptr);
    connect(*api, context, "initialize-notification-permissions",
            onInitializeNotificationPermissions, &hooks);
    connect(*api, context, "download-started", onDownloadStarted, &hooks);
    scheme_registered = true;
  }
  grantNotifications(api, context, options.trusted_origin);

  WebKitUserContentManager* content = api->webkit_user_content_manager_new();
  connect(*api, content, "script-message-received::openURL", onOpenURLMessage, &shell);
  api->webkit_user_content_manager_register_script_message_handler(content, "openURL");

  shell.view = reinterpret_cast<WebKitWebView*>(
      api->webkit_web_view_new_with_user_content_manager(content));
  api->g_object_unref(content);
  WebKitSettings* settings = api->webkit_web_view_get_settings(shell.view);
  if (options.gpu_never) {
    api->webkit_settings_set_hardware_acceleration_policy(
        settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA background{options.background_rgba[0] / 255.0, options.background_rgba[1] / 255.0,
                     options.background_rgba[2] / 255.0, options.background_rgba[3] / 255.0};
  api->webkit_web_view_set_background_color(shell.view, &background);
  connect(*api, shell.view, "load-changed", onLoadChanged, &shell);
  connect(*api, shell.view, "decide-policy", onDecidePolicy, &shell);
  connect(*api, shell.view, "create", onCreate, &shell);
  connect(*api, shell.view, "permission-request", onPermissionRequest, &shell);
  connect(*api, shell.view, "show-notification", onShowNotification, &shell);

  shell.window = api->gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = reinterpret_cast<GtkWindow*>(shell.window);
  api->gtk_window_set_title(window, options.title.c_str());
  api->gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  api->gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  api->gtk_container_add(reinterpret_cast<GtkContainer*>(shell.window),
                         reinterpret_cast<GtkWidget*>(shell.view));
  connect(*api, shell.window, "destroy", onDestroy, &shell);
  connect(*api, shell.window, "focus-in-event", onFocusIn, &shell);

  // The first page travels with the load itself instead of being asked for
  // through the scheme: one round trip less before it shows. Its address,
  // and where its relative links lead, stay the same.
  const std::string first_page = std::string(kScheme) + "://app/index.html";
  std::optional<std::string_view> page;
  if (options.asset) page = options.asset("index.html");
  if (page) {
    api->webkit_web_view_load_html(shell.view, std::string(*page).c_str(), first_page.c_str());
  } else {
    api->webkit_web_view_load_uri(shell.view, first_page.c_str());
  }
  api->gtk_widget_show_all(shell.window);
  api->gtk_main();

  hooks.shell = nullptr;
  return {};
}

void CloseWindow() {
  std::string error;
  const Api* api = loadApi(error);
  if (api == nullptr) return;
  // GLib's idle queue is the one thing other threads may touch.
  api->g_idle_add(
      [](gpointer data_hooks) -> gboolean {
        const ContextHooks& hooks = *static_cast<const ContextHooks*>(data_hooks);
        if (hooks.shell != nullptr && hooks.shell->window != nullptr) {
          GtkWidget* window = hooks.shell->window;
          hooks.shell->window = nullptr;
          hooks.api->gtk_widget_destroy(window);
        }
        return G_SOURCE_REMOVE;
      },
      &Hooks());
}

void EvaluateScript(const std::string& script) {
  const ContextHooks& hooks = Hooks();
  const Shell* shell = hooks.shell;
  if (shell == nullptr || shell->view == nullptr) return;
  shell->api->webkit_web_view_evaluate_javascript(shell->view, script.c_str(),
                                                  static_cast<gssize>(script.size()), nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velmor::platform

#endif
