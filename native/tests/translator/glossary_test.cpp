/*
 * Checks the glossary line parser three ways: parse_pairs over whole texts, parse_terms for one
 * line read both as a glossary and as memory, and the lazy next_pair/next_term walk that moves a
 * position the caller holds. The operator== and PrintTo overloads let gtest compare Pair and
 * GlossaryTerm values and print them readably when they differ. They sit in namespace qmx so
 * argument-dependent lookup finds them. Each parameterised suite takes its test names from the
 * case's name field.
 */
#include "translator/glossary.h"

#include <gtest/gtest.h>

#include <ostream>

namespace qmx {

bool operator==(const Pair& a, const Pair& b) {
  return a.source == b.source && a.target == b.target;
}
// protected_term is part of equality, so a protected glossary term and the same line read as
// memory compare unequal.
bool operator==(const GlossaryTerm& a, const GlossaryTerm& b) {
  return a.source == b.source && a.target == b.target && a.protected_term == b.protected_term;
}
void PrintTo(const Pair& p, std::ostream* os) {
  *os << "(" << p.source << " | " << p.target << ")";
}
void PrintTo(const GlossaryTerm& t, std::ostream* os) {
  *os << "(" << t.source << " | " << t.target << (t.protected_term ? " | protected)" : ")");
}

namespace {

// One whole text and the pairs parse_pairs must return for it, in line order; name becomes the
// test name's suffix.
struct PairCase {
  const char* name;
  std::string text;
  std::vector<Pair> pairs;
};

class PairLines : public testing::TestWithParam<PairCase> {};

TEST_P(PairLines, ReadInLineOrder) { EXPECT_EQ(parse_pairs(GetParam().text), GetParam().pairs); }

// Together the cases set the line rules. '#' starts a comment only as the first non-blank
// character. The first '=' wins over '->' and is the only place a line splits. A line with no
// separator maps to itself. Empty sides are kept, and a trailing \r is trimmed with the other
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Glossary, PairLines,
    testing::Values(
        PairCase{"Empty", "", {}},
        PairCase{"OnlyBlankAndCommentLines", "\n   \n# a = b\n\t\n  # indented = comment\n", {}},
        PairCase{"CrLfAndMissingFinalLf",
                 "cat = dog\r\nsun->moon\r\nlast=line",
                 {{"cat", "dog"}, {"sun", "moon"}, {"last", "line"}}},
        PairCase{"EqualsBeatsArrow", "a->b=c", {{"a->b", "c"}}},
        PairCase{"OnlyFirstEqualsSplits", "x = y = z", {{"x", "y = z"}}},
        PairCase{"NoSeparatorIsBothSides", "  Acme  ", {{"Acme", "Acme"}}},
        PairCase{"EmptySidesKept", "=x\nx=\n=", {{"", "x"}, {"x", ""}, {"", ""}}},
        // NBSP and the ideographic space are trimmed like ASCII blanks; a zero width space is not.
        PairCase{"UnicodeWhiteSpaceTrimmed",
                 "\xC2\xA0 Haus \xE3\x80\x80= house\xE2\x80\x8B",
                 {{"Haus", "house\xE2\x80\x8B"}}},
        PairCase{"HashInsideLineIsText", "C# = C sharp", {{"C#", "C sharp"}}}),
    [](const testing::TestParamInfo<PairCase>& param) { return std::string(param.param.name); });

// One line and the term it gives as a glossary entry. The memory reading is derived from it by
// clearing protected_term.
struct TermCase {
  const char* name;
  std::string line;
  std::optional<GlossaryTerm> as_glossary;  // nullopt: the line gives no term
};

class TermLines : public testing::TestWithParam<TermCase> {};

TEST_P(TermLines, ProtectedOnlyInTheGlossary) {
  const TermCase& c = GetParam();
  // The same line is parsed under both lists so the two readings can be compared directly.
  const auto glossary = parse_terms(c.line, TermList::Glossary);
  const auto memory = parse_terms(c.line, TermList::Memory);
  if (!c.as_glossary) {
    EXPECT_TRUE(glossary.empty());
    EXPECT_TRUE(memory.empty());
    return;
  }
  // ASSERT rather than EXPECT, so index 0 is never read from an empty vector.
  ASSERT_EQ(glossary.size(), 1u);
  EXPECT_EQ(glossary[0], *c.as_glossary);
  // Read as memory the same line gives the same sides and is never protected.
  GlossaryTerm unprotected = *c.as_glossary;
  unprotected.protected_term = false;
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0], unprotected);
}

// In these cases a glossary term is protected when its target is empty, equal to the source
// ignoring ASCII case, or a marker such as PRESERVE or Never Translate. An empty source gives no
// term at all, unlike parse_pairs, which keeps it.
INSTANTIATE_TEST_SUITE_P(
    Glossary, TermLines,
    testing::Values(TermCase{"NoSeparator", "Acme", GlossaryTerm{"Acme", "Acme", true}},
                    TermCase{"EmptyTargetTakesSource", "x =", GlossaryTerm{"x", "x", true}},
                    TermCase{"EmptySourceSkipped", "= y", std::nullopt},
                    TermCase{"ArrowTranslation", "x -> Y", GlossaryTerm{"x", "Y", false}},
                    TermCase{"SameIgnoringAsciiCase", "X = x", GlossaryTerm{"X", "x", true}},
                    TermCase{"PreserveMarkerKeptAsWritten", "x = PRESERVE",
                             GlossaryTerm{"x", "PRESERVE", true}},
                    TermCase{"NeverTranslateMarker", "Brand = Never Translate",
                             GlossaryTerm{"Brand", "Never Translate", true}},
                    // Only ASCII letters fold: É and é differ.
                    TermCase{"NonAsciiCaseDiffers", "\xC3\x89t\xC3\xA9 = \xC3\xA9t\xC3\xA9",
                             GlossaryTerm{"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false}},
                    TermCase{"CommentAfterBlanks", "   # x = y", std::nullopt}),
    [](const testing::TestParamInfo<TermCase>& param) { return std::string(param.param.name); });

// The walk reads 'a = b', then '=c', then 'd -> ', one per call. pos carries the read position
// between calls, and once the text is spent every further call keeps returning nothing.
TEST(Glossary, LazyWalkYieldsEachEntryOnce) {
  const std::string text = "# header\na = b\n\n=c\nd -> \n";
  size_t pos = 0;
  const auto first = next_pair(text, pos);
  const auto second = next_pair(text, pos);
  const auto third = next_pair(text, pos);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, (Pair{"a", "b"}));
  EXPECT_EQ(*second, (Pair{"", "c"}));
  EXPECT_EQ(*third, (Pair{"d", ""}));
  EXPECT_FALSE(next_pair(text, pos));
  EXPECT_FALSE(next_pair(text, pos));

  // The term walk passes over the line with an empty source.
  pos = 0;
  // Read as a glossary, 'd -> ' has an empty target, so it takes its source and is protected,
  // while 'a = b' is not.
  const auto term = next_term(text, pos, TermList::Glossary);
  ASSERT_TRUE(term);
  EXPECT_EQ(*term, (GlossaryTerm{"a", "b", false}));
  const auto next = next_term(text, pos, TermList::Glossary);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (GlossaryTerm{"d", "d", true}));
  EXPECT_FALSE(next_term(text, pos, TermList::Glossary));
}

}  // namespace
}  // namespace qmx
