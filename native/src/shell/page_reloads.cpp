/*
 * Drops reload times a minute old or older, then refuses at the limit, or records `now` and allows
 * the reload.
 */
#include "shell/page_reloads.h"

namespace qmx {

PageReload next_page_reload(PageReloads& reloads, std::chrono::steady_clock::time_point now) {
  while (!reloads.recent.empty() && now - reloads.recent.front() >= std::chrono::minutes(1)) {
    reloads.recent.pop_front();
  }
  if (reloads.recent.size() >= k_page_reloads_per_minute) return PageReload::give_up;
  reloads.recent.push_back(now);
  return PageReload::reload;
}

}  // namespace qmx
