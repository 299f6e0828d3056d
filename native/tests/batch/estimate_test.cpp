/*
 * Tests the batch estimate. Worked cases build a small Word document in a sandbox, optionally run
 * and approve a batch on it, rewrite some paragraphs, and check that inspect_batch gives the
 * expected totals. Smaller tests pin the token formula, model prices, language factors and count
 * clamping. The inspect_batch tests recompute each part with inspect_document, plan_documents and
 * assess_document_quality and compare, in order. They also cover empty lists, read failures, the
 * size limit and the adaptive layout preset.
 */
#include "batch/estimate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "approvals/approval.h"
#include "batch/batch_test_support.h"
#include "batch/commands.h"
#include "incremental/plan.h"

namespace qmx {
namespace {

using test::BatchSandbox;
using test::error_of;
using test::mock_options;
using test::three_documents;

// ---------------------------------------------------------------------------------------------
// The worked examples through inspect_batch: a Word document of three paragraphs with 10,000
// characters in all, never approved or approved and then left alone or partly rewritten. A run
// translates every job whole, so the characters and tokens do not depend on the approval; the
// block counts still tell what changed since it.

struct WorkedCase {
  std::string name;
  bool approved;
  // Each rewritten paragraph becomes a changed block in the plan, and the untouched ones become
  // reusable blocks.
  size_t rewritten_paragraphs;  // after the approval, of the three
  // A count, not a name: 2 takes German and French.
  size_t languages;             // the first of German, French and Spanish
  std::string model;
  // Expected tokens for all languages; with 10,000 characters each language adds 2,500.
  uint64_t tokens;
  double cost;
  uint64_t reusable_blocks;
  uint64_t changed_blocks;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const WorkedCase& c, std::ostream* os) { *os << c.name; }

// Three paragraphs of 5,000, 3,000 and 2,000 characters; the first `rewritten` of them in other
// letters of the same length.
std::string ten_thousand_characters(size_t rewritten) {
  const std::pair<size_t, char> paragraphs[] = {{5000, 'a'}, {3000, 'b'}, {2000, 'c'}};
  std::string xml;
  for (size_t i = 0; i < 3; ++i) {
    const auto [length, letter] = paragraphs[i];
    // Shifting the letter by ten keeps each paragraph's length, so the character total stays
    // 10,000 while its text no longer matches the approved one.
    const char shown = i < rewritten ? static_cast<char>(letter + 10) : letter;
    xml += "<w:p><w:r><w:t>" + std::string(length, shown) + "</w:t></w:r></w:p>";
  }
  return test::docx_body(xml);
}

class EstimateWorkedExample : public testing::TestWithParam<WorkedCase> {};

TEST_P(EstimateWorkedExample, CountsEveryDocumentWhole) {
  const WorkedCase& c = GetParam();
  BatchSandbox box;
  const std::string doc = box.out.file("memo.docx");
  // The document is first written with no paragraph rewritten, so any approval is of this text.
  test::make_package(doc, test::minimal_docx(ten_thousand_characters(0)));
  if (c.approved) {
    ASSERT_TRUE(start_batch_worker(box.context,
                                   mock_options({doc}, {"German"}, box.out.path().string()),
                                   BatchRuntime().cancel_requested));
    ASSERT_TRUE(approve_latest_batch(box.context, "QA"));
    // Rewritten only after the approval, so the plan compares the new text against the approved
    // translation.
    test::make_package(doc, test::minimal_docx(ten_thousand_characters(c.rewritten_paragraphs)));
  }

  const std::vector<std::string> languages = {"German", "French", "Spanish"};
  BatchOptions options = mock_options(
      {doc}, {languages.begin(), languages.begin() + static_cast<std::ptrdiff_t>(c.languages)},
      "/unused");
  // The model only changes the price: in the cases, 5,000 tokens cost 0.175 with gpt-5.5 and
  // 0.0875 with gpt-5.4.
  options.model = c.model;
  auto estimate = inspect_batch(box.context, options);
  ASSERT_TRUE(estimate) << error_of(estimate);
  ASSERT_EQ(estimate->files.size(), 1u);
  EXPECT_EQ(estimate->files[0].estimated_characters, 10000u);
  EXPECT_EQ(estimate->estimated_tokens, c.tokens);
  EXPECT_EQ(estimate->estimated_cost_usd, c.cost);
  EXPECT_EQ(estimate->reusable_blocks, c.reusable_blocks);
  EXPECT_EQ(estimate->changed_blocks, c.changed_blocks);
  // A previous hash is expected exactly when an approved batch exists to compare against.
  EXPECT_EQ(estimate->incremental[0].previous_document_hash.has_value(), c.approved);
  EXPECT_EQ(estimate->quality.size(), c.languages);
}

const WorkedCase kWorkedCases[] = {
    {"NeverApprovedThreeLanguages", false, 0, 3, "gpt-5.4-mini", 7500, 0.0394, 0, 3},
    {"ApprovedUnchanged", true, 0, 2, "gpt-5.5", 5000, 0.175, 3, 0},
    {"ApprovedOneOfThreeChanged", true, 1, 2, "gpt-5.4", 5000, 0.0875, 2, 1},
    {"ApprovedTwoOfThreeChanged", true, 2, 1, "gpt-5.4-mini", 2500, 0.0131, 1, 2},
    {"NoLanguages", false, 0, 0, "gpt-5.5", 0, 0.0, 0, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, EstimateWorkedExample, testing::ValuesIn(kWorkedCases),
                         [](const testing::TestParamInfo<WorkedCase>& param) {
                           // gtest needs these names to be letters, digits and underscores, which
                           // the case names are.
                           return param.param.name;
                         });

TEST(EstimatedTokensFor, AQuarterTokenPerCharacterInEachLanguageRoundedUp) {
  // tokens = ceil(languages × characters / 4); for example, 1 × 1001 / 4 = 250.25, which rounds up
  // to 251.
  EXPECT_EQ(estimated_tokens_for(3, 10000), 7500u);
  EXPECT_EQ(estimated_tokens_for(1, 1001), 251u);
  EXPECT_EQ(estimated_tokens_for(0, 10000), 0u);
}

struct CostCase {
  std::string name;
  std::string model;
  uint64_t tokens;
  double cost;
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class CostForTokens : public testing::TestWithParam<CostCase> {};

TEST_P(CostForTokens, RoundsToFourDecimals) {
  // Exact equality with doubles holds only because cost_for_tokens rounds to four decimals before
  // returning.
  EXPECT_EQ(cost_for_tokens(GetParam().model, GetParam().tokens), GetParam().cost);
}

// The expected costs imply 35 per million tokens for gpt-5.5, 17.5 for gpt-5.4 and 5.25 otherwise;
// for example, 1,234,567 × 17.5 / 1e6 = 21.6049225, which becomes 21.6049.
const CostCase kCostCases[] = {
    // 10.5 ten-thousandths round away from zero.
    {"HalfRoundsUp", "gpt-5.5", 30, 0.0011},
    {"Gpt54", "gpt-5.4", 60, 0.0011},
    {"Gpt54Large", "gpt-5.4", 1234567, 21.6049},
    {"MiniIsTheDefaultPrice", "gpt-5.4-mini", 1000000, 5.25},
    {"CaseMatters", "GPT-5.5", 1000000, 5.25},
    {"Nothing", "gpt-5.5", 0, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, CostForTokens, testing::ValuesIn(kCostCases),
                         [](const testing::TestParamInfo<CostCase>& param) {
                           return param.param.name;
                         });

TEST(LanguageExpansionFactor, HasFourEntriesAndADefault) {
  // Spanish, German, French and Arabic have factors of their own; every other name, including
  // lower-case "german" and the empty string, gets 1.12.
  const std::vector<std::pair<std::string, double>> cases = {
      {"Spanish", 1.18}, {"German", 1.28},   {"French", 1.22},
      {"Arabic", 1.15},  {"Japanese", 1.12}, {"Chinese (Simplified)", 1.12},
      {"german", 1.12},  {"", 1.12}};
  for (const auto& [language, factor] : cases) {
    EXPECT_EQ(language_expansion_factor(language), factor) << language;
  }
}

TEST(SaturatingCount, LimitsToTheRange) {
  // Negatives become 0, fractions are cut off (12.9 gives 12), and values above the 64-bit range
  // become UINT64_MAX.
  EXPECT_EQ(saturating_count(-1.0), 0u);
  EXPECT_EQ(saturating_count(12.9), 12u);
  EXPECT_EQ(saturating_count(1e30), UINT64_MAX);
}

// ---------------------------------------------------------------------------------------------
// inspect_batch over real documents.

TEST(InspectBatch, ProfilesPlansAndQualityInOrder) {
  BatchSandbox box;
  const auto& docs = three_documents();
  // The first document twice: two profiles, two plans, block counts summed twice.
  const std::vector<std::string> files = {docs[0], docs[2], docs[0]};
  const BatchOptions options = mock_options(files, {"German", "Spanish"}, "/unused");
  auto estimate = inspect_batch(box.context, options);
  ASSERT_TRUE(estimate) << estimate.error();

  // Plans are recomputed on their own so the estimate's plans can be compared with them.
  const auto plans = plan_documents(box.context, files).value();
  uint64_t characters = 0;
  uint64_t changed = 0;
  ASSERT_EQ(estimate->files.size(), 3u);
  ASSERT_EQ(estimate->quality.size(), 6u);
  for (size_t d = 0; d < files.size(); ++d) {
    const DocumentProfile profile = inspect_document(files[d]).value();
    EXPECT_EQ(estimate->files[d], profile);
    characters += profile.estimated_characters;
    changed += plans[d].changed_blocks;
    EXPECT_EQ(to_compact_json(incremental_plan_to_json(estimate->incremental[d])),
              to_compact_json(incremental_plan_to_json(plans[d])));
    for (size_t l = 0; l < 2; ++l) {
      const DocumentQuality expected =
          assess_document_quality(files[d], options.languages[l], options.glossary, options.memory,
                                  LayoutMode::Fixed, &plans[d])
              .value();
      // Quality is stored document by document, with languages inside, so docs[2] into German sits
      // at index 2 × 1 + 0 = 2.
      EXPECT_EQ(estimate->quality[d * 2 + l], expected);
      EXPECT_EQ(estimate->health_scores[d * 2 + l], expected.health);
    }
  }
  // The token estimate takes the summed characters of all three files, the repeated one included,
  // for both languages.
  EXPECT_EQ(estimate->estimated_tokens, estimated_tokens_for(2, characters));
  EXPECT_GT(estimate->estimated_tokens, 0u);
  EXPECT_EQ(estimate->estimated_cost_usd,
            cost_for_tokens("gpt-5.4-mini", estimate->estimated_tokens));
  // A fresh sandbox has no approval, so nothing counts as reusable.
  EXPECT_EQ(estimate->reusable_blocks, 0u);
  EXPECT_EQ(estimate->changed_blocks, changed);

  const Json json = batch_estimate_to_json(*estimate);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The JSON key order is fixed, not sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "estimated_tokens", "estimated_cost_usd",
                                            "incremental", "reusable_blocks", "changed_blocks",
                                            "quality", "health_scores"}));
}

TEST(InspectBatch, ApprovedUnchangedDocumentCountsWholeAndIsAssessed) {
  BatchSandbox box;
  const std::string doc = three_documents()[1];
  ASSERT_TRUE(start_batch_worker(box.context,
                                 mock_options({doc}, {"German"}, box.out.path().string()),
                                 BatchRuntime().cancel_requested));
  ASSERT_TRUE(approve_latest_batch(box.context, "QA"));

  auto estimate = inspect_batch(box.context, mock_options({doc}, {"German", "French"}, "/x"));
  ASSERT_TRUE(estimate) << estimate.error();
  // Approval does not lower the token count: the whole document is still counted for each
  // language.
  EXPECT_EQ(estimate->estimated_tokens,
            estimated_tokens_for(2, inspect_document(doc).value().estimated_characters));
  EXPECT_GT(estimate->estimated_tokens, 0u);
  EXPECT_EQ(estimate->changed_blocks, 0u);
  EXPECT_GT(estimate->reusable_blocks, 0u);
  // Reusable blocks are taken from the plan's unchanged blocks.
  EXPECT_EQ(estimate->reusable_blocks, estimate->incremental[0].unchanged_blocks);
  EXPECT_EQ(estimate->quality.size(), 2u);
}

TEST(InspectBatch, EmptyListsAndFailures) {
  BatchSandbox box;
  const std::string doc = three_documents()[0];

  // An empty file list gives an empty estimate rather than an error.
  auto none = inspect_batch(box.context, mock_options({}, {"German"}, "/x"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->files.empty() && none->incremental.empty() && none->quality.empty() &&
              none->health_scores.empty());
  EXPECT_EQ(none->estimated_tokens, 0u);

  // Without languages the profile is still made, but there is no quality entry and no token.
  auto no_languages = inspect_batch(box.context, mock_options({doc}, {}, "/x"));
  ASSERT_TRUE(no_languages) << no_languages.error();
  EXPECT_EQ(no_languages->files.size(), 1u);
  EXPECT_TRUE(no_languages->quality.empty());
  EXPECT_EQ(no_languages->estimated_tokens, 0u);

  // An unreadable document ends the estimate even without languages.
  EXPECT_EQ(error_of(inspect_batch(box.context,
                                   mock_options({doc, box.out.file("gone.pptx")}, {}, "/x"))),
            "No such file or directory");

  // The size limit is met when the profile is made, after every document was planned.
  test::ScopedEnv limit("QMX_MAX_FILE_SIZE_MB", "0");
  // The message shows the size in MiB to one decimal; a limit of 0 is exceeded by any non-empty
  // document.
  const double megabytes = static_cast<double>(std::filesystem::file_size(doc)) / 1048576.0;
  EXPECT_EQ(error_of(inspect_batch(box.context, mock_options({doc}, {"German"}, "/x"))),
            fmt::format("{} is {:.1f} MB. The configured maximum is 0 MB.", doc, megabytes));
}

TEST(InspectBatch, AdaptivePresetSwitchesTheReductionOn) {
  BatchSandbox box;
  const std::string doc = test::corpus_document("docx/poi__IllustrativeCases.docx");
  const auto plan = plan_documents(box.context, {doc}).value();
  const DocumentQuality adaptive =
      assess_document_quality(doc, "German", "", "", LayoutMode::Adaptive, &plan[0]).value();
  const DocumentQuality plain =
      assess_document_quality(doc, "German", "", "", LayoutMode::Fixed, &plan[0]).value();
  // If both layout modes gave the same quality, the cases below could not tell which mode the
  // estimate used.
  ASSERT_NE(adaptive, plain) << "the document must show the reduction";

  struct PresetCase {
    std::string preset;
    bool adaptive_layout;
    const DocumentQuality* expected;
  };
  // Only the exact preset name turns adaptive layout on by itself; another preset needs the
  // adaptive_layout flag.
  const PresetCase cases[] = {{"Adaptive Layout Translation", false, &adaptive},
                              {"adaptive layout translation", false, &plain},
                              {"Corporate", true, &adaptive},
                              {"Corporate", false, &plain}};
  for (const PresetCase& c : cases) {
    BatchOptions options = mock_options({doc}, {"German"}, "/x");
    // Cleared to match the expected assessments, which were made with an empty glossary.
    options.glossary.clear();
    options.preset = c.preset;
    options.adaptive_layout = c.adaptive_layout;
    auto estimate = inspect_batch(box.context, options);
    ASSERT_TRUE(estimate) << estimate.error();
    EXPECT_EQ(estimate->quality[0], *c.expected) << c.preset << " " << c.adaptive_layout;
  }
}

}  // namespace
}  // namespace qmx
