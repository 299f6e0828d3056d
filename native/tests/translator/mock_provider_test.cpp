/*
 * Checks MockProvider, which answers without any network. It first looks the whole text up in the
 * memory list, then applies each glossary pair in order as a plain, case-sensitive substring
 * replacement. It prefixes "[language] " when the result equals the input. A parameterised suite
 * covers the lookup and replacement rules, and a plain test checks the provider's name and that
 * nothing is kept between calls.
 */
#include "translator/mock_provider.h"

#include <gtest/gtest.h>

namespace qmx {
namespace {

// glossary and memory are raw list texts in the glossary line format; expected is the provider's
// whole answer.
struct MockCase {
  const char* name;
  std::string text;
  std::string glossary;
  std::string memory;
  std::string expected;
};

class MockTranslate : public testing::TestWithParam<MockCase> {};

TEST_P(MockTranslate, AppliesMemoryThenGlossary) {
  const MockCase& c = GetParam();
  TranslationRequest request;
  request.target_language = "French";
  request.glossary = c.glossary;
  request.memory = c.memory;
  MockProvider provider;
  const auto answer = provider.translate(c.text, request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, c.expected);
}

// Traces: 'aa' with 'a = aa' gives 'aaaa' because the search resumes after each inserted text. 'a'
// with 'a = b' then 'b = c' gives 'c' because each pair runs on the previous pair's output. 'hello
// =' has an empty target, so the lookup moves on to 'HELLO = Bonjour'.
INSTANTIATE_TEST_SUITE_P(
    Mock, MockTranslate,
    testing::Values(
        MockCase{"UnchangedTextIsMarked", "Welcome", "", "", "[French] Welcome"},
        // The mark keeps the incoming text untrimmed.
        MockCase{"MarkKeepsBlanks", " Welcome ", "", "", "[French]  Welcome "},
        MockCase{"MemoryHitIgnoresAsciiCaseAndBlanks", "  Quarterly Results ", "",
                 "quarterly results = r\xC3\xA9sultats trimestriels",
                 "r\xC3\xA9sultats trimestriels"},
        MockCase{"MemoryHitPassesThroughGlossary", "Quarterly Results", "trimestriels = TRIM",
                 "quarterly results = r\xC3\xA9sultats trimestriels", "r\xC3\xA9sultats TRIM"},
        MockCase{"EmptyMemoryTargetPassedOver", "Hello", "", "hello =\nHELLO = Bonjour", "Bonjour"},
        MockCase{"MemoryTargetEqualToTextIsMarked", "Hello", "", "hello = Hello", "[French] Hello"},
        MockCase{"PlainSubstringReplacement", "concatenate", "cat = dog", "", "condogenate"},
        MockCase{"ReplacementIsCaseSensitive", "Cat cat", "cat = dog", "", "Cat dog"},
        MockCase{"InsertedTextNotSearchedAgainByItsPair", "aa", "a = aa", "", "aaaa"},
        MockCase{"LaterPairsSeeEarlierReplacements", "a", "a = b\nb = c", "", "c"},
        MockCase{"PairsThatUndoEachOtherGiveTheMark", "A", "A = B\nB = A", "", "[French] A"},
        MockCase{"SelfPairsAndEmptySidesSkipped", "Acme Corp", "Acme\nacme = ACME\n= x\nCorp =", "",
                 "[French] Acme Corp"}),
    [](const testing::TestParamInfo<MockCase>& param) { return std::string(param.param.name); });

// One provider object answers both calls. With the memory cleared, the second call gets the mark,
// so no hit from the first call is reused. An empty text is marked too.
TEST(Mock, NameAndStatelessAnswers) {
  MockProvider provider;
  EXPECT_EQ(provider.name(), "mock");
  TranslationRequest request;
  request.target_language = "German";
  request.memory = "Hi = Hallo";
  EXPECT_EQ(provider.translate("hi", request).value(), "Hallo");
  request.memory.clear();
  // Nothing from the previous call is remembered.
  EXPECT_EQ(provider.translate("hi", request).value(), "[German] hi");
  EXPECT_EQ(provider.translate("", request).value(), "[German] ");
}

}  // namespace
}  // namespace qmx
