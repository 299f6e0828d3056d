#include "support/checked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "support/atomic_write.h"
#include "support/file.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_moved = "{} changed after it was checked: it now leads to {}";
constexpr std::string_view k_not_regular = "it is not a regular file";
// The path the system reports for an open descriptor.
Result<fs::path> real_path_of(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return fail(ec.message());
  return real;
}

// Opens `checked` only when the opened entry is the one that was checked: a link in the place of
// a folder on the way shows in the descriptor's real path. A file is opened without following a
// link in its own place at all, since opening what a link names (a device, a pipe) may act.
Result<int> open_checked(const fs::path& checked, int flags) {
  const int no_follow = (flags & O_DIRECTORY) != 0 ? 0 : O_NOFOLLOW;
  const int fd = ::open(checked.c_str(), flags | no_follow | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  auto real = real_path_of(fd);
  if (!real || *real != checked) {
    ::close(fd);
    if (!real) return fail(std::move(real.error()));
    return fail(fmt::format(k_moved, checked.string(), real->string()));
  }
  return fd;
}

}  // namespace

Result<bool> checked_entry_exists(const fs::path& checked) {
  const int fd = ::open(checked.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(system_error_text(errno));
  }
  const OpenFile held(fd);
  const fs::path real = QMX_TRY(real_path_of(fd));
  // What the path reaches now is not what was checked: it says nothing about the checked place.
  if (real != checked) return fail(fmt::format(k_moved, checked.string(), real.string()));
  return true;
}

Result<std::string> read_checked_file(const fs::path& checked) {
  const OpenFile file(QMX_TRY(open_checked(checked, O_RDONLY | O_NONBLOCK)));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return fail(system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_error_text(EISDIR));
  // A pipe or a device never ends; only a regular file is a file here.
  if (!S_ISREG(info.st_mode)) return fail(std::string(k_not_regular));
  return read_from_start(file);
}

Result<std::vector<CheckedDirEntry>> read_checked_dir(const fs::path& checked) {
  const int fd = QMX_TRY(open_checked(checked, O_RDONLY | O_DIRECTORY));
  // The stream owns the descriptor from here on.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return fail(system_error_text(error));
  }
  std::vector<CheckedDirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(system_error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    CheckedDirEntry listed{std::string(name)};
    struct stat own {};
    if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
      listed.is_symlink = S_ISLNK(own.st_mode);
      struct stat reached = own;
      if (!listed.is_symlink || ::fstatat(fd, entry->d_name, &reached, 0) == 0) {
        listed.is_directory = S_ISDIR(reached.st_mode);
        listed.is_file = S_ISREG(reached.st_mode);
      }
    }
    entries.push_back(std::move(listed));
  }
  return entries;
}

Status replace_checked_entry(const fs::path& checked, std::string_view bytes,
                             std::optional<fs::perms> mode) {
  const OpenFile folder(QMX_TRY(open_checked(checked.parent_path(), O_RDONLY | O_DIRECTORY)));
  return replace_in_folder(folder.fd(), checked.filename().string(),
                           std::span<const std::string_view>(&bytes, 1), mode);
}

}  // namespace qmx
