#pragma once

// File access at a path that was checked before: the checked path is opened once, the opened
// descriptor's real path is compared with it, and everything after goes through that descriptor.
// Whatever happens to the path between the check and the use (a file or a folder swapped for a
// symbolic link), the bytes come from, and go to, the place that was checked or nowhere.
//
// Every `checked` path is absolute and fully resolved (no symbolic link, no "." or "..").
// Messages: the system's error text; "{} changed after it was checked: it now leads to {}".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qmx {

// Whether an entry exists at `checked` inside the folder that was checked; a symbolic link
// there counts as an entry, and is not followed.
Result<bool> checked_entry_exists(const std::filesystem::path& checked);

// The whole file at `checked`; a symbolic link in its place, or in the place of a folder above
// it, is refused rather than followed. A pipe, socket or device is refused at once with "it is not
// a regular file" (opening never waits for a writer); a folder with "Is a directory".
Result<std::string> read_checked_file(const std::filesystem::path& checked);

struct CheckedDirEntry {
  std::string name;
  bool is_directory = false;  // of what a link leads to, as a directory listing reports it
  bool is_file = false;
  bool is_symlink = false;
};
// The entries of the folder `checked`, in the order the system gives them.
Result<std::vector<CheckedDirEntry>> read_checked_dir(const std::filesystem::path& checked);

// Replaces the entry at `checked` atomically with `bytes`: a temporary file is made inside the
// folder that holds it (opened once and compared with the checked folder) and renamed over the
// entry, so a symbolic link found there is replaced, not followed. The new file gets `mode`,
// else the bits of the regular file it replaces, else 0666 less the umask.
Status replace_checked_entry(const std::filesystem::path& checked, std::string_view bytes,
                             std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace qmx
