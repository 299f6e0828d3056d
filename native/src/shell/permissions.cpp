/*
 * Decides what a page may call and which files it may touch, from a window's permission set and a
 * FileScope. Every incoming path first passes through resolve_page_path, so the checks compare
 * resolved forms only. Reads match a tree by whole components or a picked file exactly, while
 * writes and output folders need an exact match. make_file_scope seeds the read trees from XDG
 * folders, and allow_picked grows the scope as dialogs and drops return. page_path_guard reads the
 * scope through a pointer, so it sees whatever is added later.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

#include <algorithm>

#include "shell/picked_folders.h"
#include "support/env.h"
#include "support/file.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_not_allowed = "Command {} not allowed by ACL";
constexpr std::string_view k_not_absolute = "The path {} is not absolute";
constexpr std::string_view k_parent_component = "The path {} holds a \"..\" component";
constexpr std::string_view k_unresolvable = "Could not resolve {}: {}";
constexpr std::string_view k_read_refused =
    "Reading {} is not allowed: it is outside the application's folders and was not picked in an "
    "open dialog";
constexpr std::string_view k_write_refused =
    "Writing {} is not allowed: it was not picked in a save dialog";
constexpr std::string_view k_folder_refused =
    "Writing into {} is not allowed: it is not a folder picked in a dialog or dropped onto the "
    "window";
constexpr std::string_view k_unknown_folder = "Unknown application folder `{}`";
constexpr std::string_view k_no_home =
    "Could not resolve the {} folder: neither {} nor HOME is set";

// Compares whole components: tree "/home/u/data" holds "/home/u/data/x" and itself, but not
// "/home/u/database".
bool is_within(const fs::path& path, const fs::path& tree) {
  auto [tree_end, path_at] = std::mismatch(tree.begin(), tree.end(), path.begin(), path.end());
  return tree_end == tree.end();
}

}  // namespace

Status authorize_call(const PermissionSet& permissions, std::string_view origin,
                      std::string_view name, CallTarget target) {
  // The origin must match exactly. Program commands need nothing more, while a shell service must
  // also be listed by name.
  const bool permitted =
      origin == k_app_origin && (target == CallTarget::program_command ||
                                 std::find(permissions.services.begin(), permissions.services.end(),
                                           name) != permissions.services.end());
  if (!permitted) return fail(fmt::format(k_not_allowed, name));
  return {};
}

Result<fs::path> resolve_page_path(std::string_view text) {
  // Runs before the text becomes an fs::path, so a NUL never reaches a lookup.
  QMX_TRY(check_path_text(text));
  const fs::path path(text);
  if (!path.is_absolute()) return fail(fmt::format(k_not_absolute, text));
  // Checked on the text as given, so "/a/../b" fails even though it would resolve to "/b". A name
  // such as "..x" passes, since only whole components compare.
  for (const auto& part : path) {
    if (part == "..") return fail(fmt::format(k_parent_component, text));
  }
  std::error_code ec;
  // Resolves links in the existing leading part and normalizes the rest lexically, so a save
  // target that does not exist yet still resolves.
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return fail(fmt::format(k_unresolvable, text, ec.message()));
  return resolved;
}

Result<fs::path> xdg_base_folder(std::string_view name) {
  struct Base {
    std::string_view name;
    const char* variable;
    const char* fallback;
  };
  static constexpr Base k_bases[] = {{"data", "XDG_DATA_HOME", ".local/share"},
                                     {"config", "XDG_CONFIG_HOME", ".config"},
                                     {"cache", "XDG_CACHE_HOME", ".cache"}};
  for (const auto& base : k_bases) {
    if (base.name != name) continue;
    // A variable that is set but empty or relative is passed over. For example, with XDG_DATA_HOME
    // unset and HOME "/home/u", this yields "/home/u/.local/share".
    if (auto value = read_env(base.variable); value && fs::path(*value).is_absolute()) {
      return fs::path(*value);
    }
    // An empty HOME counts as unset.
    if (auto home = read_env("HOME"); home && !home->empty())
      return fs::path(*home) / base.fallback;
    return fail(fmt::format(k_no_home, name, base.variable));
  }
  return fail(fmt::format(k_unknown_folder, name));
}

Result<FileScope> make_file_scope(const PermissionSet& permissions, std::string_view identifier) {
  FileScope scope;
  for (const auto& name : permissions.read_scope) {
    // The first name that fails ends the whole scope. Each tree is resolved so that it compares
    // with the resolved paths check_read is given.
    const fs::path base = QMX_TRY(xdg_base_folder(name));
    scope.read_trees.push_back(QMX_TRY(resolve_page_path((base / identifier).string())));
  }
  return scope;
}

Status allow_picked(FileScope& scope, std::string_view path, PickKind kind) {
  fs::path resolved = QMX_TRY(resolve_page_path(path));
  std::error_code ec;
  // Save picks always go to the write list, whatever lies at the path. For open picks, an
  // is_directory error reads as false, so the entry is added as a single file.
  if (kind == PickKind::save) {
    scope.write_files.push_back(std::move(resolved));
  } else if (fs::is_directory(resolved, ec)) {
    // Must come before the move below, which empties `resolved`.
    remember_picked_folder(scope, resolved);
    scope.read_trees.push_back(std::move(resolved));
  } else {
    scope.read_files.push_back(std::move(resolved));
  }
  return {};
}

Result<fs::path> check_read(const FileScope& scope, std::string_view path) {
  fs::path resolved = QMX_TRY(resolve_page_path(path));
  const bool allowed =
      std::any_of(scope.read_trees.begin(), scope.read_trees.end(),
                  [&](const fs::path& tree) { return is_within(resolved, tree); }) ||
      std::find(scope.read_files.begin(), scope.read_files.end(), resolved) !=
          scope.read_files.end();
  if (!allowed) return fail(fmt::format(k_read_refused, path));
  return resolved;
}

Result<fs::path> check_write(const FileScope& scope, std::string_view path) {
  fs::path resolved = QMX_TRY(resolve_page_path(path));
  // Exact match only: a file inside a picked folder is not writable here.
  if (std::find(scope.write_files.begin(), scope.write_files.end(), resolved) ==
      scope.write_files.end()) {
    return fail(fmt::format(k_write_refused, path));
  }
  return resolved;
}

Result<fs::path> check_output_folder(const FileScope& scope, std::string_view path) {
  fs::path resolved = QMX_TRY(resolve_page_path(path));
  // Exact match only: a subfolder of a picked folder is refused.
  if (std::find(scope.picked_folders.begin(), scope.picked_folders.end(), resolved) ==
      scope.picked_folders.end()) {
    return fail(fmt::format(k_folder_refused, path));
  }
  return resolved;
}

PathGuard page_path_guard(const FileScope& scope) {
  // A pointer rather than a copy, so later allow_picked additions reach the guard.
  const FileScope* held = &scope;
  return PathGuard{
      [held](std::string_view path) { return check_read(*held, path); },
      [held](std::string_view path) { return check_output_folder(*held, path); },
      [held](std::string_view path) { return check_write(*held, path); },
  };
}

}  // namespace qmx
