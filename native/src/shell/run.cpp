#include "shell/run.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/batch_session.h"
#include "app/dispatch.h"
#include "app/runtime.h"
#include "batch_state/batch_state.h"
#include "shell/picked_folders.h"
#include "shell/shell_app.h"
#include "support/c_boundary.h"
#include "support/data_folder.h"
#include "support/env.h"

namespace qmx {
namespace {

constexpr std::string_view k_no_thread = "unable to create thread with 8MiB stack";
constexpr std::string_view k_no_config = "the built-in configuration could not be made: {}";
constexpr std::string_view k_config_threw = "its reading ended without a result";
constexpr std::string_view k_run_failed = "error while running Quillmarch Studio: {}";
constexpr std::string_view k_no_data_path = "could not resolve app local data path: {}";
constexpr std::string_view k_no_display = "cannot open display: {}";
constexpr std::string_view k_no_main_window = "the configuration has no window \"main\"";
constexpr std::string_view k_no_permissions =
    "the configuration has no permission set for \"main\"";
constexpr std::string_view k_salt_file = "vault-salt.bin";
constexpr size_t k_config_stack = size_t{8} << 20;
constexpr int k_fatal_status = 101;

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  _exit(k_fatal_status);
}

void add_services(ShellApp& app, std::span<const ShellService> group) {
  app.services.insert(app.services.end(), group.begin(), group.end());
}

struct ConfigJob {
  std::optional<Result<ShellConfig>> result;
};

// Builds the configuration on a short-lived thread with a large stack and waits for it.
Result<ShellConfig> build_config_on_thread() {
  pthread_attr_t attributes;
  ConfigJob job;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0) fatal(k_no_thread);
  const bool started = pthread_attr_setstacksize(&attributes, k_config_stack) == 0 &&
                       pthread_create(
                           &thread, &attributes,
                           [](void* data) -> void* {
                             auto& pending = *static_cast<ConfigJob*>(data);
                             at_c_boundary([&]() { pending.result = build_shell_config(); });
                             return nullptr;
                           },
                           &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) fatal(k_no_thread);
  pthread_join(thread, nullptr);
  if (!job.result) return fail(std::string(k_config_threw));
  return std::move(*job.result);
}

Status build_application(ShellApp& app, int argc, char** argv) {
  app.window_config = nullptr;
  for (const auto& window : app.config.windows) {
    if (window.label == "main") app.window_config = &window;
  }
  if (app.window_config == nullptr) return fail(std::string(k_no_main_window));
  app.permissions = find_permissions(app.config, "main");
  if (app.permissions == nullptr) return fail(std::string(k_no_permissions));
  app.scope = QMX_TRY(make_file_scope(*app.permissions, app.config.identifier));
  guard_page_paths(app.context, app.scope, app.config.identifier);
  if (!gtk_init_check(&argc, &argv)) {
    return fail(fmt::format(k_no_display, read_env("DISPLAY").value_or("")));
  }
  add_services(app, core_services());
  add_services(app, window_services());
  return {};
}

UpdaterSettings updater_settings(const ShellConfig& config) {
  UpdaterSettings settings;
  settings.endpoints = config.updater.endpoints;
  settings.public_key = config.updater.public_key;
  settings.current_version = config.version;
  settings.arch = current_arch();
  std::error_code ec;
  settings.install_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return settings;
}

}  // namespace

void register_shared_state(StateRegistry& state) {
  // One BatchRuntime for the whole process, its cancel flag cleared, the one asynchronous
  // runtime that the commands and the shell's blocking services share, and the batch session
  // that a page loaded again finds its batch in.
  state.manage(std::make_shared<BatchRuntime>());
  state.manage(std::make_shared<AsyncRuntime>());
  state.manage(std::make_shared<BatchSession>());
}

Status setup_secret_vault(ShellApp& app) {
  auto base = app.context.local_data_folder();
  if (!base) return fail(fmt::format(k_no_data_path, base.error()));
  const std::filesystem::path salt_file = *base / app.config.identifier / k_salt_file;
  app.vault = std::make_shared<SecretVault>(salt_file);
  add_services(app, vault_services());
  return {};
}

void run() {
  // WebKit paints the page with Skia on the processor. Painting on the GPU runs on two worker
  // threads of the web process, each holding a GL context; when the web process ends, they tear
  // their contexts down while its exit is already unloading the GL driver, and the process dies
  // inside the driver. That race is WebKit's, whatever the driver. The page is a plain document
  // that the processor paints as fast, and the painted layers are still composed on the GPU.
  // Set before any other thread starts, so that every web process inherits it; a value that the
  // user set wins.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Assemble the shell: its services, the shared state, the set-up hook and the command handler.
  // The shell's state is this one object, handed to every callback; it lives until the process
  // ends (the program leaves through _exit, below).
  auto& app = *new ShellApp();
  add_services(app, dialog_services());
  add_services(app, file_services());
  add_services(app, updater_services());
  app.context.local_data_folder = xdg_local_data_folder;
  app.context.emitter = make_page_emitter(app);
  register_shared_state(*app.context.state);
  app.setup = setup_secret_vault;
  app.command_handler = dispatch_command;

  auto config = build_config_on_thread();
  if (!config) fatal(fmt::format(k_no_config, config.error()));
  app.config = std::move(*config);
  app.updater = std::make_shared<Updater>(updater_settings(app.config));

  char name[] = "quillmarch-studio";
  char* argv_storage[] = {name, nullptr};
  if (auto built = build_application(app, 1, argv_storage); !built) {
    fatal(fmt::format(k_run_failed, built.error()));
  }

  // Once the loop runs: the window first, then the set-up hook.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& shell = *static_cast<ShellApp*>(data);
        at_c_boundary(
            [&]() {
              if (auto opened = open_main_window(shell); !opened) {
                fatal(fmt::format(k_run_failed, opened.error()));
              }
              if (auto ready = shell.setup(shell); !ready) fatal(ready.error());
            },
            []() { fatal(fmt::format(k_run_failed, "the window could not be opened")); });
        return G_SOURCE_REMOVE;
      },
      &app);
  gtk_main();

  // The window is closed. Work still running on other threads ends with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace qmx
