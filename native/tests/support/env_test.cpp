/*
 * Checks that read_env gives nullopt for an unset variable, the empty string for an empty one, and
 * nullopt again for a value that is not valid UTF-8.
 */
#include "support/env.h"

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace qmx {
namespace {

TEST(Env, CountsOnlySetAndValidValues) {
  // Each ScopedEnv puts back the prior state when its block ends, so the inner scopes leave the
  // variable unset again for the next step.
  test::ScopedEnv unset("QMX_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(read_env("QMX_TEST_VARIABLE"), std::nullopt);
  {
    test::ScopedEnv empty("QMX_TEST_VARIABLE", "");
    EXPECT_EQ(read_env("QMX_TEST_VARIABLE"), "");
  }
  {
    test::ScopedEnv invalid("QMX_TEST_VARIABLE", "\xFF");
    EXPECT_EQ(read_env("QMX_TEST_VARIABLE"), std::nullopt);
  }
}

}  // namespace
}  // namespace qmx
