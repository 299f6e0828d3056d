/*
 * Tests at_c_boundary, which answers the body's value, or the fallback's when the body throws
 * anything, even a non-exception, and is itself noexcept.
 */
#include "support/c_boundary.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace qmx {
namespace {

TEST(CBoundary, AnswersTheBodyOrTheFallbackWhenItThrows) {
  EXPECT_EQ(at_c_boundary([]() { return 7; }, []() { return 0; }), 7);
  EXPECT_EQ(at_c_boundary([]() -> int { throw std::bad_alloc(); }, []() { return 0; }), 0);
  EXPECT_EQ(at_c_boundary([]() -> int { throw 42; }, []() { return -1; }), -1);
  bool ran = false;
  // Without a fallback the thrown exception is swallowed after the body ran.
  at_c_boundary([&]() {
    ran = true;
    throw std::runtime_error("stops here");
  });
  EXPECT_TRUE(ran);
  static_assert(noexcept(at_c_boundary([]() { return 1; }, []() { return 0; })));
}

}  // namespace
}  // namespace qmx
