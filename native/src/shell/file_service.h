#pragma once

// The page's file service: reading inside its scope, writing a whole text file at a path picked
// in a save dialog, and the one atomic file replacement the shell's services share.
//
// Messages: the scope's (shell/permissions.h); "Could not read {}: {}"; "Could not write {}: {}";
// "{} is not valid UTF-8 text".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.h"
#include "support/json.h"
#include "support/result.h"

namespace qmx {

// Replaces `path` atomically with `bytes` (support/atomic_write): a reader sees the old file or
// the new one, never a part. The file gets `mode`; without one it keeps the bits of the file it
// replaces (0666 less the umask for a new file).
// Failure: "Could not write {path}: {reason}".
Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                    std::optional<std::filesystem::perms> mode =
                        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// Every page_* call checks the path against the scope and then reads or writes only what it
// opened at the checked place (support/checked_file.h): a file or folder swapped for a link in
// between is refused or replaced, never followed.
Result<bool> page_path_exists(const FileScope& scope, std::string_view path);
// Entries sorted by name: [{"name":..,"is_directory":..,"is_file":..,"is_symlink":..}].
Result<Json> page_read_dir(const FileScope& scope, std::string_view path);
Result<std::string> page_read_file(const FileScope& scope, std::string_view path);
Result<std::string> page_read_text_file(const FileScope& scope, std::string_view path);
// The text split at "\n" (a "\r" before it dropped); no empty last line for a final line feed.
Result<std::vector<std::string>> page_read_text_lines(const FileScope& scope,
                                                      std::string_view path);
Status page_write_text_file(const FileScope& scope, std::string_view path, std::string_view text);

// For tests: called with the resolved path after each scope check and before its use, so that a
// test can change the file system at exactly that point. Empty by default.
void set_after_check_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace qmx
