// picked_folders_bench: how start-up and a new pick grow with the folders kept from earlier
// sessions in "picked-folders.json".
//
//   picked_folders_bench [--sizes 20000,40000,80000]
//
// For each size, a fresh data folder gets a list of that many folders, and the bench times what
// start-up does with it (guard_page_paths: the list loaded and merged into the file scope) and
// one folder picked afterwards (remember_picked_folder: the folder added and the list saved).
// Each is printed per folder with its growth against the first size: a merge that searches the
// list for each folder grows with the size, a linear one stays flat (goal: at most 1.5x), and
// start-up with the largest list stays under a second.
// The folders are made under TMPDIR (else /tmp) and removed.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_documents.h"
#include "shell/permissions.h"
#include "shell/picked_folders.h"
#include "size_list.h"
#include "support/atomic_write.h"
#include "support/data_folder.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double k_growth_goal = 1.5;
constexpr double k_start_goal_seconds = 1.0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The list of `count` folders in the file's form, written by hand (the writer under test is not
// used to make its own input).
std::string list_text(size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) {
    text += fmt::format("{}\n  \"/home/reviewer/Clients/client-{:06}/Deliverables/Translated\"",
                        i == 0 ? "" : ",", i);
  }
  text += "\n]";
  return text;
}

struct Row {
  std::string name;
  std::vector<double> seconds;  // one per size
};

int measure(const std::vector<size_t>& sizes) {
  std::vector<Row> rows = {{"start-up", {}}, {"one new pick", {}}};
  for (const size_t size : sizes) {
    const std::string root = bench::make_temporary_folder("qmx-picked-bench");
    if (root.empty()) {
      fmt::print(stderr, "picked_folders_bench: no temporary folder\n");
      return 1;
    }
    const fs::path data = fs::path(root) / "data";
    const fs::path file = data / k_app_identifier / k_picked_folders_file;
    if (!ensure_parent_folder(file) || !write_file_atomically(file, list_text(size))) {
      fmt::print(stderr, "picked_folders_bench: could not write a list of {} folders\n", size);
      return 1;
    }
    AppContext context;
    context.local_data_folder = [data]() -> Result<fs::path> { return data; };
    FileScope scope;

    auto start = Clock::now();
    guard_page_paths(context, scope, k_app_identifier);
    rows[0].seconds.push_back(seconds_since(start));
    if (scope.picked_folders.size() != size) {
      fmt::print(stderr, "picked_folders_bench: start-up kept {} of {} folders\n",
                 scope.picked_folders.size(), size);
      return 1;
    }

    start = Clock::now();
    remember_picked_folder(scope, "/home/reviewer/Clients/new-client/Translated");
    rows[1].seconds.push_back(seconds_since(start));
    const auto saved = load_picked_folders(file);
    if (!saved || saved->size() != size + 1) {
      fmt::print(stderr, "picked_folders_bench: the new pick was not saved\n");
      return 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fmt::print("{:<14}", "");
  for (const size_t size : sizes) fmt::print("{:>24}", fmt::format("{} folders", size));
  fmt::print("{:>10}\n", "growth");
  bool within = true;
  for (const Row& row : rows) {
    fmt::print("{:<14}", row.name);
    for (size_t i = 0; i < sizes.size(); ++i) {
      fmt::print("{:>24}", fmt::format("{:.3f} s {:.2f} us/f", row.seconds[i],
                                       1e6 * row.seconds[i] / static_cast<double>(sizes[i])));
    }
    const double first = row.seconds.front() / static_cast<double>(sizes.front());
    const double last = row.seconds.back() / static_cast<double>(sizes.back());
    within = within && last / first <= k_growth_goal;
    fmt::print("{:>9.2f}x\n", last / first);
  }
  fmt::print("per-folder growth from {} to {} folders: goal <= {:.1f}x {}\n", sizes.front(),
             sizes.back(), k_growth_goal, within ? "ok" : "ABOVE GOAL");
  const double start_up = rows[0].seconds.back();
  fmt::print("start-up with {} kept folders: {:.3f} s (goal < {:.1f} s) {}\n", sizes.back(),
             start_up, k_start_goal_seconds, start_up < k_start_goal_seconds ? "ok" : "ABOVE GOAL");
  return 0;
}

}  // namespace
}  // namespace qmx

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {20'000, 40'000, 80'000};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes = qmx::bench::parse_sizes(argv[++i]);
    } else {
      fmt::print(stderr, "usage: picked_folders_bench [--sizes 20000,40000,80000]\n");
      return 2;
    }
  }
  if (sizes.empty() || sizes.front() == 0) {
    fmt::print(stderr, "picked_folders_bench: no sizes\n");
    return 2;
  }
  return qmx::measure(sizes);
}
