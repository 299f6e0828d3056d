#pragma once

// The built-in configuration (native/shell.json, compiled in): product, the one window, the
// content security policy, the page's permissions and the updater's settings.

#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace qmx {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t min_width = 0;
  uint64_t min_height = 0;
  bool center = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
};

// What the page of one window may call of the shell's own services, and where it may read.
struct PermissionSet {
  std::string window;
  std::vector<std::string> services;
  // Named application folders whose whole trees the file service reads: "data", "config", "cache".
  std::vector<std::string> read_scope;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;
  std::string windows_install_mode;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<PermissionSet> permissions;
  UpdaterConfig updater;
};

Result<ShellConfig> read_shell_config(std::string_view json_text);
// The compiled-in configuration.
Result<ShellConfig> build_shell_config();

// The permission set of a window, or null.
const PermissionSet* find_permissions(const ShellConfig& config, std::string_view window);

}  // namespace qmx
