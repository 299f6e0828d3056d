#pragma once

// 64-bit FNV-1a, the fingerprint of texts and documents.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

inline constexpr uint64_t k_fnv_offset_basis = 0xcbf29ce484222325u;
inline constexpr uint64_t k_fnv_prime = 0x100000001b3u;

uint64_t fnv1a64(std::string_view bytes);
// fnv1a64 of every buffer, computed four at a time: one hash is a chain of dependent
// multiplications, so hashing several side by side is several times faster for many buffers.
std::vector<uint64_t> fnv1a64_each(const std::vector<std::string_view>& items);
// The hash as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view bytes);
std::string hex16(uint64_t value);

}  // namespace qmx
