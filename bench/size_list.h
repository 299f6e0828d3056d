#pragma once

// The sizes a benchmark measures, as given on its command line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qmx::bench {

// "20000,40000,80000" as its numbers, in order.
inline std::vector<size_t> parse_sizes(std::string_view text) {
  std::vector<size_t> sizes;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    sizes.push_back(std::stoul(std::string(text.substr(0, comma))));
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
  }
  return sizes;
}

}  // namespace qmx::bench
