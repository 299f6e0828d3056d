// Files dragged onto the window from other programs, reported to the page as "qmx://drag-drop"
// events; a drop makes the dropped files the page's to read, as a pick in an open dialog does.

#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk_shell.h"
#include "support/c_boundary.h"

namespace qmx {
namespace {

constexpr std::string_view k_drag_drop_event = "qmx://drag-drop";
constexpr guint k_leave_delay_ms = 120;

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

}  // namespace

void connect_drops(ShellApp& app, GtkWidget* view) {
  gpointer data = &app;
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), data);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), data);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), data);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), data);
}

void stop_drops(ShellApp& app) { cancel_leave_timer(app.drag); }

}  // namespace qmx
