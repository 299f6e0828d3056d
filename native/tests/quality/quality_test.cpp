/*
 * Checks the quality assessment of translated documents: per-block layout risk from length, kind,
 * target language and layout mode, and the warnings and page scores built from it. It also covers
 * health scores, glossary and memory terminology checks, whole-document overflow, real packages
 * and the JSON forms of the records. Most tests are tables of cases, each fed through one public
 * function and compared field by field, so each number here is one the code must keep producing.
 * block builds the ContentBlocks for the layout and terminology tables, while the health table
 * feeds hand-built warnings and plans straight to health_score.
 */
#include "quality/quality.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "office/content_blocks.h"
#include "support/json.h"
#include "test_support/test_support.h"

namespace qmx {

// Readable failures: gtest finds these through argument-dependent lookup.
void PrintTo(const QaWarning& w, std::ostream* os) {
  *os << to_compact_json(qa_warning_to_json(w));
}
void PrintTo(const PageScore& p, std::ostream* os) {
  *os << to_compact_json(page_score_to_json(p));
}
void PrintTo(const HealthScore& h, std::ostream* os) {
  *os << to_compact_json(health_score_to_json(h));
}

namespace {

using test::error_of;

// The largest 64-bit length, for the cases that check that sums and products saturate instead of
// wrapping.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Builds a minimal ContentBlock. The label "Block of <kind>" is the location that expected
// warnings and page scores use, and excerpt is the text the terminology checks search.
ContentBlock block(std::string kind, uint64_t text_length, std::string excerpt = "") {
  ContentBlock result;
  result.id = "part#" + std::to_string(text_length);
  result.label = "Block of " + kind;
  result.kind = std::move(kind);
  result.text_fingerprint = "0000000000000000";
  result.text_length = text_length;
  result.text_excerpt = std::move(excerpt);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Layout risk of one block: estimate, risk, severity and messages, and the warnings they make.

struct LayoutCase {
  std::string name;
  std::string kind;
  uint64_t text_length;
  std::string language;
  bool adaptive;
  // The expected translated characters, score and severity band, with messages in the order they
  // are produced.
  uint64_t estimate;
  int risk;
  std::string severity;
  std::vector<std::string> messages;
};

// In these cases it appears whenever estimate / length is above 1.28, as for German at 924 / 700 =
// 1.32.
const char* const kExpansion = "Language expansion is high enough to threaten the current layout.";

// The table pins containers of about 760 characters for paragraphs, 2200 for speaker notes and 520
// for package chunks. An estimate above the container gives the overflow message, and one equal to
// it only the close-to-limit message. Language factors match exact names only, so "german" or a
// regional variant takes the default that turns 100 into 114. Adaptive mode lowers the estimate,
// estimates saturate at the 64-bit maximum, and the score stops at 100. Here scores up to 35 are
// safe, 66 to 79 warning, and 82 upward critical.
const LayoutCase kLayoutCases[] = {
    {"GermanParagraph700",
     "paragraph",
     700,
     "German",
     false,
     924,
     98,
     "critical",
     {"paragraph text may overflow: estimated 924 translated characters for an approximate 760 "
      "character container.",
      kExpansion}},
    // 86.496 rounds down, and 851 / 700 is not above 1.28.
    {"GermanParagraph700Adaptive",
     "paragraph",
     700,
     "German",
     true,
     851,
     86,
     "critical",
     {"paragraph text may overflow: estimated 851 translated characters for an approximate 760 "
      "character container."}},
    {"GermanSmartArt80",
     "smart_art",
     80,
     "German",
     false,
     106,
     79,
     "warning",
     {kExpansion, "smart art may wrap onto extra lines and change the visual balance.",
      "SmartArt text may become crowded inside fixed shapes."}},
    {"SpanishTable200",
     "table",
     200,
     "Spanish",
     false,
     240,
     82,
     "critical",
     {"table is close to its layout limit and may clip after translation.",
      "Table cells may overflow or force unwanted wrapping."}},
    {"AdaptiveTable200",
     "table",
     200,
     "Spanish",
     true,
     212,
     68,
     "warning",
     {"Table cells may overflow or force unwanted wrapping."}},
    {"GermanChart60",
     "chart",
     60,
     "German",
     false,
     80,
     90,
     "critical",
     {"chart is close to its layout limit and may clip after translation.", kExpansion,
      "chart may wrap onto extra lines and change the visual balance.",
      "Chart labels or titles may overlap nearby chart elements."}},
    {"HebrewHeader100",
     "header",
     100,
     "Hebrew",
     false,
     116,
     68,
     "warning",
     {"header is close to its layout limit and may clip after translation."}},
    {"SpeakerNotesLabel",
     "speaker_notes",
     2000,
     "German",
     false,
     2640,
     97,
     "critical",
     {"speaker notes text may overflow: estimated 2640 translated characters for an approximate "
      "2200 character container.",
      kExpansion}},
    // Estimate 760 in a 760-character paragraph: ratio 1 is not an overflow.
    {"RatioExactlyOne",
     "paragraph",
     633,
     "Spanish",
     false,
     760,
     78,
     "warning",
     {"paragraph is close to its layout limit and may clip after translation."}},
    {"EmptySlideScoresItsBonus", "slide", 0, "French", false, 0, 6, "safe", {}},
    {"AtRiskWithoutMessage", "paragraph", 490, "French", false, 608, 66, "warning", {}},
    // A safe block keeps its messages here; they never become warnings.
    {"SafeSlideWithMessages",
     "slide",
     120,
     "German",
     false,
     159,
     35,
     "safe",
     {kExpansion, "slide may wrap onto extra lines and change the visual balance."}},
    {"AdaptiveSlide",
     "slide",
     200,
     "French",
     true,
     204,
     24,
     "safe",
     {"slide may wrap onto extra lines and change the visual balance."}},
    {"RawChunk",
     "package_chunk",
     65536,
     "Chinese (Simplified)",
     false,
     74712,
     100,
     "critical",
     {"package chunk text may overflow: estimated 74712 translated characters for an approximate "
      "520 character container."}},
    {"HugeLengthSaturates",
     "package_chunk",
     kMax64,
     "German",
     false,
     kMax64,
     100,
     "critical",
     {"package chunk text may overflow: estimated 18446744073709551615 translated characters for "
      "an approximate 520 character container."}},
    {"ExactChinese", "paragraph", 100, "Chinese", false, 76, 7, "safe", {}},
    {"ChineseVariantTakesDefault",
     "paragraph",
     100,
     "Chinese (Simplified)",
     false,
     114,
     17,
     "safe",
     {}},
    {"LowerCaseGermanTakesDefault", "paragraph", 100, "german", false, 114, 17, "safe", {}},
    // 1.14 x 50 is 56.99999999999999 in floating point.
    {"FloatingPointProductCeiling", "paragraph", 50, "English", false, 57, 12, "safe", {}},
    // 95 / 760 x 68 is exactly 8.5.
    {"HalfRoundsAwayFromZero", "paragraph", 124, "Japanese", false, 95, 9, "safe", {}},
};

class LayoutRiskTest : public testing::TestWithParam<LayoutCase> {};

// Calls block_layout_risk directly, so messages include those of safe blocks, which
// assess_content_blocks later drops.
TEST_P(LayoutRiskTest, PredictsEstimateRiskAndMessages) {
  const LayoutCase& c = GetParam();
  const BlockLayoutRisk risk = block_layout_risk(
      c.kind, c.text_length, c.language, c.adaptive ? LayoutMode::Adaptive : LayoutMode::Fixed);
  EXPECT_EQ(risk.estimate, c.estimate);
  EXPECT_EQ(risk.risk_score, c.risk);
  EXPECT_EQ(risk.severity, c.severity);
  EXPECT_EQ(risk.messages, c.messages);
}

// Runs the same case through assess_content_blocks. Each message of a non-safe block becomes one
// warning in the formatting area, carrying the block's kind, score, length and estimate. The page
// score counts those warnings, so a safe block keeps its score but has zero issues.
TEST_P(LayoutRiskTest, MakesOneWarningPerMessageUnlessSafe) {
  const LayoutCase& c = GetParam();
  const ContentBlock b = block(c.kind, c.text_length);
  // The glossary and memory are empty, so only layout warnings can arise; nullptr means no
  // incremental plan.
  const DocumentQuality quality =
      assess_content_blocks("in/deck.pptx", c.language, {b}, "", "",
                            c.adaptive ? LayoutMode::Adaptive : LayoutMode::Fixed, nullptr);

  std::vector<QaWarning> expected;
  if (c.severity != "safe") {
    for (const std::string& message : c.messages) {
      expected.push_back({"in/deck.pptx", c.language, b.label, c.severity, message, c.kind,
                          static_cast<uint8_t>(c.risk), c.text_length, c.estimate, "formatting"});
    }
  }
  EXPECT_EQ(quality.layout_warnings, expected);
  // issue_count equals the number of warnings the block produced.
  EXPECT_EQ(quality.page_scores,
            (std::vector<PageScore>{
                {b.label, c.kind, static_cast<uint8_t>(c.risk), c.severity, expected.size()}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutRiskTest, testing::ValuesIn(kLayoutCases),
                         [](const testing::TestParamInfo<LayoutCase>& param_info) {
                           // Names come from the table, so each must be unique and a valid test
                           // name.
                           return param_info.param.name;
                         });

// Warnings and page scores accumulate in block order; a block at risk without any message
// neither warns nor counts for the highest risk.
TEST(AssessContentBlocks, AccumulatesInBlockOrderAndScoresHealth) {
  // Paragraph 520 scores 69, a warning, but has no message, so it adds no warning and its page
  // counts 0 issues. Only the chart's 68 counts, giving an overflow score of 100 - 68 = 32.
  const std::vector<ContentBlock> blocks = {block("paragraph", 520), block("chart", 44),
                                            block("slide", 0)};
  const DocumentQuality quality =
      assess_content_blocks("a.docx", "French", blocks, "", "", LayoutMode::Fixed, nullptr);
  const std::vector<QaWarning> layout = {
      {"a.docx", "French", "Block of chart", "warning",
       "chart may wrap onto extra lines and change the visual balance.", "chart", 68, 44, 55,
       "formatting"}};
  EXPECT_EQ(quality.layout_warnings, layout);
  const std::vector<PageScore> pages = {
      {"Block of paragraph", "paragraph", 69, "warning", 0},
      {"Block of chart", "chart", 68, "warning", 1},
      {"Block of slide", "slide", 6, "safe", 0},
  };
  EXPECT_EQ(quality.page_scores, pages);
  EXPECT_TRUE(quality.terminology_warnings.empty());
  // Fields in order: file, language, formatting, overflow, consistency, protected terms, reuse,
  // overall, label. Reuse is 0 because no plan is given.
  EXPECT_EQ(quality.health,
            (HealthScore{"a.docx", "French", 66, 32, 100, 100, 0, 62, "Needs Review"}));
}

// ---------------------------------------------------------------------------------------------
// Health scores.

struct PlanCounts {
  // Mirrors the three block counts of IncrementalPlan that health_score reads.
  uint64_t changed;
  uint64_t unchanged;
  uint64_t needs_review;
};

struct HealthCase {
  std::string name;
  std::vector<std::pair<int, std::string>> layout;         // risk, severity
  std::vector<std::pair<std::string, std::string>> terms;  // severity, health area
  // nullopt means health_score receives no plan.
  std::optional<PlanCounts> plan;
  std::vector<int> scores;  // formatting, overflow, consistency, protected, reuse, overall
  std::string label;
};

// count critical layout warnings, all with the same risk.
std::vector<std::pair<int, std::string>> criticals(int count, int risk) {
  return std::vector<std::pair<int, std::string>>(count, {risk, "critical"});
}

// In every case, overflow is 100 minus the highest layout risk, or 100 with none. Formatting falls
// with the number and risk of warnings and reaches 0 by thirteen criticals, and thirteen
// consistency warnings drive consistency to 0. One critical protected-terms warning lowers
// consistency to 84 and protected terms to 82. Reuse is 0 without a plan, 100 for a plan with no
// blocks, and otherwise unchanged blocks over all blocks, so 2 of 3 gives 67. Here 90 and up is
// Excellent, 84 Good, 56 to 70 Needs Review, and 46 or lower High Risk.
const HealthCase kHealthCases[] = {
    {"NothingNoPlan", {}, {}, std::nullopt, {100, 100, 100, 100, 0, 90}, "Excellent"},
    {"NothingEmptyPlan", {}, {}, PlanCounts{0, 0, 0}, {100, 100, 100, 100, 100, 100}, "Excellent"},
    {"TwoCriticalsNoPlan",
     criticals(2, 98),
     {},
     std::nullopt,
     {35, 2, 100, 100, 0, 46},
     "High Risk"},
    {"TwoCriticalsEmptyPlan",
     criticals(2, 98),
     {},
     PlanCounts{0, 0, 0},
     {35, 2, 100, 100, 100, 56},
     "Needs Review"},
    {"OneWarningBlock",
     {{60, "warning"}},
     {},
     std::nullopt,
     {70, 40, 100, 100, 0, 66},
     "Needs Review"},
    {"ThirteenCriticals",
     criticals(13, 80),
     {},
     std::nullopt,
     {0, 20, 100, 100, 0, 40},
     "High Risk"},
    {"ManyCriticals", criticals(1000, 100), {}, std::nullopt, {0, 0, 100, 100, 0, 35}, "High Risk"},
    {"ThirteenConsistencyWarnings",
     {},
     std::vector<std::pair<std::string, std::string>>(13, {"warning", "consistency"}),
     std::nullopt,
     {100, 100, 0, 100, 0, 70},
     "Needs Review"},
    {"OneProtectedTerm",
     {},
     {{"critical", "protected_terms"}},
     std::nullopt,
     {100, 100, 84, 82, 0, 84},
     "Good"},
    {"ReuseTwoOfThree", {}, {}, PlanCounts{1, 2, 0}, {100, 100, 100, 100, 67, 96}, "Excellent"},
    // 1 / 8 x 100 is 12.5, which rounds up.
    {"ReuseOneOfEight", {}, {}, PlanCounts{4, 1, 3}, {100, 100, 100, 100, 13, 91}, "Excellent"},
};

class HealthTest : public testing::TestWithParam<HealthCase> {};

// Only risk, severity and health area are filled in. The file and language in the result come from
// health_score's arguments, not from these warnings, which leave them empty.
TEST_P(HealthTest, Scores) {
  const HealthCase& c = GetParam();
  std::vector<QaWarning> layout;
  for (const auto& [risk, severity] : c.layout) {
    QaWarning warning;
    warning.risk_score = static_cast<uint8_t>(risk);
    warning.severity = severity;
    warning.health_area = "formatting";
    layout.push_back(warning);
  }
  std::vector<QaWarning> terms;
  for (const auto& [severity, area] : c.terms) {
    QaWarning warning;
    warning.severity = severity;
    warning.health_area = area;
    terms.push_back(warning);
  }
  std::optional<IncrementalPlan> plan;
  if (c.plan) {
    plan.emplace();
    plan->changed_blocks = c.plan->changed;
    plan->unchanged_blocks = c.plan->unchanged;
    plan->needs_review_blocks = c.plan->needs_review;
  }
  // &*plan points into the optional, which lives until the end of the test.
  const HealthScore health = health_score("f", "l", layout, terms, plan ? &*plan : nullptr);
  const std::vector<int> scores = {
      health.formatting_preservation_score, health.overflow_risk_score,
      health.translation_consistency_score, health.protected_terms_score,
      health.incremental_reuse_score,       health.overall_score};
  EXPECT_EQ(scores, c.scores);
  EXPECT_EQ(health.label, c.label);
  EXPECT_EQ(health.file, "f");
  EXPECT_EQ(health.language, "l");
}

INSTANTIATE_TEST_SUITE_P(Cases, HealthTest, testing::ValuesIn(kHealthCases),
                         [](const testing::TestParamInfo<HealthCase>& param_info) {
                           return param_info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// Terminology.

struct TermCase {
  std::string name;
  std::string glossary;
  std::string memory;
  std::vector<std::string> excerpts;
  std::vector<std::string> messages;
};

// Glossary and memory entries are grouped by lowercased source, and a group with more than one
// distinct target warns. The message quotes the lowercased source and lists targets in byte order,
// merging exact duplicates but keeping case variants. Groups come in byte order of that source.
// Only glossary entries are protected: one whose output differs from its source, even only in
// case, warns once it is found in two or more blocks. Blocks are counted once each, matching
// case-insensitively with full Unicode lowercasing. Consistency warnings come before protected
// ones, and comments, blank lines and empty sources give no terms.
const TermCase kTermCases[] = {
    {"GlossaryAndMemoryDisagree",
     "Invoice=Rechnung",
     "invoice=Faktura",
     {},
     {"'invoice' has multiple approved translations configured: Faktura, Rechnung."}},
    {"SameTargetInAnotherCase", "Invoice=Rechnung", "INVOICE=Rechnung", {}, {}},
    {"TargetsInByteOrder",
     "brand = Acme Corp\nBrand = ACME corp\nbrand = Acme Corp",
     "",
     {},
     {"'brand' has multiple approved translations configured: ACME corp, Acme Corp."}},
    {"GroupsInByteOrderOfLowerCasedSource",
     "Zeta = z1\nzeta = z2\nALPHA = a1\nalpha = a2",
     "",
     {},
     {"'alpha' has multiple approved translations configured: a1, a2.",
      "'zeta' has multiple approved translations configured: z1, z2."}},
    {"ProtectedInOneBlock", "Brand = preserve", "", {"our Brand brand", "other text"}, {}},
    {"ProtectedInTwoBlocksHoweverOften",
     "Brand = preserve",
     "",
     {"Brand and brand", "BRAND", "nothing here"},
     {"Protected term 'Brand' is configured with a different output and appears in 2 content "
      "blocks."}},
    {"ProtectedInAnotherAsciiCase",
     "Brand = BRAND",
     "",
     {"Brand", "Brand"},
     {"Protected term 'Brand' is configured with a different output and appears in 2 content "
      "blocks."}},
    {"ProtectedWithItsOwnText", "Brand = Brand\nAcme", "", {"Brand Acme", "Brand Acme"}, {}},
    {"MemoryTermsAreNeverProtected", "", "Brand = preserve", {"Brand", "Brand"}, {}},
    // Full lower-casing: the final capital sigma becomes the final small sigma.
    {"UnicodeLowerCase",
     "ΟΔΟΣ = never translate",
     "",
     {"η οδος", "ΟΔΟΣ"},
     {"Protected term 'ΟΔΟΣ' is configured with a different output and appears in 2 content "
      "blocks."}},
    {"ConsistencyBeforeProtected",
     "Brand = preserve\nbrand = Marke",
     "",
     {"Brand", "brand"},
     {"'brand' has multiple approved translations configured: Marke, preserve.",
      "Protected term 'Brand' is configured with a different output and appears in 2 content "
      "blocks."}},
    {"SkippedLinesGiveNoTerms", "# Brand = x\n\n = y\n", "   # comment", {"Brand", "Brand"}, {}},
};

class TerminologyTest : public testing::TestWithParam<TermCase> {};

TEST_P(TerminologyTest, Warns) {
  const TermCase& c = GetParam();
  std::vector<ContentBlock> blocks;
  // Every excerpt becomes its own paragraph block, so the number of blocks a term appears in is
  // the number of excerpts that hold it.
  for (const std::string& excerpt : c.excerpts) blocks.push_back(block("paragraph", 5, excerpt));
  std::vector<std::string> messages;
  for (const QaWarning& warning : terminology_warnings("f", "l", blocks, c.glossary, c.memory)) {
    messages.push_back(warning.message);
  }
  EXPECT_EQ(messages, c.messages);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminologyTest, testing::ValuesIn(kTermCases),
                         [](const testing::TestParamInfo<TermCase>& param_info) {
                           return param_info.param.name;
                         });

// Pins every field of both kinds of terminology warning. 'ΟΔΟΣ' and 'Οδος' both lowercase to
// 'οδος', giving the targets Straße (twice, merged) and preserve. Straße sorts first because 'S'
// is below 'p' in byte order.
TEST(TerminologyWarnings, FillEveryField) {
  const std::vector<ContentBlock> blocks = {block("slide", 4, "ΟΔΟΣ"), block("slide", 4, "οδος")};
  const std::vector<QaWarning> warnings = terminology_warnings(
      "C:\\in\\deck.pptx", "French", blocks, "ΟΔΟΣ = preserve", "Οδος = Straße\nΟΔΟΣ = Straße");
  const std::vector<QaWarning> expected = {
      {"C:\\in\\deck.pptx", "French", "glossary and translation memory", "warning",
       "'οδος' has multiple approved translations configured: Straße, preserve.", "terminology", 72,
       4, 0, "consistency"},
      {"C:\\in\\deck.pptx", "French", "protected glossary terms", "critical",
       "Protected term 'ΟΔΟΣ' is configured with a different output and appears in 2 content "
       "blocks.",
       "protected_term", 88, 4, 8, "protected_terms"},
  };
  EXPECT_EQ(warnings, expected);
}

// ---------------------------------------------------------------------------------------------
// Document overflow after translation.

struct OverflowCase {
  std::string name;
  uint64_t source;
  uint64_t translated;
  bool warns;
};

// A warning comes when the translation is more than a third longer than the source. 10 to 13 stays
// under 13.33 and 10 to 14 goes over, while 3 to 4 is exactly a third and does not warn. Any
// growth from zero warns. HugeSourceDoesNotWrap guards against a source multiplied in 64 bits
// wrapping to a small number.
const OverflowCase kOverflowCases[] = {
    {"ThreeToFour", 3, 4, false},
    {"ThreeToFive", 3, 5, true},
    {"TenToThirteen", 10, 13, false},
    {"TenToFourteen", 10, 14, true},
    {"NothingToOne", 0, 1, true},
    {"NothingToNothing", 0, 0, false},
    {"Shrinks", 10, 2, false},
    {"HugeSourceDoesNotWrap", kMax64 - 1, kMax64, false},
    {"HugeGrowth", kMax64 / 2, kMax64, true},
};

class OverflowTest : public testing::TestWithParam<OverflowCase> {};

// Every warning here has the same fixed location, severity, element type, risk 68 and overflow
// area, and carries the two counts unchanged.
TEST_P(OverflowTest, WarnsBeyondAThird) {
  const OverflowCase& c = GetParam();
  const std::vector<QaWarning> warnings =
      overflow_warning("d.docx", "Arabic", c.source, c.translated);
  if (!c.warns) {
    EXPECT_TRUE(warnings.empty());
    return;
  }
  const std::vector<QaWarning> expected = {
      {"d.docx", "Arabic", "document text boxes", "warning",
       "Translated text may overflow in one or more text containers.", "text", 68, c.source,
       c.translated, "overflow"}};
  EXPECT_EQ(warnings, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverflowTest, testing::ValuesIn(kOverflowCases),
                         [](const testing::TestParamInfo<OverflowCase>& param_info) {
                           return param_info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// Whole documents.

std::string paragraph(const std::string& text) {
  return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// The four paragraphs become blocks labelled Page/content block 1 to 4. The 700 letters in German
// repeat the GermanParagraph700 case, and the tab-only paragraph has no text and scores 0. Brand
// appears in blocks 2 and 4, matched regardless of case, which raises the protected-term warning.
// The health combines TwoCriticalsNoPlan's layout scores with OneProtectedTerm's term scores, and
// reuse is 2 of 3 = 67.
TEST(AssessDocumentQuality, AssessesTheDocumentsBlocks) {
  test::TempDir dir;
  const std::string path = dir.file("Quarterly review.docx");
  test::make_package(path, test::minimal_docx(test::docx_body(
                               paragraph(std::string(700, 'a')) + paragraph("Our Brand wins") +
                               paragraph("<w:tab/>") + paragraph("brand new"))));
  IncrementalPlan plan;
  plan.changed_blocks = 1;
  plan.unchanged_blocks = 2;

  auto quality =
      assess_document_quality(path, "German", "Brand = preserve", "", LayoutMode::Fixed, &plan);
  ASSERT_TRUE(quality) << quality.error();
  EXPECT_EQ(quality->file, path);
  EXPECT_EQ(quality->language, "German");
  const std::vector<PageScore> pages = {
      {"Page/content block 1", "paragraph", 98, "critical", 2},
      {"Page/content block 2", "paragraph", 19, "safe", 0},
      {"Page/content block 3", "paragraph", 0, "safe", 0},
      {"Page/content block 4", "paragraph", 17, "safe", 0},
  };
  EXPECT_EQ(quality->page_scores, pages);
  const std::vector<QaWarning> layout = {
      {path, "German", "Page/content block 1", "critical",
       "paragraph text may overflow: estimated 924 translated characters for an approximate 760 "
       "character container.",
       "paragraph", 98, 700, 924, "formatting"},
      {path, "German", "Page/content block 1", "critical", kExpansion, "paragraph", 98, 700, 924,
       "formatting"},
  };
  EXPECT_EQ(quality->layout_warnings, layout);
  ASSERT_EQ(quality->terminology_warnings.size(), 1u);
  EXPECT_EQ(quality->terminology_warnings[0].message,
            "Protected term 'Brand' is configured with a different output and appears in 2 "
            "content blocks.");
  EXPECT_EQ(quality->health, (HealthScore{path, "German", 35, 2, 84, 82, 67, 46, "High Risk"}));
}

// A package with 70000 bytes of media and no text is judged by two raw package chunks. The first
// holds 65536 source characters, matching the RawChunk case, and English takes the default factor,
// so 65536 becomes 74712.
TEST(AssessDocumentQuality, PackageWithoutTextIsJudgedByItsRawChunks) {
  test::TempDir dir;
  const std::string path = dir.file("empty.docx");
  std::string media(70000, '\0');
  // Fills the entry with a fixed, repeatable byte pattern.
  for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 7919 % 251);
  test::make_package(path, {{"[Content_Types].xml", "<Types/>"}, {"word/media/a.bin", media, 0}});

  auto quality = assess_document_quality(path, "English", "", "", LayoutMode::Fixed, nullptr);
  ASSERT_TRUE(quality) << quality.error();
  ASSERT_EQ(quality->page_scores.size(), 2u);
  EXPECT_EQ(quality->page_scores[0],
            (PageScore{"DOCX package block 1", "package_chunk", 100, "critical", 1}));
  ASSERT_FALSE(quality->layout_warnings.empty());
  EXPECT_EQ(quality->layout_warnings[0].message,
            "package chunk text may overflow: estimated 74712 translated characters for an "
            "approximate 520 character container.");
  EXPECT_EQ(quality->layout_warnings[0].source_characters, 65536u);
}

// For a missing file and for one that is not a zip archive, assessment fails with exactly
// fingerprint_document's message, whatever it is. An unsupported extension is refused by name.
TEST(AssessDocumentQuality, PassesTheFingerprintingFailureOnUnchanged) {
  test::TempDir dir;
  const std::string text_file = dir.file("notes.txt");
  test::write_file(text_file, "plain text");
  const std::string not_zip = dir.file("broken.pptx");
  test::write_file(not_zip, "not a zip archive");

  auto unsupported =
      assess_document_quality(text_file, "German", "", "", LayoutMode::Fixed, nullptr);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(error_of(unsupported), "Unsupported file extension: txt");

  for (const std::string& path : {dir.file("missing.docx"), not_zip}) {
    auto quality = assess_document_quality(path, "German", "", "", LayoutMode::Fixed, nullptr);
    auto fingerprint = fingerprint_document(path);
    ASSERT_FALSE(quality) << path;
    ASSERT_FALSE(fingerprint) << path;
    EXPECT_EQ(error_of(quality), error_of(fingerprint));
    EXPECT_FALSE(error_of(quality).empty());
  }
}

// Real documents: every one that can be fingerprinted is assessed, one page score per block, and
// the issue counts add up to the layout warnings.
TEST(AssessDocumentQuality, CorpusDocuments) {
  std::vector<std::string> files = test::corpus_files("docx");
  for (const std::string& file : test::corpus_files("pptx")) files.push_back(file);
  ASSERT_FALSE(files.empty());
  // German with glossary "Acme" in adaptive mode. Assessment must succeed exactly when
  // fingerprinting does.
  for (const std::string& file : files) {
    auto fingerprint = fingerprint_document(file);
    auto quality =
        assess_document_quality(file, "German", "Acme", "", LayoutMode::Adaptive, nullptr);
    ASSERT_EQ(bool(quality), bool(fingerprint)) << file;
    if (!quality) continue;
    // One page score per fingerprinted block.
    ASSERT_EQ(quality->page_scores.size(), fingerprint->blocks.size()) << file;
    uint64_t issues = 0;
    for (const PageScore& page : quality->page_scores) {
      EXPECT_LE(page.risk_score, 100) << file;
      issues += page.issue_count;
    }
    // Each layout warning belongs to one page, so the page issue counts must sum to the number of
    // warnings.
    EXPECT_EQ(issues, quality->layout_warnings.size()) << file;
    EXPECT_LE(quality->health.overall_score, 100) << file;
  }
}

// ---------------------------------------------------------------------------------------------
// JSON forms.

const QaWarning kWarning = {"C:\\in\\deck \"Q3\".pptx",
                            "French",
                            "Slide 2",
                            "critical",
                            "slide text may overflow.",
                            "slide",
                            91,
                            900,
                            1116,
                            "formatting"};

// The same record in object form; the file name's backslashes and quotes exercise escaping.
const char* const kWarningJson =
    R"({"file":"C:\\in\\deck \"Q3\".pptx","language":"French","location":"Slide 2",)"
    R"("severity":"critical","message":"slide text may overflow.","element_type":"slide",)"
    R"("risk_score":91,"source_characters":900,"estimated_translated_characters":1116,)"
    R"("health_area":"formatting"})";

// Key order is part of the format. Each record is written with its keys in declaration order, and
// document_quality_to_json nests the warning, page score and health forms.
TEST(QualityJson, WritesEveryRecordInFieldOrder) {
  EXPECT_EQ(to_compact_json(qa_warning_to_json(kWarning)), kWarningJson);

  DocumentQuality quality;
  quality.file = "d.docx";
  quality.language = "German";
  quality.layout_warnings = {kWarning};
  quality.page_scores = {{"Slide 2", "slide", 91, "critical", 1}};
  quality.health = {"d.docx", "German", 55, 9, 100, 100, 0, 64, "Needs Review"};
  EXPECT_EQ(to_compact_json(document_quality_to_json(quality)),
            std::string(R"({"file":"d.docx","language":"German","layout_warnings":[)") +
                kWarningJson +
                R"(],"terminology_warnings":[],"page_scores":[{"location":"Slide 2",)"
                R"("element_type":"slide","risk_score":91,"severity":"critical",)"
                R"("issue_count":1}],"health":{"file":"d.docx","language":"German",)"
                R"("formatting_preservation_score":55,"overflow_risk_score":9,)"
                R"("translation_consistency_score":100,"protected_terms_score":100,)"
                R"("incremental_reuse_score":0,"overall_score":64,"label":"Needs Review"}})");
}

struct ReadCase {
  std::string name;
  std::string json;
  std::optional<std::string> error;  // none: reads as kWarning
};

// Returns kWarning's JSON with key removed when value is empty, otherwise set to value parsed as
// JSON. An empty JSON string therefore cannot be set through this helper.
std::string warning_with(const std::string& key, const std::string& value) {
  Json json = qa_warning_to_json(kWarning);
  if (value.empty()) {
    json.erase(key);
  } else {
    json[key] = Json::parse(value);
  }
  return to_compact_json(json);
}

// The positional form: the ten fields in declaration order, which qa_warning_from_json also
// accepts.
const char* const kArrayForm =
    R"(["C:\\in\\deck \"Q3\".pptx","French","Slide 2","critical","slide text may overflow.",)"
    R"("slide",91,900,1116,"formatting"])";

// Reading rules: unknown keys are ignored and every field is required. risk_score must be an
// integer from 0 to 255, counts must be non-negative integers, and floats such as 2.0 are refused.
// The array form must have exactly ten elements of the right types.
const ReadCase kReadCases[] = {
    {"ObjectForm", kWarningJson, std::nullopt},
    {"ArrayForm", kArrayForm, std::nullopt},
    {"UnknownKeyIgnored", warning_with("extra", R"({"nested":[1,2]})"), std::nullopt},
    {"MissingFile", warning_with("file", ""), "missing field `file`"},
    {"MissingHealthArea", warning_with("health_area", ""), "missing field `health_area`"},
    {"MissingCount", warning_with("estimated_translated_characters", ""),
     "missing field `estimated_translated_characters`"},
    {"RiskAbove255", warning_with("risk_score", "256"),
     "invalid value: integer `256`, expected u8"},
    {"NegativeRisk", warning_with("risk_score", "-1"), "invalid value: integer `-1`, expected u8"},
    {"FractionalRisk", warning_with("risk_score", "2.0"),
     "invalid type: floating point `2.0`, expected u8"},
    {"NegativeCount", warning_with("source_characters", "-1"),
     "invalid value: integer `-1`, expected u64"},
    {"NullText", warning_with("message", "null"), "invalid type: null, expected a string"},
    {"ShortArray", R"(["f","l","loc","warning","m","text",1,2,3])",
     "invalid length 9, expected struct QaWarning with 10 elements"},
    {"ArrayWithWrongType", R"(["f","l","loc","warning","m","text",1,"2",3,"overflow"])",
     "invalid type: string \"2\", expected u64"},
    {"NotARecord", R"("warning")", "invalid type: string \"warning\", expected struct QaWarning"},
};

class QaWarningReadTest : public testing::TestWithParam<ReadCase> {};

// parse_json must succeed for every case, so the errors checked come from qa_warning_from_json
// alone.
TEST_P(QaWarningReadTest, Reads) {
  const ReadCase& c = GetParam();
  auto json = parse_json(c.json);
  ASSERT_TRUE(json) << json.error();
  auto warning = qa_warning_from_json(*json);
  if (c.error) {
    ASSERT_FALSE(warning);
    EXPECT_EQ(error_of(warning), *c.error);
  } else {
    ASSERT_TRUE(warning) << warning.error();
    EXPECT_EQ(*warning, kWarning);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QaWarningReadTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& param_info) {
                           return param_info.param.name;
                         });

// 255, the top of the eight-bit range, is accepted and read back unchanged.
TEST(QualityJson, RiskScoreUpTo255ReadsBack) {
  auto json = parse_json(warning_with("risk_score", "255"));
  ASSERT_TRUE(json);
  auto warning = qa_warning_from_json(*json);
  ASSERT_TRUE(warning) << warning.error();
  EXPECT_EQ(warning->risk_score, 255);
}

// A record built in memory holds small numbers as signed integers; they are range-checked the
// same way, never cut down to eight bits.
TEST(QualityJson, SignedRiskScoreIsRangeChecked) {
  Json json = qa_warning_to_json(kWarning);
  // Stored as an int64 rather than parsed text, so the range check must cover signed integers.
  // Truncated to eight bits, 300 would read as 44.
  json["risk_score"] = int64_t{300};
  EXPECT_EQ(error_of(qa_warning_from_json(json)), "invalid value: integer `300`, expected u8");
  // 91 stored as a signed integer reads back identical to kWarning.
  json["risk_score"] = int64_t{91};
  auto warning = qa_warning_from_json(json);
  ASSERT_TRUE(warning) << warning.error();
  EXPECT_EQ(*warning, kWarning);
}

}  // namespace
}  // namespace qmx
