#include "support/data_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "support/atomic_write.h"
#include "support/env.h"
#include "support/text.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_unresolved_folder =
    "Could not resolve the local data folder: neither XDG_DATA_HOME nor HOME is set to an "
    "absolute path";
constexpr std::string_view k_parent_message = "Could not resolve parent folder for {}";
constexpr std::string_view k_invalid_utf8 = "stream did not contain valid UTF-8";

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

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
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  return {};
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
  return write_file_atomically(path, text, k_data_file_mode);
}

Status ensure_private_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_text(errno));
  return {};
}

bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_file_bytes(const fs::path& path) {
  const FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(system_text(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(system_text(errno));
  std::string bytes;
  if (info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
  // Read to the end rather than trusting the size: the file may change while it is read.
  char buffer[65'536];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

std::optional<fs::path> resolved_file_path(const fs::path& path) {
  const FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

}  // namespace qmx
