#pragma once

// The one boundary between a C library calling back into our code (GLib, GTK, WebKit, libcurl,
// a thread's start routine) and that code: nothing thrown may unwind through the library's
// frames, which would end the process. `at_c_boundary(body, on_throw)` runs `body` and answers
// its value; when it throws, it answers `on_throw()` instead (which must not throw itself).

#include <type_traits>

namespace qmx {

template <class Body, class OnThrow>
auto at_c_boundary(Body&& body, OnThrow&& on_throw) noexcept -> std::invoke_result_t<Body> {
  try {
    return body();
  } catch (...) {
    return on_throw();
  }
}

// For callbacks that answer nothing: what is thrown ends at the boundary.
template <class Body>
void at_c_boundary(Body&& body) noexcept {
  at_c_boundary(body, []() {});
}

}  // namespace qmx
