/*
 * Carries out the page's file calls. Each resolves the page's path through the scope check
 * (check_read or check_write), passes the result through checked so a test hook can act between
 * check and use, then reads or writes through the checked_file helpers at the resolved path.
 * Failure messages quote the path as the page gave it, not the resolved one. Text reads build on
 * whole-file reads: the bytes must be valid UTF-8, and line splitting works on that text.
 * replace_file is the unscoped atomic replacement for any path.
 */
#include "shell/file_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "support/atomic_write.h"
#include "support/checked_file.h"
#include "support/text.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_read_failed = "Could not read {}: {}";
constexpr std::string_view k_write_failed = "Could not write {}: {}";
constexpr std::string_view k_not_utf8 = "{} is not valid UTF-8 text";

// A function-local static, built on first use, so the hook exists whichever file's statics start
// first.
std::function<void(const fs::path&)>& after_check_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// The scope's answer, then the test seam: everything after uses the checked path only through
// descriptors opened and verified at that path.
Result<fs::path> checked(Result<fs::path> resolved) {
  // The hook runs only after a successful check; a refusal passes through without calling it.
  if (resolved && after_check_hook()) after_check_hook()(*resolved);
  return resolved;
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
  auto written = write_file_atomically(path, bytes, mode);
  // Unlike the page_* calls, the message shows the full path given here.
  if (!written) return fail(fmt::format(k_write_failed, path.string(), written.error()));
  return {};
}

void set_after_check_hook(std::function<void(const fs::path&)> hook) {
  after_check_hook() = std::move(hook);
}

Result<bool> page_path_exists(const FileScope& scope, std::string_view path) {
  const fs::path resolved = QMX_TRY(checked(check_read(scope, path)));
  auto exists = checked_entry_exists(resolved);
  if (!exists) return fail(fmt::format(k_read_failed, path, exists.error()));
  return *exists;
}

Result<Json> page_read_dir(const FileScope& scope, std::string_view path) {
  const fs::path resolved = QMX_TRY(checked(check_read(scope, path)));
  auto entries = read_checked_dir(resolved);
  if (!entries) return fail(fmt::format(k_read_failed, path, entries.error()));
  // Names compare bytewise, so "B" comes before "a".
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  Json list = Json::array();
  for (const auto& entry : *entries) {
    list.push_back({{"name", entry.name},
                    {"is_directory", entry.is_directory},
                    {"is_file", entry.is_file},
                    {"is_symlink", entry.is_symlink}});
  }
  return list;
}

Result<std::string> page_read_file(const FileScope& scope, std::string_view path) {
  const fs::path resolved = QMX_TRY(checked(check_read(scope, path)));
  auto bytes = read_checked_file(resolved);
  if (!bytes) return fail(fmt::format(k_read_failed, path, bytes.error()));
  return std::move(*bytes);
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
  // Traced: "a\r\nb\n" gives ["a","b"], "a\n\nb" gives ["a","","b"], and empty text gives an empty
  // list. Only the one "\r" right before the line's end is dropped, and a last line without a line
  // feed loses a trailing "\r" too.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // After the final line feed, start reaches text.size() and the loop ends, so no empty last
    // line is added.
    start = end + 1;
  }
  return lines;
}

Status page_write_text_file(const FileScope& scope, std::string_view path, std::string_view text) {
  const fs::path resolved = QMX_TRY(checked(check_write(scope, path)));
  // The entry is replaced, never followed: a link put there after the save dialog stays a link
  // to nowhere that matters, and the folder must still be the one the dialog picked in.
  auto written = replace_checked_entry(resolved, text);
  if (!written) return fail(fmt::format(k_write_failed, path, written.error()));
  return {};
}

}  // namespace qmx
