#pragma once

// How often the page is loaded again after its web process died: at most
// `k_page_reloads_per_minute` times within any minute. A page whose process dies at every load
// would otherwise be loaded for ever; past the limit the shell stops and says so once.

#include <chrono>
#include <deque>

namespace qmx {

inline constexpr std::size_t k_page_reloads_per_minute = 3;

enum class PageReload {
  reload,    // load the page again
  give_up,   // the limit is reached: say once that the page could not be kept running
  stay_down  // given up already: nothing more
};

// Main thread. The reloads of the last minute and whether the shell has given up.
struct PageReloads {
  std::deque<std::chrono::steady_clock::time_point> recent;
  bool given_up = false;
};

// What to do for a web-process death at `now`; records the reload it allows.
PageReload next_page_reload(PageReloads& reloads, std::chrono::steady_clock::time_point now);

}  // namespace qmx
