#include "support/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "support/atomic_write.h"
#include "support/env.h"
#include "support/file.h"
#include "support/text.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_unresolved_folder =
    "Could not resolve the local data folder: neither XDG_DATA_HOME nor HOME is set to an "
    "absolute path";
constexpr std::string_view k_parent_message = "Could not resolve parent folder for {}";

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether `entry` is a temporary file's name for the entry whose name starts `kept` (the part
// of a name that a temporary file keeps): ".{kept}.{pid}-{n}.tmp".
bool is_temporary_file_of(std::string_view entry, std::string_view kept) {
  if (entry.size() < kept.size() + 2 || entry[0] != '.' || entry.substr(1, kept.size()) != kept ||
      entry[kept.size() + 1] != '.') {
    return false;
  }
  // The rest holds one dot, that of the suffix; temporary_file_writer checks the numbers.
  const std::string_view rest = entry.substr(kept.size() + 2);
  const size_t dot = rest.find('.');
  return dot != std::string_view::npos && dot + 4 == rest.size() &&
         temporary_file_writer(entry).has_value();
}

}  // namespace

Result<fs::path> xdg_local_data_folder() {
  // A relative XDG_DATA_HOME is ignored, as the base-directory convention asks.
  if (auto data_home = read_env("XDG_DATA_HOME"); data_home && fs::path(*data_home).is_absolute()) {
    return fs::path(*data_home);
  }
  if (auto home = read_env("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".local" / "share";
  }
  return fail(std::string(k_unresolved_folder));
}

Result<fs::path> app_data_folder(const AppContext& context) {
  if (!context.local_data_folder) return fail(std::string(k_unresolved_folder));
  fs::path folder = QMX_TRY(context.local_data_folder());
  return folder / k_app_identifier;
}

Result<fs::path> app_data_path(const AppContext& context, std::string_view file_name) {
  return QMX_TRY(app_data_folder(context)) / file_name;
}

Status ensure_parent_folder(const fs::path& path) {
  // A bare root has no parent; a bare file name lies in the current folder, which exists.
  if (!path.has_relative_path()) return fail(fmt::format(k_parent_message, path.string()));
  return ensure_private_folder(path.parent_path());
}

Result<std::string> read_data_file(const AppContext& context, std::string_view file_name,
                                   std::string_view default_text) {
  const fs::path path = QMX_TRY(app_data_path(context, file_name));
  if (!has_metadata(path)) return std::string(default_text);
  std::string text = QMX_TRY(read_file_bytes(path));
  if (!is_valid_utf8(text)) return fail(std::string(k_invalid_utf8));
  return text;
}

Status write_data_file(const AppContext& context, std::string_view file_name,
                       std::string_view text) {
  const fs::path path = QMX_TRY(app_data_path(context, file_name));
  QMX_TRY(ensure_private_folder(path.parent_path()));
  remove_leftover_temporary_files(path.parent_path());
  return write_file_atomically(path, text, k_data_file_mode);
}

Result<std::optional<OpenFile>> lock_data_file(const AppContext& context, std::string_view name,
                                               AbsentFolder absent,
                                               std::chrono::milliseconds wait) {
  const fs::path path = QMX_TRY(app_data_path(context, name));
  if (absent == AbsentFolder::skip && !has_metadata(path.parent_path())) {
    return std::optional<OpenFile>(OpenFile());
  }
  QMX_TRY(ensure_parent_folder(path));
  std::optional<OpenFile> lock = QMX_TRY(lock_file_within(path.string(), wait));
  // A lock file that an earlier version made readable by others becomes private once taken, as
  // a data file does once rewritten; one that cannot be made so is not taken.
  if (lock && ::fchmod(lock->fd(), static_cast<mode_t>(k_data_file_mode)) != 0) {
    return fail(system_error_text(errno));
  }
  return lock;
}

Status ensure_private_folder(const fs::path& folder) {
  // Each missing folder is made private as it is created, the outer ones first, so that nothing
  // the program keeps lies in a folder that others may list (and a missing XDG base folder is
  // made 0700, as that convention asks).
  if (folder.empty()) return {};
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // A part that cannot be made but exists (a folder of another user, a read-only mount) is
    // fine; anything else is the failure.
    const int error = errno;
    struct stat existing {};
    if (::stat(made.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
    return fail(system_error_text(error));
  }
  struct stat last {};
  if (::stat(folder.c_str(), &last) != 0) return fail(system_error_text(errno));
  if (!S_ISDIR(last.st_mode)) return fail(system_error_text(ENOTDIR));
  return {};
}

std::optional<int> temporary_file_writer(std::string_view name) {
  // ".{name}.{pid}-{n}.tmp": the writer's process id and its counter follow the last dot of the
  // name before the suffix.
  constexpr std::string_view k_suffix = ".tmp";
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(k_suffix)) return std::nullopt;
  name.remove_suffix(k_suffix.size());
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  const std::string_view tag = name.substr(dot + 1);
  const size_t dash = tag.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == tag.size()) return std::nullopt;
  const auto all_digits = [](std::string_view digits) {
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(tag.substr(0, dash)) || !all_digits(tag.substr(dash + 1))) return std::nullopt;
  int pid = 0;
  const auto [end, error] = std::from_chars(tag.data(), tag.data() + dash, pid);
  if (error != std::errc() || end != tag.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

void remove_leftover_temporary_files_below(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      remove_leftover_temporary_files(it->path());
    }
  }
}

bool is_leftover_temporary_file(int folder_fd, std::string_view name) {
  const std::optional<int> pid = temporary_file_writer(name);
  // Our own files may be in the middle of a write on another thread; and a process that
  // exists (EPERM: it exists under another user) may still be writing its file.
  if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) return false;
  struct stat info {};
  if (::fstatat(folder_fd, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return false;
  }
  // A time in the future (a clock that differs on a shared folder) is no age at all.
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - changed >= k_leftover_age;
}

void remove_leftover_temporary_files(int folder_fd, std::optional<std::string_view> kept) {
  const int listed = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  // The stream owns the descriptor from here on.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), &::closedir);
  if (!dir) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (kept && !is_temporary_file_of(name, *kept)) continue;
    // A removal that fails (the file went away meanwhile) changes nothing.
    if (is_leftover_temporary_file(folder_fd, name)) ::unlinkat(folder_fd, entry->d_name, 0);
  }
}

void remove_leftover_temporary_files(const fs::path& folder) {
  const FdCloser opened{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (opened.fd >= 0) remove_leftover_temporary_files(opened.fd, std::nullopt);
}

bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_file_bytes(const fs::path& path) {
  // Opened as open_for_reading opens: a FIFO or a device is refused instead of waited on.
  return read_from_start(QMX_TRY(open_for_reading(path.string())));
}

std::optional<fs::path> resolved_file_path(const fs::path& path) {
  // O_NONBLOCK: the file is only opened to be resolved, and a FIFO must not hold that up.
  const FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::nullopt;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

}  // namespace qmx
