#include "support/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qmx {

std::string system_error_text(int error_number) {
  return std::error_code(error_number, std::system_category()).message();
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  return OpenFile(fd);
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
