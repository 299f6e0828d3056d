#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qmx {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  // NBSP, ideographic space and NEL are white space; ZERO WIDTH SPACE is not.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80 Hi there\t\xC2\x85"), "Hi there");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8BHi"), "\xE2\x80\x8BHi");
  EXPECT_EQ(trim_white_space("   "), "");
  const auto parts = split_white_space_edges("  Hello world ");
  EXPECT_EQ(parts.leading, "  ");
  EXPECT_EQ(parts.core, "Hello world");
  EXPECT_EQ(parts.trailing, " ");
  const auto blank = split_white_space_edges("   ");
  EXPECT_EQ(blank.leading, "   ");
  EXPECT_EQ(blank.core, "");
  EXPECT_EQ(blank.trailing, "");
}

TEST(Text, CountsScalarValues) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("h\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), 4u);
}

TEST(Text, LenientDecodingReplacesEachInvalidSequence) {
  // A truncated three-byte sequence is one replacement; a lone continuation byte is another.
  EXPECT_EQ(decode_utf8_lenient("a\xE6\x97z\x80"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  // Encoded surrogates and overlong forms are invalid byte by byte.
  EXPECT_EQ(decode_utf8_lenient("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_lenient("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("caf\xC3"));
}

TEST(Text, LowerCaseIsFullMapping) {
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                 // dotted capital I grows
  EXPECT_EQ(to_lower("ABC"), "abc");
}

TEST(Text, AsciiCaseComparisonFoldsOnlyAscii) {
  EXPECT_TRUE(equals_ignore_ascii_case("PreServe", "preserve"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
}

TEST(Text, PropertiesAndCounts) {
  EXPECT_TRUE(is_alphabetic(U'\u00DF'));
  EXPECT_TRUE(is_alphabetic(U'\u65E5'));
  EXPECT_FALSE(is_alphabetic(U'4'));
  EXPECT_FALSE(is_alphabetic(U'\u2013'));
}

// A plain validator, one sequence at a time, to hold the fast paths against.
bool reference_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t length = 1;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0x80 && b <= 0xC1) return false;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    if (b >= 0xE0 && b <= 0xEF) length = 3;
    if (b >= 0xF0 && b <= 0xF4) length = 4;
    if (b > 0xF4) return false;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// The validator looks at sixteen and then eight ASCII bytes at a time: a non-ASCII byte at any
// offset of three sixteen-byte blocks must be seen, alone or as part of a sequence.
TEST(Text, Utf8ValidationSeesEveryOffset) {
  const std::string inserts[] = {"\x80",         "\xC3",         "\xFF",
                                 "\xC3\xA9",     "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                 "\xED\xA0\x80", "\xF0\x9F\x98"};
  for (const size_t length : {47u, 48u, 64u}) {
    for (size_t offset = 0; offset < 48 && offset < length; ++offset) {
      for (const std::string& insert : inserts) {
        std::string text(length, 'a');
        text.replace(offset, std::min(insert.size(), length - offset), insert);
        SCOPED_TRACE(testing::Message() << "length " << length << ", offset " << offset << ", byte "
                                        << int{static_cast<unsigned char>(insert[0])});
        EXPECT_EQ(is_valid_utf8(text), reference_valid_utf8(text));
        if (insert.size() == 1) {
          EXPECT_FALSE(is_valid_utf8(text));
          EXPECT_EQ(decode_utf8_lenient(text), std::string(offset, 'a') + "\xEF\xBF\xBD" +
                                                   std::string(length - offset - 1, 'a'));
        }
      }
    }
  }
}

TEST(Text, UpperCaseIsFullMappingInEveryLocale) {
  EXPECT_EQ(to_upper("\xC3\x9F"), "SS");  // sharp s grows
  EXPECT_EQ(to_upper("i"), "I");          // not the Turkish dotted capital
  EXPECT_EQ(to_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
}

TEST(Text, ReplaceAllIsOnePassLeftToRight) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  const Case cases[] = {
      {"", "a", "b", ""},
      {"abc", "x", "y", "abc"},
      {"aaa", "aa", "b", "ba"},              // non-overlapping, from the left
      {"&amp;lt;", "&amp;", "&", "&lt;"},    // the inserted text is not searched again
      {"cat cat", "cat", "dog", "dog dog"},  // every occurrence
      {"xabx", "ab", "", "xx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected);
  }
}

}  // namespace
}  // namespace qmx
