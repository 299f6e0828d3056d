#pragma once

// The per-user data folder and the helpers through which every store names, reads and writes
// its files. Every data file lies directly in the folder; it is created with the first file
// written into it, never by a read.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_context.h"
#include "support/file.h"
#include "support/result.h"

namespace qmx {

// The application identifier that names the data folder inside the local data folder.
inline constexpr std::string_view k_app_identifier = "com.quillmarch.studio";

// The real resolver behind AppContext::local_data_folder: $XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share when HOME is absolute; else the path service's message
// "Could not resolve the local data folder: neither XDG_DATA_HOME nor HOME is set to an
// absolute path".
Result<std::filesystem::path> xdg_local_data_folder();

// The data folder itself: the local data folder joined with the identifier. Nothing is created.
Result<std::filesystem::path> app_data_folder(const AppContext& context);

// The data folder joined with `file_name`, or the path service's message. Nothing is created.
Result<std::filesystem::path> app_data_path(const AppContext& context, std::string_view file_name);

// Creates the folder that holds `path` and every missing folder above it, each 0700 (see
// ensure_private_folder). A path without a parent fails with "Could not resolve parent folder for
// {path}"; a folder that cannot be created with the system's error text.
Status ensure_parent_folder(const std::filesystem::path& path);

// The whole text of the named data file; `default_text` when the file's metadata cannot be read
// (as a rule: it does not exist), in which case nothing is created. A read error fails with the
// system's error text, content that is not UTF-8 with "stream did not contain valid UTF-8".
Result<std::string> read_data_file(const AppContext& context, std::string_view file_name,
                                   std::string_view default_text);

// Replaces the named data file with `text` (mode 0600) after creating its folder (0700), first
// removing what writers that are gone left in the folder (see remove_leftover_temporary_files).
// The replacement is atomic (see write_file_atomically): a failed write leaves the old content.
// Failures: the path service's message or the system's error text.
Status write_data_file(const AppContext& context, std::string_view file_name,
                       std::string_view text);

// What taking a lock of the data folder does when the folder does not exist yet: make it, or
// take none (an empty OpenFile), where nothing the lock guards can exist without the folder.
enum class AbsentFolder { create, skip };

// An exclusive lock on the data file `name` (see lock_file_within; the file is made for it),
// waited for up to `wait`; none while another holder keeps it. The lock file is the user's alone
// (0600), like every data file. Failures: the path service's message or the system's error text.
Result<std::optional<OpenFile>> lock_data_file(const AppContext& context, std::string_view name,
                                               AbsentFolder absent, std::chrono::milliseconds wait);

// Data files are the user's alone (approved snapshots of documents, glossary, reports): each is
// written 0600 and the data folder is made 0700.
inline constexpr std::filesystem::perms k_data_file_mode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates `folder` and every missing folder above it, each 0700; an existing folder is left as
// it is. Fails with the system's error text ("Not a directory" where a file stands in the way).
Status ensure_private_folder(const std::filesystem::path& folder);

// The process id of the writer that made a temporary file of an atomic replacement, from its
// name ".{name}.{pid}-{n}.tmp"; none for any other name.
std::optional<int> temporary_file_writer(std::string_view name);

// How long a temporary file stays unchanged before it may count as left behind. A writer that
// the process check cannot see (in another process namespace, or on another machine that shares
// the folder) changes its file much sooner than this while it writes, so its file is kept.
inline constexpr std::chrono::hours k_leftover_age{1};

// True when the entry `name` of the folder open as `folder_fd` is a temporary file of an atomic
// replacement that its writer left behind: a regular file (not a link) whose name names a process
// that is not this one and no longer runs, unchanged for k_leftover_age. A file of a process that
// exists (under another user too) may still be in the middle of its write.
bool is_leftover_temporary_file(int folder_fd, std::string_view name);

// Removes from the folder open as `folder_fd` (not below it) the leftover temporary files (see
// is_leftover_temporary_file): a writer killed in the middle of a replacement leaves its file
// behind. With `kept`, only those of entries whose name begins so (".{kept}.{pid}-{n}.tmp").
// Failures are ignored: nothing depends on the removal.
void remove_leftover_temporary_files(int folder_fd, std::optional<std::string_view> kept);
// The same for every leftover temporary file of `folder`.
void remove_leftover_temporary_files(const std::filesystem::path& folder);
// The same in each folder directly below `folder`. Approval snapshots and review packs are each
// written into a folder of their own that no later write goes into, so a sweep of the folder
// itself would never reach what a killed writer left there.
void remove_leftover_temporary_files_below(const std::filesystem::path& folder);

// Small file-system helpers shared by the stores.

// True when the file's metadata can be read (it exists and can be queried).
bool has_metadata(const std::filesystem::path& path);

// The whole file's bytes, or the system's error text.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The absolute path with every link resolved of the file that `path` opens, as the operating
// system reports it; none when the file cannot be opened or resolved.
std::optional<std::filesystem::path> resolved_file_path(const std::filesystem::path& path);

}  // namespace qmx
