#pragma once

// Byte searches for the hot loops over part text. Office parts have a '<' every ten or so
// bytes, where a library call per hit costs more than the search itself; these look at sixteen
// bytes at a time (SSE2) or eight (elsewhere) inline.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qmx {

// One bit (the top bit of the byte) for every byte of `word` that equals `c`, exactly.
inline uint64_t byte_match_mask(uint64_t word, unsigned char c) {
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
  const uint64_t x = word ^ (0x0101010101010101u * c);
  // A byte of x is zero exactly when adding 0x7F to its low seven bits leaves its top bit clear
  // and its own top bit is clear too; no carry crosses into the next byte.
  return ~(((x & low7) + low7) | x | low7);
}

// Calls `visit(position)` for every `c` in [p, end), in order, until `visit` returns false.
// Returns false when it was stopped.
template <class Visit>
inline bool for_each_byte(const char* p, const char* end, unsigned char c, Visit&& visit) {
#if defined(__SSE2__)
  const __m128i pattern = _mm_set1_epi8(static_cast<char>(c));
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, pattern)));
    for (; mask != 0; mask &= mask - 1) {
      if (!visit(p + std::countr_zero(mask))) return false;
    }
    p += 16;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      for (uint64_t mask = byte_match_mask(word, c); mask != 0; mask &= mask - 1) {
        if (!visit(p + (std::countr_zero(mask) >> 3))) return false;
      }
      p += 8;
    }
  }
#endif
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) == c && !visit(p)) return false;
  }
  return true;
}

// The first `c` in [p, end), or `end`.
inline const char* find_byte(const char* p, const char* end, unsigned char c) {
  const char* found = end;
  for_each_byte(p, end, c, [&](const char* at) {
    found = at;
    return false;
  });
  return found;
}

}  // namespace qmx
