#pragma once

// The refusals of a read or write outside what the page may touch, as the path guard and the
// permission checks give them.

#include <string_view>

namespace qmx::test {

constexpr std::string_view k_read_refused =
    "Reading {} is not allowed: it is outside the application's folders and was not picked in an "
    "open dialog";
constexpr std::string_view k_write_refused =
    "Writing {} is not allowed: it was not picked in a save dialog";

}  // namespace qmx::test
