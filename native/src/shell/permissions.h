#pragma once

// Who may call what: program commands only from the app's own page, shell services only when
// the window's permission set lists them, and the file service only inside its path scope.
//
// Messages: "Command {} not allowed by ACL"; "The path {} is not absolute"; "The path {} holds a
// \"..\" component"; "The path {} holds a NUL character, which no file name may contain"; "Could
// not resolve {}: {}"; "Reading {} is not allowed: it is outside the application's folders and was
// not picked in an open dialog"; "Writing {} is not allowed: it was not picked in a save dialog";
// "Writing into {} is not allowed: it is not a folder picked in a dialog or dropped onto the
// window".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.h"
#include "support/app_context.h"
#include "support/result.h"

namespace qmx {

// The origin of the page served from the app's own URI scheme.
inline constexpr std::string_view k_app_origin = "qmx://app";

enum class CallTarget { program_command, shell_service };

// A call from any origin but the app's own page is refused, and so is a shell service that the
// window's permission set does not list.
Status authorize_call(const PermissionSet& permissions, std::string_view origin,
                      std::string_view name, CallTarget target);

// Where the page's file service may read and write. Every path is held resolved (absolute, no
// symbolic link, no "." or "..").
struct FileScope {
  std::vector<std::filesystem::path> read_trees;   // application folders, picked folders
  std::vector<std::filesystem::path> read_files;   // files picked in an open dialog
  std::vector<std::filesystem::path> write_files;  // files picked in a save dialog
  // Folders the user picked in an open dialog or dropped onto the window, in this session or an
  // earlier one: where a batch may write its copies.
  std::vector<std::filesystem::path> picked_folders;
  // Where the picked folders are kept between sessions (shell/picked_folders.h); empty when they
  // are not kept.
  std::filesystem::path picked_folders_file;
};

// The XDG base folder "data", "config" or "cache": its variable when that holds an absolute
// path, else HOME joined with ".local/share", ".config" or ".cache". Fails with
// "Unknown application folder `{}`" or "Could not resolve the {} folder: neither {} nor HOME is
// set".
Result<std::filesystem::path> xdg_base_folder(std::string_view name);

// The application folders named by the permission set ("data", "config", "cache"), each the XDG
// base folder joined with `identifier`. Fails with the first folder that cannot be resolved.
Result<FileScope> make_file_scope(const PermissionSet& permissions, std::string_view identifier);

// An absolute path without ".." with every symbolic link of its existing part resolved. A path
// holding a NUL fails with check_path_text's message before anything is looked up.
Result<std::filesystem::path> resolve_page_path(std::string_view path);

enum class PickKind { open, save };
// Adds what a dialog returned or a drop named; a picked folder makes its whole tree readable and
// becomes a folder a batch may write into (kept for later sessions when the scope keeps them).
Status allow_picked(FileScope& scope, std::string_view path, PickKind kind);

// The resolved path when the page may read (or write) it.
Result<std::filesystem::path> check_read(const FileScope& scope, std::string_view path);
Result<std::filesystem::path> check_write(const FileScope& scope, std::string_view path);
// The resolved folder when it is one the user picked or dropped. Fails with "Writing into {} is
// not allowed: it is not a folder picked in a dialog or dropped onto the window".
Result<std::filesystem::path> check_output_folder(const FileScope& scope, std::string_view path);

// The checks the program's own commands apply to the page's paths, answered from `scope`, which
// must outlive the guard: documents are read only where the file service may read, batches
// write only into picked folders, and a translated copy is saved only where a save dialog
// picked. To be called on the thread that changes the scope (the main thread).
PathGuard page_path_guard(const FileScope& scope);

}  // namespace qmx
