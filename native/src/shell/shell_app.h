#pragma once

// The assembled shell inside the library: its configuration, the application context handed to
// every command, the page's file scope, the registered services and the window. Only the shell's
// own sources include this header.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.h"
#include "shell/bridge.h"
#include "shell/config.h"
#include "shell/page_reloads.h"
#include "shell/permissions.h"
#include "shell/updater.h"
#include "shell/vault.h"
#include "support/app_context.h"
#include "support/json.h"

// GTK's own names for these types, declared here so that the toolkit's headers stay out.
typedef struct _GtkWidget GtkWidget;                // NOLINT(bugprone-reserved-identifier)
typedef struct _WebKitWebView WebKitWebView;        // NOLINT(bugprone-reserved-identifier)
typedef struct _WebKitWebContext WebKitWebContext;  // NOLINT(bugprone-reserved-identifier)

namespace qmx {

struct ShellApp;

// Owns one reference to a GObject.
struct GObjectUnref {
  void operator()(void* object) const;
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Files dragged over the window from another program; main thread only.
struct DragState {
  bool inside = false;
  unsigned leave_timer = 0;  // the source that reports a leave unless a drop follows
};

// How many "batch-progress" lists are on their way into the page and the newest one waiting
// behind them; main thread only.
struct ProgressDelivery {
  unsigned in_flight = 0;
  unsigned generation = 0;  // counts the page's documents: a new one acknowledges nothing old
  std::optional<std::string> waiting;
};

// A shell service the page may call when its window's permission set lists the name. It answers
// through `respond` exactly once, now or later, from any thread.
using ServiceHandler = void (*)(ShellApp& app, const Json& args, const Responder& respond);
struct ShellService {
  std::string_view name;
  ServiceHandler handler = nullptr;
};

using SetupHook = Status (*)(ShellApp& app);
using CommandHandler = bool (*)(std::string_view, CommandPayload, const AppContext&, Responder);

struct ShellApp {
  ShellConfig config;
  const WindowConfig* window_config = nullptr;
  const PermissionSet* permissions = nullptr;
  AppContext context;
  FileScope scope;
  std::vector<ShellService> services;
  SetupHook setup = nullptr;
  CommandHandler command_handler = nullptr;
  std::shared_ptr<SecretVault> vault;
  std::shared_ptr<Updater> updater;
  std::map<std::string, int> listened_events;
  std::unique_ptr<PageBridge> bridge;  // made with the window, closed when it goes
  // Set while the window is open; read from any thread. The widgets below are the main
  // thread's only, and GTK owns them: the window holds the view.
  std::atomic<bool> window_open{false};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  DragState drag;
  ProgressDelivery progress;
  PageReloads page_reloads;
};

// Service groups, registered by `run` in this order: dialogs, files, updater; the vault by the
// set-up hook; the core services when the application is built.
std::span<const ShellService> dialog_services();
std::span<const ShellService> file_services();
std::span<const ShellService> updater_services();
std::span<const ShellService> vault_services();
std::span<const ShellService> core_services();
std::span<const ShellService> window_services();

// Runs `work` on the blocking pool of the application's asynchronous runtime and answers with
// its result (for file, network and password-hashing work that must not stall the window). A work
// that throws answers with the runtime's description of its end.
void run_blocking(ShellApp& app, std::function<Result<std::string>()> work,
                  const Responder& respond);

// Creates the window and its web view and loads the page; fails with the shell's error text.
Status open_main_window(ShellApp& app);

// The emitter that delivers events to the page of `app`'s window on the GTK main thread; emitting
// while the window is closed fails with "The window is closed".
std::shared_ptr<EventEmitter> make_page_emitter(ShellApp& app);

}  // namespace qmx
