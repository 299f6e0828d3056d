#pragma once

// Every fallible operation returns its value or an English message text.

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace qmx {

template <class T>
using Result = tl::expected<T, std::string>;

using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

namespace detail {
template <class T>
T take_value(Result<T>&& result) {
  return std::move(result).value();
}
inline void take_value(Status&&) {}
}  // namespace detail

}  // namespace qmx

// Evaluates a Result; on failure returns its message from the enclosing function, else yields the
// value (nothing for a Status). Usage: `auto text = QMX_TRY(read_part_text(entry));`
#define QMX_TRY(expression)                                               \
  __extension__({                                                         \
    auto _qmx_result = (expression);                                      \
    if (!_qmx_result) return ::qmx::fail(std::move(_qmx_result.error())); \
    ::qmx::detail::take_value(std::move(_qmx_result));                    \
  })
