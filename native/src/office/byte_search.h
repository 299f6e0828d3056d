#pragma once

// Byte searches for the hot loops over part text. Office parts have a '<' every ten or so
// bytes, where a library call per hit costs more than the search itself; these look at sixteen
// bytes at a time (SSE2) or eight (elsewhere) inline.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// Calls `visit(position)` for every '<' in [p, end) that opens a prefixed name whose first
// letter is one of `firsts` (at most four letters): "<x:" followed by such a letter. Only these
// few tags reach `visit`; the test is made for sixteen positions at a time where SSE2 is there.
// Returns false when `visit` stopped it.
template <class Visit>
inline bool for_each_prefixed_tag(const char* p, const char* end, const char* firsts,
                                  Visit&& visit) {
  const size_t count = std::strlen(firsts);
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8('<');
  const __m128i colon = _mm_set1_epi8(':');
  __m128i letters[4];
  for (size_t i = 0; i < 4; ++i) letters[i] = _mm_set1_epi8(firsts[i < count ? i : 0]);
  while (end - p >= 19) {
    const auto load = [&](int offset) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    };
    const __m128i third = load(3);
    __m128i letter = _mm_cmpeq_epi8(third, letters[0]);
    for (size_t i = 1; i < count && i < 4; ++i) {
      letter = _mm_or_si128(letter, _mm_cmpeq_epi8(third, letters[i]));
    }
    const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(0), open), letter),
                                      _mm_cmpeq_epi8(load(2), colon));
    for (auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      if (!visit(p + std::countr_zero(mask))) return false;
    }
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p != '<' || end - p < 4 || p[2] != ':' ||
        std::string_view(firsts, count).find(p[3]) == std::string_view::npos) {
      continue;
    }
    if (!visit(p)) return false;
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
