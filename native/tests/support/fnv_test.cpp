/*
 * Checks the 64-bit FNV-1a helpers: the hex form against fixed known outputs, and the batch
 * function fnv1a64_each against fnv1a64 called on each buffer. The batch result must keep one hash
 * per input, in input order.
 */
#include "support/fnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmx {
namespace {

TEST(Fnv, KnownVectors) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(Fnv, BatchEqualsOneByOne) {
  // Fewer and more buffers than lanes, empty ones, equal and very different lengths.
  std::vector<std::string> texts;
  // Lengths come from (i * 211) % 1000 plus 7 unless i is a multiple of 4. So i = 0 is empty, and
  // i = 1 has 218 bytes. Every i with i % 6 == 3 (3, 9, 15, 21) is then cleared.
  for (size_t i = 0; i < 23; ++i) {
    std::string text;
    for (size_t k = 0; k < (i * 211) % 1000 + (i % 4 == 0 ? 0 : 7); ++k) {
      text += static_cast<char>('0' + (k * 13 + i) % 70);
    }
    if (i % 6 == 3) text.clear();
    texts.push_back(std::move(text));
  }
  // Each count takes a prefix of the 23 texts. Zero checks that an empty input gives an empty
  // result.
  for (const size_t count : {0u, 1u, 3u, 4u, 5u, 23u}) {
    const std::vector<std::string_view> items(texts.begin(), texts.begin() + count);
    const std::vector<uint64_t> hashes = fnv1a64_each(items);
    ASSERT_EQ(hashes.size(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(hashes[i], fnv1a64(items[i])) << count << " " << i;
  }
}

}  // namespace
}  // namespace qmx
