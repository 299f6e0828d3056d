/*
 * Reads the compiled-in JSON text into a ShellConfig, with one reader per nested struct. Each
 * QMX_TRY returns the first failure unchanged, so one bad field fails the whole configuration.
 * Fields read without a default are required; the others fall back to values that match the
 * struct's member initializers. build_shell_config finds the embedded "shell.json", decodes it and
 * parses it.
 */
#include "shell/config.h"

#include "shell/embedded.h"

namespace qmx {
namespace {

Result<WindowConfig> read_window(const Json& value) {
  // Rejects anything that is not a JSON object before any field is read.
  QMX_TRY(expect_object(value, "struct WindowConfig"));
  WindowConfig window;
  window.label = QMX_TRY(read_text(value, "label"));
  window.url = QMX_TRY(read_text(value, "url"));
  window.title = QMX_TRY(read_text(value, "title"));
  // Width and height are required, while the minimum sizes default to 0.
  window.width = QMX_TRY(read_count(value, "width"));
  window.height = QMX_TRY(read_count(value, "height"));
  window.min_width = QMX_TRY(read_count(value, "min_width", 0));
  window.min_height = QMX_TRY(read_count(value, "min_height", 0));
  // These defaults equal WindowConfig's initializers, so an omitted key behaves like a
  // default-constructed window.
  window.center = QMX_TRY(read_bool(value, "center", true));
  window.resizable = QMX_TRY(read_bool(value, "resizable", true));
  window.maximizable = QMX_TRY(read_bool(value, "maximizable", true));
  window.minimizable = QMX_TRY(read_bool(value, "minimizable", true));
  window.closable = QMX_TRY(read_bool(value, "closable", true));
  window.decorations = QMX_TRY(read_bool(value, "decorations", true));
  window.visible = QMX_TRY(read_bool(value, "visible", true));
  window.focus = QMX_TRY(read_bool(value, "focus", true));
  window.fullscreen = QMX_TRY(read_bool(value, "fullscreen", false));
  window.maximized = QMX_TRY(read_bool(value, "maximized", false));
  window.transparent = QMX_TRY(read_bool(value, "transparent", false));
  window.always_on_top = QMX_TRY(read_bool(value, "always_on_top", false));
  window.always_on_bottom = QMX_TRY(read_bool(value, "always_on_bottom", false));
  window.skip_taskbar = QMX_TRY(read_bool(value, "skip_taskbar", false));
  window.drag_drop = QMX_TRY(read_bool(value, "drag_drop", true));
  return window;
}

Result<PermissionSet> read_permission_set(const Json& value) {
  QMX_TRY(expect_object(value, "struct PermissionSet"));
  PermissionSet set;
  set.window = QMX_TRY(read_text(value, "window"));
  // The service list is required, but read_scope may be left out and is then empty.
  set.services = QMX_TRY(read_text_list(value, "services"));
  set.read_scope = QMX_TRY(read_text_list(value, "read_scope", {}));
  return set;
}

Result<UpdaterConfig> read_updater(const Json& value) {
  QMX_TRY(expect_object(value, "struct UpdaterConfig"));
  UpdaterConfig updater;
  updater.endpoints = QMX_TRY(read_text_list(value, "endpoints"));
  updater.public_key = QMX_TRY(read_text(value, "public_key"));
  // When the key is absent, the install mode is "passive".
  updater.windows_install_mode = QMX_TRY(read_text(value, "windows_install_mode", "passive"));
  return updater;
}

}  // namespace

Result<ShellConfig> read_shell_config(std::string_view json_text) {
  // A parse failure returns the parser's message.
  const Json value = QMX_TRY(parse_json(json_text));
  QMX_TRY(expect_object(value, "struct ShellConfig"));
  ShellConfig config;
  config.product_name = QMX_TRY(read_text(value, "product_name"));
  config.version = QMX_TRY(read_text(value, "version"));
  config.identifier = QMX_TRY(read_text(value, "identifier"));
  // read_window is applied to each element, and the first bad element fails the whole list.
  config.windows = QMX_TRY(read_list<WindowConfig>(value, "windows", read_window));
  config.csp = QMX_TRY(read_text(value, "csp"));
  config.permissions = QMX_TRY(read_list<PermissionSet>(value, "permissions", read_permission_set));
  // The updater object is required; read_field fails when it is absent, so the dereference below
  // only runs after success.
  const Json* updater = QMX_TRY(read_field(value, "updater"));
  config.updater = QMX_TRY(read_updater(*updater));
  return config;
}

Result<ShellConfig> build_shell_config() {
  // Lookup is by name among the embedded shell texts; a decoding failure propagates unchanged.
  const EmbeddedFile* file = find_embedded(shell_texts(), "shell.json");
  if (file == nullptr) return fail("The built-in configuration is missing");
  return read_shell_config(QMX_TRY(decode_embedded(*file)));
}

// Returns the first set whose window label matches, or null when none does.
const PermissionSet* find_permissions(const ShellConfig& config, std::string_view window) {
  for (const auto& set : config.permissions) {
    if (set.window == window) return &set;
  }
  return nullptr;
}

}  // namespace qmx
