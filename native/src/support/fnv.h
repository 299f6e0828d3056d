#pragma once

// 64-bit FNV-1a, the fingerprint of texts and documents.

#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

uint64_t fnv1a64(std::string_view bytes);
// The hash as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view bytes);
std::string hex16(uint64_t value);

}  // namespace qmx
