#pragma once

// Environment variables, read afresh on every call. A variable counts only when it is set and
// its value is valid Unicode (UTF-8).

#include <optional>
#include <string>

namespace qmx {

std::optional<std::string> read_env(const char* name);

}  // namespace qmx
