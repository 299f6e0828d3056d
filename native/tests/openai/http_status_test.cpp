/*
 * Checks that status_text puts the numeric code before its registered reason phrase, and writes
 * "<unknown status code>" for codes without a phrase, including unassigned ones such as 306, 418
 * and 599.
 */
#include "openai/http_status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qmx {
namespace {

TEST(ReasonPhrase, FollowsTheRegistry) {
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

}  // namespace
}  // namespace qmx
