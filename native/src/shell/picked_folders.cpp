#include "shell/picked_folders.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "support/atomic_write.h"
#include "support/data_folder.h"
#include "support/json.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_not_a_list = "{} is not a list of folders: {}";
constexpr std::string_view k_folder_not_absolute = "`{}` is not an absolute path";

// Equal paths (as fs::path compares them: "/a//b" is "/a/b") hash alike.
struct PathHash {
  size_t operator()(const fs::path& path) const noexcept { return fs::hash_value(path); }
};

}  // namespace

Result<std::vector<fs::path>> load_picked_folders(const fs::path& file) {
  if (!has_metadata(file)) return std::vector<fs::path>{};
  const std::string text = QMX_TRY(read_file_bytes(file));
  auto parsed = parse_json(text);
  if (!parsed) return fail(fmt::format(k_not_a_list, file.string(), parsed.error()));
  auto texts = json_list<std::string>(*parsed, json_text);
  if (!texts) return fail(fmt::format(k_not_a_list, file.string(), texts.error()));
  std::vector<fs::path> folders;
  for (const auto& folder : *texts) {
    if (!fs::path(folder).is_absolute()) {
      return fail(
          fmt::format(k_not_a_list, file.string(), fmt::format(k_folder_not_absolute, folder)));
    }
    folders.emplace_back(folder);
  }
  return folders;
}

Status save_picked_folders(const fs::path& file, const std::vector<fs::path>& folders) {
  Json list = Json::array();
  for (const auto& folder : folders) list.push_back(folder.string());
  QMX_TRY(ensure_private_folder(file.parent_path()));
  // Whatever lies at the file's name is replaced: a link there must not lead the list into the
  // file it names.
  return replace_entry_atomically(file, to_pretty_json(list), k_data_file_mode);
}

void keep_picked_folders(FileScope& scope, const fs::path& data_folder) {
  scope.picked_folders_file = data_folder / k_picked_folders_file;
  auto kept = load_picked_folders(scope.picked_folders_file);
  if (!kept) return;
  // The list may hold tens of thousands of folders: each is looked up among those already
  // there in a set, not by a search of the whole list.
  std::unordered_set<fs::path, PathHash> known(scope.picked_folders.begin(),
                                               scope.picked_folders.end());
  known.reserve(known.size() + kept->size());
  for (auto& folder : *kept) {
    if (known.insert(folder).second) scope.picked_folders.push_back(std::move(folder));
  }
}

void guard_page_paths(AppContext& context, FileScope& scope, std::string_view identifier) {
  if (context.local_data_folder) {
    if (auto base = context.local_data_folder()) keep_picked_folders(scope, *base / identifier);
  }
  context.path_guard = page_path_guard(scope);
}

void remember_picked_folder(FileScope& scope, const fs::path& folder) {
  if (std::find(scope.picked_folders.begin(), scope.picked_folders.end(), folder) !=
      scope.picked_folders.end()) {
    return;
  }
  scope.picked_folders.push_back(folder);
  // The folder serves this session whether or not it could be kept for the next.
  if (!scope.picked_folders_file.empty()) {
    (void)save_picked_folders(scope.picked_folders_file, scope.picked_folders);
  }
}

}  // namespace qmx
