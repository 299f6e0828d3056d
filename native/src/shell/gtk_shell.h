#pragma once

// What the shell's toolkit parts share: the hand-off to the main thread and the pieces that the
// window assembles at start-up (the page channel, the page scheme, the message boxes, drops).
// Only the shell's own sources that call GTK or WebKit include this header.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/shell_app.h"

namespace qmx {

inline ShellApp& shell_of(gpointer data) { return *static_cast<ShellApp*>(data); }

// What a call that needs the window is answered once the window is gone.
inline constexpr std::string_view k_window_closed = "The window is closed";

// Runs `task` on the GTK main thread: at once when already there, else from the main loop.
void on_main(std::function<void()> task);

// The page channel (page_channel.cpp): adds the script interface and the relay script to
// `content` and registers the handler of the page's calls; fails with the shell's error text.
Status connect_page_channel(ShellApp& app, WebKitUserContentManager* content);
// Main thread, when a new document of the page is committed or its process is gone: what was on
// its way into the old one will not be acknowledged, and the progress list waiting for it is
// dropped.
void reset_page_channel(ShellApp& app);

// The app's own URI scheme that serves the page's files (page_scheme.cpp).
void register_page_scheme(ShellApp& app, WebKitWebContext* context);
// Whether `uri` is one of the page's own addresses, the only ones the web view may go to.
bool is_page_address(std::string_view uri);
// The address of the page file `name`.
std::string page_address(std::string_view name);

// The native message box in place of the page's alert (dialogs.cpp).
void connect_script_dialogs(ShellApp& app, GtkWidget* view);
// Shows a message box without waiting for it: the caller goes on at once.
void show_message_box(const ShellApp& app, std::string_view title, std::string_view text,
                      GtkMessageType type);

// Files dropped onto the window from other programs (drops.cpp); `stop_drops` when it goes.
void connect_drops(ShellApp& app, GtkWidget* view);
void stop_drops(ShellApp& app);

}  // namespace qmx
