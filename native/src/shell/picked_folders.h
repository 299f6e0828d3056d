#pragma once

// The folders the user picked in a dialog or dropped onto the window, kept in the data folder
// so that an output folder chosen in an earlier session is still one the user chose. Only the
// dialog handler and drops add to the list; nothing the page calls writes it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.h"
#include "support/app_context.h"
#include "support/result.h"

namespace qmx {

// The file in the data folder that keeps the list: a JSON array of resolved folder paths.
inline constexpr std::string_view k_picked_folders_file = "picked-folders.json";

// The folders listed in `file`; none when the file does not exist. A list that cannot be read
// fails with the system's error text or "{file} is not a list of folders: {reason}".
Result<std::vector<std::filesystem::path>> load_picked_folders(const std::filesystem::path& file);
// Replaces `file` with the list in one rename (its folder made private when it is new); a link
// at the file's name is replaced, not written through.
Status save_picked_folders(const std::filesystem::path& file,
                           const std::vector<std::filesystem::path>& folders);

// Makes the scope keep its picked folders in `data_folder` and adds those of earlier sessions.
// A list that cannot be read is left as it is and starts this session with none: the user then
// picks the folder again.
void keep_picked_folders(FileScope& scope, const std::filesystem::path& data_folder);

// Keeps the scope's picked folders in the data folder that `context` names (the local data
// folder joined with `identifier`) and fits the context with the page's path guard over `scope`
// (page_path_guard), which must outlive the context.
void guard_page_paths(AppContext& context, FileScope& scope, std::string_view identifier);

// Adds a resolved folder to the scope's picked folders and, when the scope keeps them, to the
// file. A failed save keeps the folder for this session.
void remember_picked_folder(FileScope& scope, const std::filesystem::path& folder);

}  // namespace qmx
