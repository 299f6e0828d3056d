// The window "main" and its web view: start-up of the window, the navigation rules, the
// automation session of the end-to-end tests, and the end of the window.

#include <chrono>
#include <optional>
#include <string>

#include "shell/embedded.h"
#include "shell/gtk_shell.h"
#include "shell/page_reloads.h"
#include "support/c_boundary.h"
#include "support/env.h"

namespace qmx {
namespace {

constexpr std::string_view k_page_reloaded = "The page stopped unexpectedly and was loaded again.";
constexpr std::string_view k_page_given_up =
    "The page stopped again and again, so it was not loaded again by itself. A batch that was "
    "running goes on. Close this message to load the page again.";
constexpr const char* k_load_page_again = "Load the Page Again";

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      !is_page_address(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return shell_of(data).view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  ShellApp& app = shell_of(data);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, app.config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) reset_page_channel(shell_of(data));
}

// The page that stopped too often comes back when the user closes the message about it, however
// it is closed: a window without its page has no other use, and closing the window would end a
// batch that still runs. A window that is gone meanwhile has nothing to load.
void on_given_up_response(GtkDialog* dialog, gint, gpointer data) {
  ShellApp& app = shell_of(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  at_c_boundary([&]() {
    if (app.view == nullptr) return;
    g_printerr("quillmarch-studio: loading the page again as the user asked\n");
    webkit_web_view_reload(app.view);
  });
}

void offer_page_again(ShellApp& app) {
  GtkWidget* dialog = gtk_message_dialog_new(
      app.window ? GTK_WINDOW(app.window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", std::string(k_page_given_up).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), k_load_page_again, GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), app.config.product_name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_given_up_response), &app);
  gtk_widget_show(dialog);
}

// The page's own process can end without the program (WebKit's renderer crashing, or the system
// ending it for its memory): the window stays, with the page loaded afresh and a word to the user.
// Calls that were open are not answered; the new page asks for its settings again, and the
// window's batch session gives it what they answered. A page whose process keeps dying is loaded
// again by itself only a few times a minute; past that the user is asked.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  ShellApp& app = shell_of(data);
  at_c_boundary([&]() {
    reset_page_channel(app);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    switch (next_page_reload(app.page_reloads, std::chrono::steady_clock::now())) {
      case PageReload::reload:
        g_printerr("quillmarch-studio: the page's web process %s; loading the page again\n", why);
        webkit_web_view_reload(view);
        show_message_box(app, "", k_page_reloaded, GTK_MESSAGE_WARNING);
        break;
      case PageReload::give_up:
        g_printerr(
            "quillmarch-studio: the page's web process %s; it was loaded again %zu times "
            "within a minute, so it is not loaded again\n",
            why, k_page_reloads_per_minute);
        offer_page_again(app);
        break;
    }
  });
}

void on_view_close(WebKitWebView*, gpointer data) {
  ShellApp& app = shell_of(data);
  if (app.window != nullptr) gtk_widget_destroy(app.window);
}

// The window goes first, on the main thread: answers and events that come later find it closed
// and reach no page.
void on_window_destroy(GtkWidget*, gpointer data) {
  ShellApp& app = shell_of(data);
  app.window_open.store(false);
  if (app.bridge) app.bridge->close();
  stop_drops(app);
  app.window = nullptr;
  app.view = nullptr;
  gtk_main_quit();
}

}  // namespace

Status open_main_window(ShellApp& app) {
  const WindowConfig& config = *app.window_config;
  const bool automation = read_env("QMX_WEBVIEW_AUTOMATION") == std::optional<std::string>("1");
  gpointer data = &app;

  // The page keeps nothing in the web view's own storage (its stores are the program's data
  // files), so the context is ephemeral and WebKit writes no folder of its own.
  // The shell keeps the context for its whole life: the automation session hangs on it.
  app.web_context.reset(webkit_web_context_new_ephemeral());
  WebKitWebContext* context = app.web_context.get();
  register_page_scheme(app, context);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), data);
  }

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  QMX_TRY(connect_page_channel(app, content));

  // The view holds the web context and the content manager from here on; the window, once
  // given the view, holds the view.
  GtkWidget* view_widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  app.view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(app.view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view_widget, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(view_widget, "create", G_CALLBACK(on_create), data);
  connect_script_dialogs(app, view_widget);
  g_signal_connect(view_widget, "close", G_CALLBACK(on_view_close), data);
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   data);
  if (config.drag_drop) {
    connect_drops(app, view_widget);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app.window = window;
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, config.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<gint>(config.width),
                              static_cast<gint>(config.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(config.min_width);
  hints.min_height = static_cast<gint>(config.min_height);
  gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(gtk_window, config.resizable);
  gtk_window_set_deletable(gtk_window, config.closable);
  gtk_window_set_decorated(gtk_window, config.decorations);
  gtk_window_set_keep_above(gtk_window, config.always_on_top);
  gtk_window_set_keep_below(gtk_window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
  gtk_window_set_focus_on_map(gtk_window, config.focus);
  if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(gtk_window);
  if (config.fullscreen) gtk_window_fullscreen(gtk_window);
  if (const EmbeddedFile* icon = find_embedded(shell_texts(), "icon.png")) {
    if (auto bytes = decode_embedded(*icon)) {
      g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(
          bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
      if (g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
        gtk_window_set_icon(gtk_window, pixbuf);
      }
    }
  }
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), data);
  app.window_open.store(true);

  webkit_web_view_load_uri(app.view, page_address(config.url).c_str());
  if (config.visible) gtk_widget_show_all(window);
  if (config.focus && config.visible) gtk_window_present(gtk_window);
  return {};
}

void GObjectUnref::operator()(void* object) const {
  if (object != nullptr) g_object_unref(object);
}

}  // namespace qmx
