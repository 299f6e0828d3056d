#include "support/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "support/data_folder.h"
#include "support/file.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

// Long enough to recognise a leftover temporary file by its name, short enough that the name
// with its prefix and suffix stays within the 255 bytes a file name may have.
constexpr size_t k_max_name_in_temp = 160;
constexpr int k_create_attempts = 100;

std::atomic<uint64_t> g_temp_counter{0};

// Writes every byte of the pieces in order, in as few calls as the system allows, continuing
// after short writes and interruptions; false with errno set.
bool write_all(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> batch;
  batch.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;    // the first piece not yet written whole
  size_t offset = 0;  // the bytes of it already written
  while (true) {
    while (next < pieces.size() && offset == pieces[next].size()) {
      ++next;
      offset = 0;
    }
    if (next == pieces.size()) return true;
    batch.clear();
    for (size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::string_view piece = pieces[i].substr(i == next ? offset : 0);
      if (!piece.empty()) batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    const ssize_t put = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (auto left = static_cast<size_t>(put); left > 0;) {
      const size_t step = std::min(left, pieces[next].size() - offset);
      offset += step;
      left -= step;
      if (offset == pieces[next].size()) {
        ++next;
        offset = 0;
      }
    }
  }
}

// The entry at `path` replaced inside the folder that holds it.
Status replace_entry(const fs::path& path, std::span<const std::string_view> pieces,
                     std::optional<fs::perms> mode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const OpenFile opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.fd() < 0) return fail(system_error_text(errno));
  return replace_in_folder(opened.fd(), path.filename().string(), pieces, mode);
}

}  // namespace

Status write_file_atomically(const fs::path& path, std::string_view bytes,
                             std::optional<fs::perms> mode) {
  return write_file_atomically(path, std::span<const std::string_view>(&bytes, 1), mode);
}

Status write_file_atomically(const fs::path& path, std::span<const std::string_view> pieces,
                             std::optional<fs::perms> mode) {
  // A link is followed, as an in-place write would: the file it names is replaced, not the link.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }
  return replace_entry(target, pieces, mode);
}

Status replace_entry_atomically(const fs::path& path, std::string_view bytes,
                                std::optional<fs::perms> mode) {
  return replace_entry(path, std::span<const std::string_view>(&bytes, 1), mode);
}

Status replace_in_folder(int folder_fd, const std::string& name,
                         std::span<const std::string_view> pieces, std::optional<fs::perms> mode) {
  // No name (a path ending in a slash) or "." or "..": the entry is a folder.
  if (name.empty() || name == "." || name == "..") return fail(system_error_text(EISDIR));
  struct stat existing {};
  const bool exists = ::fstatat(folder_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return fail(system_error_text(EISDIR));

  const std::string_view kept = std::string_view(name).substr(0, k_max_name_in_temp);
  // Nothing else would remove what writers of this name left when they were killed before their
  // rename: a later replacement makes a file of its own name, and a user's folder is not swept as
  // the data folder is.
  remove_leftover_temporary_files(folder_fd, kept);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < k_create_attempts; ++attempt) {
    temp = fmt::format(".{}.{}-{}.tmp", kept, ::getpid(), g_temp_counter++);
    fd = ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (fd < 0 && errno != EEXIST) return fail(system_error_text(errno));
  }
  if (fd < 0) return fail(system_error_text(EEXIST));

  // Without a mode of its own, the replacement keeps the permission bits of the file it
  // replaces; a new file gets the usual 0666 less the umask from open.
  if (mode) {
    ::fchmod(fd, static_cast<mode_t>(*mode & fs::perms::mask));
  } else if (exists && S_ISREG(existing.st_mode)) {
    ::fchmod(fd, existing.st_mode & 07777);
  }

  // The content reaches the disk before the rename can: otherwise a power cut could leave the
  // name pointing at a file whose blocks were never written (empty or cut short), because the
  // system may commit the rename before it writes the data. fdatasync is enough for that; the
  // file's times need not be on disk.
  //
  // The folder is not synced after the rename. The rename replaces the name in one step and the
  // content it points to is on disk already, so after a crash the name holds the old content or
  // the new, both whole. A folder sync would only make the new name durable sooner, which the
  // system's next journal commit (the next replacement's flush among them) does anyway; it cost a
  // second disk flush per write, a large part of a batch's time, since the batch state is
  // rewritten after every change of a job.
  int error = 0;
  if (!write_all(fd, pieces) || ::fdatasync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return fail(system_error_text(error));
  }
  return {};
}

Status copy_file_atomically(const fs::path& source, const fs::path& target) {
  const std::string bytes = QMX_TRY(read_file_bytes(source));
  return write_file_atomically(target, bytes);
}

}  // namespace qmx
