#pragma once

// Every fallible operation returns its value or an English message text.

#include <string>
#include <tl/expected.hpp>

namespace qmx {

template <class T>
using Result = tl::expected<T, std::string>;

using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace qmx
