// The window "main" and its web view: the page served from the app's own URI scheme, the
// script interface between page and native side, navigation rules, file dialogs, the message
// box, drop notifications and the window queries.

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "batch_state/batch_state.h"
#include "shell/bridge.h"
#include "shell/embedded.h"
#include "shell/permissions.h"
#include "shell/shell_app.h"
#include "support/c_boundary.h"
#include "support/env.h"

namespace qmx {
namespace {

constexpr const char* k_scheme = "qmx";
constexpr std::string_view k_page_prefix = "qmx://app/";
constexpr const char* k_trusted_world = "trusted";
constexpr const char* k_handler = "qmx";
constexpr std::string_view k_drag_drop_event = "qmx://drag-drop";
constexpr std::string_view k_window_closed = "The window is closed";
constexpr std::string_view k_missing_page_file = "No page file {}";
constexpr std::string_view k_page_file_failed = "The page file could not be served";
constexpr guint k_leave_delay_ms = 120;

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Runs `task` on the GTK main thread: at once when already there, else from the main loop.
void on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        at_c_boundary([data]() { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

ShellApp& shell_of(gpointer data) { return *static_cast<ShellApp*>(data); }

void flush_progress(ShellApp& app);

// A JS string literal holding `text` (JSON strings are valid JS string literals).
std::string js_string(std::string_view text) { return to_compact_json(Json(text)); }

// The script that hands one event to the page's listeners.
std::string delivery_script(const std::string& detail_json) {
  return "window.__qmxDeliver(" + js_string(detail_json) + ");";
}

// Main thread.
void deliver_to_page(ShellApp& app, const std::string& detail_json) {
  if (app.view == nullptr) return;
  flush_progress(app);
  const std::string script = delivery_script(detail_json);
  webkit_web_view_evaluate_javascript(app.view, script.c_str(), -1, k_trusted_world, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Main thread. Each "batch-progress" carries the whole job list, so a newer one makes an older
// one that has not reached the page yet worthless: while one is on its way into the page, the
// newest that arrives meanwhile waits in its place. A page that takes longer to take in one list
// than the runner takes to send the next would otherwise fall ever further behind, busy with
// stale lists while clicks wait.
void send_progress(ShellApp& app, const std::string& detail_json) {
  if (app.view == nullptr) return;
  ++app.progress.in_flight;
  const std::string script = delivery_script(detail_json);
  webkit_web_view_evaluate_javascript(
      app.view, script.c_str(), -1, k_trusted_world, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        at_c_boundary([&]() {
          ShellApp& shell = shell_of(data);
          g_autoptr(GError) error = nullptr;
          // The script's value is of no use; it is released at once.
          const GObjectPtr<JSCValue> finished(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
          if (--shell.progress.in_flight == 0) flush_progress(shell);
        });
      },
      &app);
}

void deliver_progress(ShellApp& app, std::string detail_json) {
  if (app.progress.in_flight > 0) {
    app.progress.waiting = std::move(detail_json);
    return;
  }
  send_progress(app, detail_json);
}

// Main thread. Sends the list that waits, if any, at once: before anything else reaches the
// page, so that no answer or other event overtakes the progress sent before it.
void flush_progress(ShellApp& app) {
  if (auto waiting = std::exchange(app.progress.waiting, std::nullopt)) {
    send_progress(app, *waiting);
  }
}

// Delivers events to the page. Any thread may emit (a batch emits from its own); whether the
// window is open is read from an atomic flag, and the view is touched only on the main thread,
// where it is also cleared when the window goes.
class PageEmitter : public EventEmitter {
 public:
  explicit PageEmitter(ShellApp& app) : m_app(app) {}

  Status emit(std::string_view event, std::string_view payload_json) override {
    if (!m_app.window_open.load()) return fail(std::string(k_window_closed));
    std::string detail =
        fmt::format(R"({{"kind":"event","event":{},"payload":{}}})", js_string(event),
                    payload_json.empty() ? "null" : payload_json);
    if (event == k_batch_progress_event) {
      on_main([&app = m_app, detail = std::move(detail)]() mutable {
        deliver_progress(app, std::move(detail));
      });
      return {};
    }
    on_main([&app = m_app, detail = std::move(detail)]() { deliver_to_page(app, detail); });
    return {};
  }

 private:
  ShellApp& m_app;
};

using ScriptReply = std::shared_ptr<WebKitScriptMessageReply>;

// Replies go out through values of a context the shell made for itself and keeps for its whole
// life (ShellApp::reply_context). The context of a script message's value belongs to WebKit,
// which drops it once it has been idle a while: a value made in it, or the last reference to it
// released, after the signal returned runs JavaScriptCore on a context that is gone.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  ShellApp& app = shell_of(data);
  // A call that throws on its way in settles anyway: its responder, dropped unanswered, answers.
  return at_c_boundary(
      [&]() {
        // Only the text of the value is kept; the bridge destroys the sink on the main thread.
        g_autofree char* raw = jsc_value_to_string(value);
        ScriptReply held(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref);
        // Made with the first call, not at start-up: with a script context made before an
        // automation session starts, the session never gets hold of the page.
        if (!app.reply_context) app.reply_context.reset(jsc_context_new());
        app.bridge->receive(raw ? raw : "", [&app, held](const std::string& text) {
          flush_progress(app);
          g_autoptr(JSCValue) answer = jsc_value_new_string(app.reply_context.get(), text.c_str());
          webkit_script_message_reply_return_value(held.get(), answer);
        });
        return TRUE;
      },
      []() { return TRUE; });
}

const char* mime_type(std::string_view key) {
  auto ends = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
}

void serve_page_file(const ShellApp& app, WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string key = webkit_uri_scheme_request_get_path(request);
  if (key.empty() || key == "/") key = "/index.html";
  const EmbeddedFile* file =
      uri.rfind(k_page_prefix, 0) == 0 ? find_embedded(page_files(), key) : nullptr;
  auto bytes = file ? decode_embedded(*file)
                    : Result<std::string>(fail(fmt::format(k_missing_page_file, key)));
  if (!bytes) return finish_with_error(request, bytes.error());
  auto held = std::make_unique<std::string>(std::move(*bytes));
  const auto size = static_cast<gssize>(held->size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(held->data(), size, nullptr);
  // The stream owns the bytes it reads from.
  g_object_set_data_full(G_OBJECT(stream), "qmx-bytes", held.release(),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_type(key));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own, content type included: without it here, WebKit
  // takes the type as unknown and, under nosniff, refuses the page's scripts and style sheets.
  soup_message_headers_append(headers, "Content-Type", mime_type(key));
  soup_message_headers_append(headers, "Content-Security-Policy", app.config.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The request is finished before anything that can throw has run to its end, or not at all.
  at_c_boundary([&]() { serve_page_file(shell_of(data), request); },
                [&]() { finish_with_error(request, std::string(k_page_file_failed)); });
}

bool is_page_address(std::string_view uri) {
  // A frame made from inline markup keeps its opaque origin; nothing else leaves the app's page.
  return uri.rfind(k_page_prefix, 0) == 0 || uri == "about:blank" || uri == "about:srcdoc";
}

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

GtkMessageType message_type(std::string_view kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Shows the message box without waiting for it: the page goes on at once.
void show_message_box(const ShellApp& app, std::string_view title, std::string_view text,
                      GtkMessageType type) {
  GtkWidget* dialog = gtk_message_dialog_new(app.window ? GTK_WINDOW(app.window) : nullptr,
                                             GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK,
                                             "%s", std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? app.config.product_name.c_str()
                                                         : std::string(title).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  at_c_boundary([&]() {
    show_message_box(shell_of(data), "", webkit_script_dialog_get_message(dialog),
                     GTK_MESSAGE_INFO);
  });
  return TRUE;
}

void dialog_message(ShellApp& app, const Json& args, const Responder& respond) {
  auto shown = [&]() -> Result<std::string> {
    QMX_TRY(expect_object(args, "a map"));
    const std::string message = QMX_TRY(read_text(args, "message"));
    const std::string title = QMX_TRY(read_text(args, "title", ""));
    const std::string kind = QMX_TRY(read_text(args, "kind", "info"));
    show_message_box(app, title, message, message_type(kind));
    return null_answer();
  }();
  respond(std::move(shown));
}

struct DialogRequest {
  bool multiple = false;
  bool directory = false;
  std::string title;
  std::string default_path;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<Filter> filters;
};

Result<DialogRequest::Filter> read_filter(const Json& value) {
  QMX_TRY(expect_object(value, "struct Filter"));
  DialogRequest::Filter filter;
  filter.name = QMX_TRY(read_text(value, "name"));
  filter.extensions = QMX_TRY(read_text_list(value, "extensions"));
  return filter;
}

Result<DialogRequest> read_dialog_request(const Json& args) {
  QMX_TRY(expect_object(args, "a map"));
  DialogRequest request;
  request.multiple = QMX_TRY(read_bool(args, "multiple", false));
  request.directory = QMX_TRY(read_bool(args, "directory", false));
  request.title = QMX_TRY(read_text(args, "title", ""));
  request.default_path = QMX_TRY(read_text(args, "default_path", ""));
  request.filters =
      QMX_TRY(read_list_or_empty<DialogRequest::Filter>(args, "filters", read_filter));
  return request;
}

// "*.[dD][oO][cC][xX]": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower == upper) {
      if (c == '*' || c == '?' || c == '[' || c == ']') pattern += '\\';
      pattern += c;
    } else {
      pattern += {'[', lower, upper, ']'};
    }
  }
  return pattern;
}

// The page's call waiting for a file dialog. It lives as long as the dialog does: a dialog that
// goes without a response answers the call as cancelled.
struct PendingDialog {
  ShellApp& app;
  Responder respond;
  PickKind kind = PickKind::open;
  bool multiple = false;
  bool directory = false;
  bool answered = false;

  PendingDialog(ShellApp& shell, Responder responder, PickKind pick, bool many, bool folder)
      : app(shell), respond(std::move(responder)), kind(pick), multiple(many), directory(folder) {}
  PendingDialog(const PendingDialog&) = delete;
  PendingDialog& operator=(const PendingDialog&) = delete;
  ~PendingDialog() {
    if (!answered) respond(null_answer());
  }
  void answer(Result<std::string> result) {
    answered = true;
    respond(std::move(result));
  }
};
constexpr const char* k_pending_key = "qmx-pending-call";

// What an open dialog picked must exist: a typed or completed name may name nothing.
bool picked_exists(const PendingDialog& pending, const std::string& path) {
  if (pending.kind == PickKind::save) return true;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return pending.directory ? std::filesystem::is_directory(status)
                           : std::filesystem::is_regular_file(status);
}

void answer_dialog(GtkNativeDialog* dialog, gint response, PendingDialog& pending) {
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      std::string path = static_cast<char*>(item->data);
      if (picked_exists(pending, path)) paths.push_back(std::move(path));
    }
    g_slist_free_full(files, g_free);
  }
  for (const auto& path : paths) {
    if (auto allowed = allow_picked(pending.app.scope, path, pending.kind); !allowed) {
      return pending.answer(fail(allowed.error()));
    }
  }
  if (paths.empty()) return pending.answer(null_answer());
  if (pending.multiple) return pending.answer(to_compact_json(Json(paths)));
  pending.answer(to_compact_json(Json(paths.front())));
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The dialog was ours from its creation; it goes now, and with it the pending call, answered
  // here or, when something threw, as cancelled.
  const GObjectPtr<GtkNativeDialog> owned(dialog);
  at_c_boundary([&]() { answer_dialog(dialog, response, *static_cast<PendingDialog*>(data)); });
}

void show_file_dialog(ShellApp& app, const Json& args, Responder respond, PickKind kind) {
  auto request = read_dialog_request(args);
  if (!request) return respond(fail(request.error()));
  const GtkFileChooserAction action = kind == PickKind::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request->directory   ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = !request->title.empty()  ? request->title.c_str()
                      : kind == PickKind::save ? "Save File"
                      : request->directory     ? "Select Folder"
                                               : "Open File";
  g_autoptr(GtkFileChooserNative) dialog =
      gtk_file_chooser_native_new(title, app.window ? GTK_WINDOW(app.window) : nullptr, action,
                                  kind == PickKind::save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request->multiple && kind == PickKind::open);
  if (kind == PickKind::save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : request->filters) {
    // The chooser takes the floating filter over.
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  if (!request->default_path.empty()) {
    // A full path opens the dialog in its folder (for a save, the output's folder with the
    // output's name); a bare name is only the suggested name, in the user's home folder rather
    // than wherever the program was started.
    const std::filesystem::path suggested(request->default_path);
    std::error_code ec;
    if (kind == PickKind::open && std::filesystem::is_directory(suggested, ec)) {
      gtk_file_chooser_set_current_folder(chooser, suggested.c_str());
    } else if (suggested.has_parent_path()) {
      gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    }
    if (kind == PickKind::save) {
      gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
    }
  }
  auto* pending =
      new PendingDialog(app, std::move(respond), kind, request->multiple, request->directory);
  g_object_set_data_full(G_OBJECT(dialog), k_pending_key, pending,
                         [](gpointer data) { delete static_cast<PendingDialog*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // The response handler owns the dialog from here on.
  g_steal_pointer(&dialog);
}

void dialog_open(ShellApp& app, const Json& args, const Responder& respond) {
  show_file_dialog(app, args, respond, PickKind::open);
}

void dialog_save(ShellApp& app, const Json& args, const Responder& respond) {
  show_file_dialog(app, args, respond, PickKind::save);
}

// Drag and drop of files from outside the window. GTK emits "drag-leave" just before a drop
// too, so a leave is reported only when no drop follows within a moment.
void emit_drag(ShellApp& app, std::string_view type, const std::vector<std::string>& paths) {
  Json payload{{"type", type}, {"paths", paths}};
  (void)app.context.emitter->emit(k_drag_drop_event, to_compact_json(payload));
}

void cancel_leave_timer(DragState& drag) {
  if (drag.leave_timer != 0) g_source_remove(drag.leave_timer);
  drag.leave_timer = 0;
}

// Only drags of files from other programs are the shell's; anything else (text dragged within
// the page, for one) is left to the web view.
bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                        gpointer data) {
  if (!is_file_drag(context)) return FALSE;
  ShellApp& app = shell_of(data);
  cancel_leave_timer(app.drag);
  if (!app.drag.inside) {
    app.drag.inside = true;
    at_c_boundary([&]() { emit_drag(app, "over", {}); });
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_leave_later(gpointer data) {
  ShellApp& app = shell_of(data);
  app.drag.leave_timer = 0;
  if (app.drag.inside) {
    app.drag.inside = false;
    at_c_boundary([&]() { emit_drag(app, "leave", {}); });
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  if (!is_file_drag(context)) return;
  ShellApp& app = shell_of(data);
  cancel_leave_timer(app.drag);
  app.drag.leave_timer = g_timeout_add(k_leave_delay_ms, on_drag_leave_later, data);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
  if (!is_file_drag(context)) return FALSE;
  cancel_leave_timer(shell_of(data).drag);
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  if (!is_file_drag(context)) return;
  ShellApp& app = shell_of(data);
  // The web view's own handler would navigate to the dropped file.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  at_c_boundary([&]() {
    std::vector<std::string> paths;
    if (g_auto(GStrv) uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** uri = uris; *uri != nullptr; ++uri) {
        if (g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
          paths.emplace_back(path);
        }
      }
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    app.drag.inside = false;
    // A drop is the user's choice as much as a pick in an open dialog.
    for (const auto& path : paths) (void)allow_picked(app.scope, path, PickKind::open);
    emit_drag(app, "drop", paths);
  });
}

// Window and web-view queries, in logical pixels.
Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return Json();
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? model : ""},
              {"size", size_json(area.width, area.height)},
              {"position", position_json(area.x, area.y)},
              {"scale_factor", gdk_monitor_get_scale_factor(monitor)}};
}

GdkWindowState window_state(GtkWindow* toplevel) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(toplevel));
  return window ? gdk_window_get_state(window) : GdkWindowState{};
}

template <class Query>
void window_query(const ShellApp& app, const Responder& respond, Query query) {
  if (app.window == nullptr) return respond(fail(std::string(k_window_closed)));
  respond(to_compact_json(query(GTK_WINDOW(app.window))));
}

void window_title(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) { return Json(gtk_window_get_title(w)); });
}
void window_inner_size(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return size_json(width, height);
  });
}
void window_outer_size(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
      gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width, frame.height);
  });
}
void window_inner_position(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x, y);
  });
}
void window_outer_position(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return position_json(x, y);
  });
}
void window_scale_factor(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r,
               [](GtkWindow* w) { return Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
}
void window_current_monitor(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk ? monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk))
               : Json();
  });
}
void window_available_monitors(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return list;
  });
}
void window_is_maximized(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) { return Json(gtk_window_is_maximized(w) != FALSE); });
}
void window_is_minimized(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    return Json((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  });
}
void window_is_fullscreen(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    return Json((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  });
}
void window_is_focused(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) { return Json(gtk_window_is_active(w) != FALSE); });
}
void window_is_decorated(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) { return Json(gtk_window_get_decorated(w) != FALSE); });
}
void window_is_resizable(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) { return Json(gtk_window_get_resizable(w) != FALSE); });
}
void window_is_visible(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r,
               [](GtkWindow* w) { return Json(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); });
}
void window_theme(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(w)), "gtk-application-prefer-dark-theme", &dark,
                 nullptr);
    return Json(dark ? "dark" : "light");
  });
}
void window_toggle_maximize(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return Json();
  });
}
void webview_size(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [&app](GtkWindow*) {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(app.view), &area);
    return size_json(area.width, area.height);
  });
}
void webview_position(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [&app](GtkWindow*) {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(app.view), &area);
    return position_json(area.x, area.y);
  });
}
void webview_toggle_devtools(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [&app](GtkWindow*) {
    WebKitSettings* settings = webkit_web_view_get_settings(app.view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(app.view);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return Json();
  });
}

