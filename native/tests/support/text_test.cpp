#include "support/text.h"

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/fnv.h"
#include "test_support/test_support.h"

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

TEST(Text, SplitDropsEmptyWords) {
  const auto words = split_white_space(" a\xC2\xA0 bb\n\nc ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "bb");
  EXPECT_EQ(words[2], "c");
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
  EXPECT_EQ(count_occurrences("<a:tbl><a:tblPr/><a:tblGrid>", "<a:tbl"), 3u);
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
}

TEST(Fnv, KnownVectors) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(Env, CountsOnlySetAndValidValues) {
  test::ScopedEnv unset("QMX_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(read_env("QMX_TEST_VARIABLE"), std::nullopt);
  {
    test::ScopedEnv empty("QMX_TEST_VARIABLE", "");
    EXPECT_EQ(read_env("QMX_TEST_VARIABLE"), "");
  }
  {
    test::ScopedEnv invalid("QMX_TEST_VARIABLE", "\xFF");
    EXPECT_EQ(read_env("QMX_TEST_VARIABLE"), std::nullopt);
  }
}

}  // namespace
}  // namespace qmx
