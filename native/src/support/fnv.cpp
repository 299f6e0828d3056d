#include "support/fnv.h"

#include <fmt/format.h>

namespace qmx {

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(uint64_t value) { return fmt::format("{:016x}", value); }

std::string fnv1a64_hex(std::string_view bytes) { return hex16(fnv1a64(bytes)); }

}  // namespace qmx
