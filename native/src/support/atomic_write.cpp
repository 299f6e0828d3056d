#include "support/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "support/data_folder.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

// Long enough to recognise a leftover temporary file by its name, short enough that the name
// with its prefix and suffix stays within the 255 bytes a file name may have.
constexpr size_t k_max_name_in_temp = 160;
constexpr int k_create_attempts = 100;

std::atomic<uint64_t> g_temp_counter{0};

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Writes every byte, continuing after short writes and interruptions; false with errno set.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Makes the rename itself durable; a folder that cannot be synced (some file systems refuse)
// does not undo a replacement that has already happened.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  // A link is followed, as an in-place write would: the file it names is replaced, not the link.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return fail(system_text(EISDIR));

  const fs::path folder = target.parent_path();
  const std::string name = target.filename().string().substr(0, k_max_name_in_temp);
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < k_create_attempts; ++attempt) {
    temp = folder / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), g_temp_counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(system_text(errno));
  }
  if (fd < 0) return fail(system_text(EEXIST));

  // The replacement keeps the permission bits of the file it replaces; a new file gets the
  // usual 0666 less the umask from open.
  if (exists) ::fchmod(fd, existing.st_mode & 07777);

  int error = 0;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(system_text(error));
  }
  sync_folder(folder);
  return {};
}

Status copy_file_atomically(const fs::path& source, const fs::path& target) {
  const std::string bytes = QMX_TRY(read_file_bytes(source));
  return write_file_atomically(target, bytes);
}

}  // namespace qmx
