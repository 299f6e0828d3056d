#include "support/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace qmx {

namespace {

constexpr std::string_view k_not_regular_file = "{} is not a regular file";
constexpr std::string_view k_nul_in_path =
    "The path {} holds a NUL character, which no file name may contain";
// How often a temporary file is opened again after it moved away under the lock's previous
// holder; each time another writer must have finished in between.
constexpr int k_take_attempts = 100;
// How often a lock that another holder has is asked for again while it is waited for.
constexpr std::chrono::milliseconds k_lock_retry_interval{20};

}  // namespace

std::string system_error_text(int error_number) {
  return std::error_code(error_number, std::system_category()).message();
}

Status check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(fmt::format(k_nul_in_path, shown_with_nul(path)));
  }
  return {};
}

std::string shown_with_nul(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

OpenFile::OpenFile(OpenFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (m_fd >= 0) ::close(m_fd);
}

int OpenFile::release() { return std::exchange(m_fd, -1); }

Result<OpenFile> open_for_reading(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; the flag is
  // cleared again once the file is known to be an ordinary one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(system_error_text(errno));
  OpenFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(fmt::format(k_not_regular_file, path));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(system_error_text(errno));
  }
  return file;
}

Result<OpenFile> take_temporary_file(const std::string& path) {
  for (int attempt = 0; attempt < k_take_attempts; ++attempt) {
    // O_NOFOLLOW: a link planted at the path must not lead the writes elsewhere; O_NONBLOCK:
    // a FIFO there must not hold the open.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != ELOOP && errno != ENXIO) return fail(system_error_text(errno));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
      continue;
    }
    OpenFile file(fd);
    struct stat held {};
    if (::fstat(fd, &held) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(held.st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail(std::string(k_file_in_use));
      return fail(system_error_text(errno));
    }
    // The writer that held the lock before may have renamed or removed the file just before it
    // let go: then the lock is on a file that no longer lies at the path, and we start again.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != held.st_dev ||
        now.st_ino != held.st_ino) {
      continue;
    }
    if (::ftruncate(fd, 0) != 0) return fail(system_error_text(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return fail(system_error_text(errno));
    }
    return file;
  }
  return fail(std::string(k_file_in_use));
}

Result<std::optional<OpenFile>> lock_file_within(const std::string& path,
                                                 std::chrono::milliseconds wait) {
  // A lock file holds nothing that another user needs: it is its owner's alone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error_text(errno));
  OpenFile file(fd);
  // The system has no lock call with a time limit, so the lock is asked for again at short
  // intervals; the holders of these locks keep them for seconds, not for milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(system_error_text(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<OpenFile>{};
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(k_lock_retry_interval, deadline - now));
  }
  return std::optional<OpenFile>{std::move(file)};
}

Result<OpenFile> duplicate_file(const OpenFile& file) {
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(system_error_text(errno));
  return OpenFile(fd);
}

Status flush_file_data(const OpenFile& file) {
  if (::fdatasync(file.fd()) != 0) return fail(system_error_text(errno));
  return {};
}

Result<OpenFile> create_for_writing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_error_text(errno));
  return OpenFile(fd);
}

Result<OpenFile> create_new_file(const std::string& path) {
  // The file is made anew rather than opened, so that a link planted at the path cannot lead the
  // writes to a file elsewhere.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_error_text(errno));
  return OpenFile(fd);
}

Result<std::string> read_from_start(const OpenFile& file) {
  std::string bytes;
  struct stat st {};
  if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
  }
  size_t filled = 0;
  for (;;) {
    // Read straight into the string up to the size the file said it has; past that, through
    // a small buffer, which normally just meets the end of the file.
    char spill[4096];
    const bool inside = filled < bytes.size();
    char* target = inside ? bytes.data() + filled : spill;
    const size_t room = inside ? bytes.size() - filled : sizeof spill;
    const ssize_t got = ::pread(file.fd(), target, room, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (got == 0) break;
    if (!inside) bytes.append(spill, static_cast<size_t>(got));
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Status write_and_close(OpenFile file, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    written += static_cast<size_t>(n);
  }
  // A failed close can be the first report of a failed write (on a network file system).
  if (::close(file.release()) != 0) return fail(system_error_text(errno));
  return {};
}

Status write_at(const OpenFile& file, uint64_t offset, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(file.fd(), bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

Status resize_file(const OpenFile& file, uint64_t size) {
  if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) return fail(system_error_text(errno));
  return {};
}

Result<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

std::optional<FileVersion> file_version(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<uint64_t> open_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status read_at(int fd, uint64_t offset, size_t size, std::string& into) {
  into.resize(size);
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got =
        ::pread(fd, into.data() + filled, size - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  into.resize(filled);
  return {};
}

size_t find_bytes(std::string_view text, std::string_view needle) {
  const void* found = ::memmem(text.data(), text.size(), needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(found) - text.data());
}

}  // namespace qmx
