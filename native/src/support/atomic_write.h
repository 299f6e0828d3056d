#pragma once

// Whole-file replacement that never leaves a truncated file behind: the new content goes to a
// temporary file in the same folder, is flushed to disk, and is then renamed over the old file.
// A crash or a full disk at any moment leaves either the old or the new content.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qmx {

// Replaces (or creates) the file at `path` with `bytes`. The folder must exist. The new file
// gets `mode` when one is given; otherwise it keeps the bits of the file it replaces, and a new
// file gets 0666 less the umask. A path that is a
// symbolic link replaces the file it points to. On failure the temporary file is removed (a failure
// of that removal is ignored), the old file is untouched, and the result is the system's error
// text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<std::filesystem::perms> mode = std::nullopt);
// The same with the content given as pieces, written one after another, so that a caller that
// keeps a large text in parts need not join them first. Empty pieces are allowed.
Status write_file_atomically(const std::filesystem::path& path,
                             std::span<const std::string_view> pieces,
                             std::optional<std::filesystem::perms> mode = std::nullopt);

// The same for the entry `name` of a folder the caller opened (`folder_fd`): the temporary file
// is made and renamed inside that folder, so whatever the folder's path leads to later does not
// matter, and the entry is replaced whatever it is (a symbolic link there is replaced, not
// followed; its bits are kept only from a regular file). The file is named
// ".{name}.{pid}-{n}.tmp" while it is written; such files that writers of the same name left in
// the folder when they were killed are removed first (see is_leftover_temporary_file).
Status replace_in_folder(int folder_fd, const std::string& name,
                         std::span<const std::string_view> pieces,
                         std::optional<std::filesystem::perms> mode);

// Replaces the entry at `path` in the same way inside the folder that holds it, which must
// exist: whatever the entry is, a symbolic link included, it is replaced rather than followed.
Status replace_entry_atomically(const std::filesystem::path& path, std::string_view bytes,
                                std::optional<std::filesystem::perms> mode);

// Replaces (or creates) `target` with a copy of the file `source` in the same way. Failures: the
// system's error text of the read or of the write.
Status copy_file_atomically(const std::filesystem::path& source,
                            const std::filesystem::path& target);

}  // namespace qmx
