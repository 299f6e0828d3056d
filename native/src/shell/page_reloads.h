#pragma once

// How often the page is loaded again by itself after its web process died: at most
// `k_page_reloads_per_minute` times within the last minute. A page whose process dies at every
// load would otherwise be loaded for ever; past the limit the shell stops and asks the user,
// whose answer loads the page again. Only the last minute counts, so a death long after the
// others loads the page again by itself.

#include <chrono>
#include <deque>

namespace qmx {

inline constexpr std::size_t k_page_reloads_per_minute = 3;

enum class PageReload {
  reload,  // load the page again
  give_up  // the limit is reached: leave the page down and offer to load it again
};

// Main thread. The reloads of the last minute that the shell made by itself.
struct PageReloads {
  std::deque<std::chrono::steady_clock::time_point> recent;
};

// What to do for a web-process death at `now`; records the reload it allows.
PageReload next_page_reload(PageReloads& reloads, std::chrono::steady_clock::time_point now);

}  // namespace qmx