const ShellService k_dialogs[] = {
    {"dialog.message", dialog_message},
    {"dialog.open", dialog_open},
    {"dialog.save", dialog_save},
};

const ShellService k_window[] = {
    {"window.title", window_title},
    {"window.inner_size", window_inner_size},
    {"window.outer_size", window_outer_size},
    {"window.inner_position", window_inner_position},
    {"window.outer_position", window_outer_position},
    {"window.scale_factor", window_scale_factor},
    {"window.current_monitor", window_current_monitor},
    {"window.available_monitors", window_available_monitors},
    {"window.is_maximized", window_is_maximized},
    {"window.is_minimized", window_is_minimized},
    {"window.is_fullscreen", window_is_fullscreen},
    {"window.is_focused", window_is_focused},
    {"window.is_decorated", window_is_decorated},
    {"window.is_resizable", window_is_resizable},
    {"window.is_visible", window_is_visible},
    {"window.theme", window_theme},
    {"window.toggle_maximize", window_toggle_maximize},
    {"webview.size", webview_size},
    {"webview.position", webview_position},
    {"webview.toggle_devtools", webview_toggle_devtools},
};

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
  if (app.drag.leave_timer != 0) g_source_remove(app.drag.leave_timer);
  app.drag.leave_timer = 0;
  app.window = nullptr;
  app.view = nullptr;
  gtk_main_quit();
}

