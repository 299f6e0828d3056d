#include "shell/file_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/atomic_write.h"
#include "support/text.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_read_failed = "Could not read {}: {}";
constexpr std::string_view k_write_failed = "Could not write {}: {}";
constexpr std::string_view k_not_utf8 = "{} is not valid UTF-8 text";

Result<std::string> read_whole(const fs::path& path, std::string_view shown) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail(fmt::format(k_read_failed, shown, "Is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format(k_read_failed, shown, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail(fmt::format(k_read_failed, shown, "read error"));
  return std::move(out).str();
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
  auto written = write_file_atomically(path, bytes, mode);
  if (!written) return fail(fmt::format(k_write_failed, path.string(), written.error()));
  return {};
}

Result<bool> page_path_exists(const FileScope& scope, std::string_view path) {
  const fs::path resolved = QMX_TRY(check_read(scope, path));
  std::error_code ec;
  return fs::exists(resolved, ec);
}

Result<Json> page_read_dir(const FileScope& scope, std::string_view path) {
  const fs::path resolved = QMX_TRY(check_read(scope, path));
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(resolved, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return fail(fmt::format(k_read_failed, path, ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  Json list = Json::array();
  for (const auto& entry : entries) {
    list.push_back({{"name", entry.path().filename().string()},
                    {"is_directory", entry.is_directory(ec)},
                    {"is_file", entry.is_regular_file(ec)},
                    {"is_symlink", entry.is_symlink(ec)}});
  }
  return list;
}

Result<std::string> page_read_file(const FileScope& scope, std::string_view path) {
  return read_whole(QMX_TRY(check_read(scope, path)), path);
}

Result<std::string> page_read_text_file(const FileScope& scope, std::string_view path) {
  std::string text = QMX_TRY(page_read_file(scope, path));
  if (!is_valid_utf8(text)) return fail(fmt::format(k_not_utf8, path));
  return text;
}

Result<std::vector<std::string>> page_read_text_lines(const FileScope& scope,
                                                      std::string_view path) {
  const std::string text = QMX_TRY(page_read_text_file(scope, path));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Status page_write_text_file(const FileScope& scope, std::string_view path, std::string_view text) {
  const fs::path resolved = QMX_TRY(check_write(scope, path));
  return replace_file(resolved, text, std::nullopt);
}

}  // namespace qmx
