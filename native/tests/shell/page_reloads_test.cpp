#include "shell/page_reloads.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmx {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// What the shell does for web-process deaths at the given seconds after a start.
std::vector<PageReload> answers(const std::vector<int>& at) {
  PageReloads reloads;
  const Clock::time_point start{};
  std::vector<PageReload> out;
  out.reserve(at.size());
  for (const int second : at) out.push_back(next_page_reload(reloads, start + seconds(second)));
  return out;
}

constexpr auto reload = PageReload::reload;
constexpr auto give_up = PageReload::give_up;

TEST(PageReloads, AFewDeathsAMinuteAreReloadedThenOnlyAsTheirMinutePasses) {
  EXPECT_EQ(answers({0, 1, 2}), (std::vector{reload, reload, reload}));
  // Past the limit the page stays down until the user loads it again; a death soon after that
  // leaves it down again, one after the minute of the others is reloaded by itself.
  EXPECT_EQ(answers({0, 1, 2, 3, 4, 61, 62}),
            (std::vector{reload, reload, reload, give_up, give_up, reload, reload}));
  EXPECT_EQ(answers({0, 1, 2, 3, 500}), (std::vector{reload, reload, reload, give_up, reload}));
  // Deaths far apart never reach the limit: only those of the last minute count.
  EXPECT_EQ(answers({0, 30, 59, 60, 90, 119, 120}),
            (std::vector{reload, reload, reload, reload, reload, reload, reload}));
  EXPECT_EQ(answers({0, 30, 59, 61, 89}), (std::vector{reload, reload, reload, reload, give_up}));
}

}  // namespace
}  // namespace qmx
