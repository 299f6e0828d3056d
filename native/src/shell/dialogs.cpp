// The dialog service: the native message box (also in place of the page's alert) and the open
// and save dialogs, whose picks widen what the page may read and write.

#include <filesystem>
#include <string>
#include <vector>

#include "shell/gtk_shell.h"
#include "support/c_boundary.h"

namespace qmx {
namespace {

// Any kind other than "warning" or "error", including an unknown or empty one, shows as
// information.
GtkMessageType message_type(std::string_view kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Only alerts are taken over. FALSE leaves confirm, prompt and the other dialog types to WebKit's
// own handling. For an alert the empty title makes show_message_box use the product name, and TRUE
// tells WebKit that the dialog was handled, so it shows nothing of its own.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  at_c_boundary([&]() {
    show_message_box(shell_of(data), "", webkit_script_dialog_get_message(dialog),
                     GTK_MESSAGE_INFO);
  });
  return TRUE;
}

// The lambda folds every argument check into one Result: the first QMX_TRY that fails returns its
// error, so respond is called exactly once, with that error or the null answer. The box does not
// wait, so the call is answered as soon as the box appears, not when it is dismissed.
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

// The open or save call's arguments once checked. directory only matters when opening, since a
// save always gets the save action and title.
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

// Both fields are read without a default, unlike the request's optional fields, so a filter
// lacking either fails the whole request.
Result<DialogRequest::Filter> read_filter(const Json& value) {
  QMX_TRY(expect_object(value, "struct Filter"));
  DialogRequest::Filter filter;
  filter.name = QMX_TRY(read_text(value, "name"));
  filter.extensions = QMX_TRY(read_text_list(value, "extensions"));
  return filter;
}

// Every field has a default, and a missing filters list becomes an empty one, which leaves the
// chooser without filters.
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
    // Characters with no ASCII case (digits, dots, bytes of UTF-8 sequences) go in as they are,
    // and the glob's own special characters are escaped to match literally: "mp3" becomes
    // "*.[mM][pP]3" and "a*" becomes "*.[aA]\*".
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
  // Set by answer so that the destructor does not answer the same call a second time.
  bool answered = false;

  PendingDialog(ShellApp& shell, Responder responder, PickKind pick, bool many, bool folder)
      : app(shell), respond(std::move(responder)), kind(pick), multiple(many), directory(folder) {}
  // A copy would share the responder, and each copy's destructor could answer the one call again.
  PendingDialog(const PendingDialog&) = delete;
  PendingDialog& operator=(const PendingDialog&) = delete;
  // Runs when the dialog is finalized and frees its data. This covers a dialog that goes without a
  // response and an answer_dialog that threw before answering.
  ~PendingDialog() {
    if (!answered) respond(null_answer());
  }
  // answered is set before respond runs, so a respond that throws still leaves the destructor
  // silent.
  void answer(Result<std::string> result) {
    answered = true;
    respond(std::move(result));
  }
};
// The key under which the dialog holds its PendingDialog. The data's destroy function deletes it
// when the dialog is finalized.
constexpr const char* k_pending_key = "qmx-pending-call";

// What an open dialog picked must exist: a typed or completed name may name nothing.
bool picked_exists(const PendingDialog& pending, const std::string& path) {
  // A save may name a file that does not exist yet.
  if (pending.kind == PickKind::save) return true;
  std::error_code ec;
  // The error_code form does not throw: a missing or unreadable path gives a status that is
  // neither a folder nor a regular file, so it is dropped. status follows links, so a link to a
  // regular file counts as a file.
  const auto status = std::filesystem::status(path, ec);
  return pending.directory ? std::filesystem::is_directory(status)
                           : std::filesystem::is_regular_file(status);
}

// Any response but ACCEPT, and a pick whose every path fails the existence check, both answer null
// like a cancel. The surviving paths are allowed in the scope one by one, and the first refusal
// answers the call with its error. With multiple the answer is a JSON list such as ["/a","/b"];
// otherwise it is the first path alone, "/a".
void answer_dialog(GtkNativeDialog* dialog, gint response, PendingDialog& pending) {
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and each name in it are newly allocated. Every name is copied into a std::string
    // before g_slist_free_full releases them.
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
  // owned is declared before the call, so the dialog, and with it pending, outlives answer_dialog
  // and is released only when this handler returns.
  at_c_boundary([&]() { answer_dialog(dialog, response, *static_cast<PendingDialog*>(data)); });
}

// A request that fails its checks is answered at once and no dialog appears. Otherwise the one
// call is answered later, from the response handler or the PendingDialog's destructor.
void show_file_dialog(ShellApp& app, const Json& args, Responder respond, PickKind kind) {
  auto request = read_dialog_request(args);
  if (!request) return respond(fail(request.error()));
  // Save wins over directory: a save with directory true still shows a save dialog.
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
  // Multiple selection is offered only when opening, whether files or folders.
  gtk_file_chooser_set_select_multiple(chooser, request->multiple && kind == PickKind::open);
  // Saving over an existing file asks the user first.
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
  // The dialog owns pending through g_object_set_data_full, and the lambda deletes it when the
  // dialog is finalized. The raw pointer handed to the signal stays valid because the response
  // comes while the dialog still lives.
  auto* pending =
      new PendingDialog(app, std::move(respond), kind, request->multiple, request->directory);
  g_object_set_data_full(G_OBJECT(dialog), k_pending_key, pending,
                         [](gpointer data) { delete static_cast<PendingDialog*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
  // Showing does not block: the response arrives later from the main loop.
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

// The call names the page uses, each mapped to its handler; dialog_services hands this static
// array out as a span.
const ShellService k_dialogs[] = {
    {"dialog.message", dialog_message},
    {"dialog.open", dialog_open},
    {"dialog.save", dialog_save},
};

}  // namespace

// The text goes through "%s", so percent signs in the page's message are printed rather than read
// as format directives. GTK copies the title, so the temporary string only has to last through the
// call.
void show_message_box(const ShellApp& app, std::string_view title, std::string_view text,
                      GtkMessageType type) {
  GtkWidget* dialog = gtk_message_dialog_new(app.window ? GTK_WINDOW(app.window) : nullptr,
                                             GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK,
                                             "%s", std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? app.config.product_name.c_str()
                                                         : std::string(title).c_str());
  // The response signal's first argument is the dialog itself, so OK or closing destroys the box,
  // and nothing else keeps it. GTK_DIALOG_DESTROY_WITH_PARENT also closes it with the window.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

std::span<const ShellService> dialog_services() { return k_dialogs; }

// &app becomes the handler's data, read back through shell_of, so app must outlive the view.
void connect_script_dialogs(ShellApp& app, GtkWidget* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &app);
}

}  // namespace qmx