Result<std::string> user_script(std::string_view name) {
  const EmbeddedFile* file = find_embedded(shell_texts(), name);
  if (file == nullptr) return fail(fmt::format(k_missing_page_file, name));
  return decode_embedded(*file);
}

}  // namespace

std::span<const ShellService> dialog_services() { return k_dialogs; }
std::span<const ShellService> window_services() { return k_window; }

std::shared_ptr<EventEmitter> make_page_emitter(ShellApp& app) {
  return std::make_shared<PageEmitter>(app);
}

Status open_main_window(ShellApp& app) {
  const WindowConfig& config = *app.window_config;
  const bool automation = read_env("QMX_WEBVIEW_AUTOMATION") == std::optional<std::string>("1");
  const std::string page_script = QMX_TRY(user_script("qmx.js"));
  const std::string relay_script = QMX_TRY(user_script("relay.js"));
  gpointer data = &app;

  app.bridge = std::make_unique<PageBridge>(app, on_main);

  // The page keeps nothing in the web view's own storage (its stores are the program's data
  // files), so the context is ephemeral and WebKit writes no folder of its own.
  // The shell keeps the context for its whole life: the automation session hangs on it.
  app.web_context.reset(webkit_web_context_new_ephemeral());
  WebKitWebContext* context = app.web_context.get();
  webkit_web_context_register_uri_scheme(context, k_scheme, on_scheme_request, data, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), k_scheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), data);
  }

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  const char* const page_only[] = {"qmx://app/*", nullptr};
  g_autoptr(WebKitUserScript) page =
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
  g_autoptr(WebKitUserScript) relay = webkit_user_script_new_for_world(
      relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, k_trusted_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_content_manager_add_script(content, page);
  g_signal_connect(content, "script-message-with-reply-received::qmx",
                   G_CALLBACK(on_script_message), data);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, k_handler,
                                                                              k_trusted_world)) {
    return fail("Could not register the page's message handler");
  }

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
  g_signal_connect(view_widget, "script-dialog", G_CALLBACK(on_script_dialog), data);
  g_signal_connect(view_widget, "close", G_CALLBACK(on_view_close), data);
  if (config.drag_drop) {
    g_signal_connect(view_widget, "drag-motion", G_CALLBACK(on_drag_motion), data);
    g_signal_connect(view_widget, "drag-leave", G_CALLBACK(on_drag_leave), data);
    g_signal_connect(view_widget, "drag-drop", G_CALLBACK(on_drag_drop), data);
    g_signal_connect(view_widget, "drag-data-received", G_CALLBACK(on_drag_data_received), data);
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

  webkit_web_view_load_uri(app.view, (std::string(k_page_prefix) + config.url).c_str());
  if (config.visible) gtk_widget_show_all(window);
  if (config.focus && config.visible) gtk_window_present(gtk_window);
  return {};
}

void GObjectUnref::operator()(void* object) const {
  if (object != nullptr) g_object_unref(object);
}

}  // namespace qmx
