// The window and web-view queries that the page may call, in logical pixels.

#include "shell/gtk_shell.h"

namespace qmx {
namespace {

// Both helpers fix the JSON shapes that every size and position answer shares, so a window's size
// and a monitor's size reach the page as the same kind of object.
Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// A null monitor answers JSON null rather than an error. The monitor's model serves as its name,
// and an empty string stands in when GDK reports none.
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

// A window that is not yet realized has no GdkWindow. The empty state has no flag set, so
// minimized and fullscreen then read false.
GdkWindowState window_state(GtkWindow* toplevel) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(toplevel));
  return window ? gdk_window_get_state(window) : GdkWindowState{};
}

// Every service below goes through here. When app.window is null, the query never runs and the
// page gets the failure with the closed-window text; otherwise the query's JSON is sent in compact
// form.
template <class Query>
void window_query(const ShellApp& app, const Responder& respond, Query query) {
  if (app.window == nullptr) return respond(fail(std::string(k_window_closed)));
  respond(to_compact_json(query(GTK_WINDOW(app.window))));
}

void window_title(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) { return Json(gtk_window_get_title(w)); });
}
// This is the size GTK reports for the window itself, unlike outer_size, which measures the frame
// extents.
void window_inner_size(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return size_json(width, height);
  });
}
// The frame starts zero-filled, so an unrealized window answers a width and height of 0 instead of
// garbage.
void window_outer_size(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
      gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width, frame.height);
  });
}
// The origin of the window's GdkWindow on screen; an unrealized window answers 0, 0.
void window_inner_position(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x, y);
  });
}
// The position GTK reports for the window, next to the GdkWindow origin used by inner_position.
void window_outer_position(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return position_json(x, y);
  });
}
// The factor between device pixels and the logical pixels used by every other answer here, for
// example 2 on a doubled display.
void window_scale_factor(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r,
               [](GtkWindow* w) { return Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
}
// An unrealized window answers null; otherwise GDK picks the monitor for the window, and
// monitor_json shapes it.
void window_current_monitor(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk ? monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk))
               : Json();
  });
}
// Monitors are listed in GDK's index order; a display with none answers an empty array.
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
// Each flag answers a JSON boolean; the comparison with FALSE turns a gboolean into true or false.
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
// Only the widget settings' dark-theme preference is read, so any value other than FALSE gives
// "dark" and FALSE gives "light".
void window_theme(ShellApp& app, const Json&, const Responder& r) {
  window_query(app, r, [](GtkWindow* w) {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(w)), "gtk-application-prefer-dark-theme", &dark,
                 nullptr);
    return Json(dark ? "dark" : "light");
  });
}
// Maximize or unmaximize is requested from the current state, and the answer is null.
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
// The window pointer goes unused; window_query only ensures the window still exists. The answer is
// the allocation of app.view, whose coordinates are relative to its container, not to the screen.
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
// Developer extras are switched on first, since the inspector cannot be shown without them. A
// non-null inspector web view means it is open, so the call closes it; otherwise it shows it.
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

// Maps each name the page sends to its handler.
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

}  // namespace

// The span views the static array, so it stays valid for the whole run.
std::span<const ShellService> window_services() { return k_window; }

}  // namespace qmx
