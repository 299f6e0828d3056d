/*
 * Checks the JSON written for incremental-plan records against exact expected text. Three shared
 * BlockDecision values cover three cases: an unchanged block, an added block with no previous
 * fingerprint, and a missing block with no current one. The parameterised suite wraps them in
 * whole plans, and a separate test serialises one decision alone. Both paths go through
 * to_compact_json, so the expected strings fix key order, escaping and the absence of white space.
 */
#include "incremental/records.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json.h"

namespace qmx {
namespace {

// One parameterised case: the gtest name suffix, the plan to serialise and the exact compact JSON
// it must produce.
struct PlanCase {
  std::string name;
  IncrementalPlan plan;
  std::string json;
};

const BlockDecision kUnchanged = {"ppt/slides/slide1.xml",
                                  "Slide 1",
                                  "slide",
                                  "unchanged",
                                  "Source block matches the last approved fingerprint.",
                                  "00ff00ff00ff00ff",
                                  "00ff00ff00ff00ff"};
// An absent previous fingerprint must come out as JSON null, not as an omitted key or an empty
// string.
const BlockDecision kAdded = {"word/document.xml#3",
                              "Page/content block 2",
                              "paragraph",
                              "needs_review",
                              "New source block was added and needs review.",
                              std::nullopt,
                              "1234567890abcdef"};
// The reverse of kAdded: here the current fingerprint is the absent one.
const BlockDecision kMissing = {"ppt/charts/chart1.xml",
                                "Chart 1",
                                "chart",
                                "needs_review",
                                "A previously approved block is missing from the source document.",
                                "fedcba0987654321",
                                std::nullopt};

// The counts are written as given, not derived from the decisions: the second case has three
// decisions but counts 2, 1 and 2, and LargeCounts pairs the largest u64 value with an empty list.
// The first case needs its backslashes and quotes escaped in the output.
const PlanCase kPlanCases[] = {
    {"NoBaselineNoBlocks",
     {"C:\\docs\\empty \"a\".pptx", "cbf29ce484222325", std::nullopt, 0, 0, 0, {}},
     R"({"file":"C:\\docs\\empty \"a\".pptx","document_hash":"cbf29ce484222325",)"
     R"("previous_document_hash":null,"changed_blocks":0,"unchanged_blocks":0,)"
     R"("needs_review_blocks":0,"decisions":[]})"},
    {"AbsentFingerprintsAreNull",
     {"deck.pptx", "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", 2, 1, 2, {kUnchanged, kAdded, kMissing}},
     R"({"file":"deck.pptx","document_hash":"aaaaaaaaaaaaaaaa",)"
     R"("previous_document_hash":"bbbbbbbbbbbbbbbb","changed_blocks":2,"unchanged_blocks":1,)"
     R"("needs_review_blocks":2,"decisions":[)"
     R"({"block_id":"ppt/slides/slide1.xml","label":"Slide 1","kind":"slide",)"
     R"("status":"unchanged","reason":"Source block matches the last approved fingerprint.",)"
     R"("previous_fingerprint":"00ff00ff00ff00ff","current_fingerprint":"00ff00ff00ff00ff"},)"
     R"({"block_id":"word/document.xml#3","label":"Page/content block 2","kind":"paragraph",)"
     R"("status":"needs_review","reason":"New source block was added and needs review.",)"
     R"("previous_fingerprint":null,"current_fingerprint":"1234567890abcdef"},)"
     R"({"block_id":"ppt/charts/chart1.xml","label":"Chart 1","kind":"chart",)"
     R"("status":"needs_review",)"
     R"("reason":"A previously approved block is missing from the source document.",)"
     R"("previous_fingerprint":"fedcba0987654321","current_fingerprint":null}]})"},
    {"LargeCounts",
     {"d.docx", "h", std::nullopt, 18446744073709551615u, 0, 18446744073709551615u, {}},
     R"({"file":"d.docx","document_hash":"h","previous_document_hash":null,)"
     R"("changed_blocks":18446744073709551615,"unchanged_blocks":0,)"
     R"("needs_review_blocks":18446744073709551615,"decisions":[]})"},
};

// Holds no state; it only binds PlanCase as the parameter type.
class IncrementalPlanJsonTest : public testing::TestWithParam<PlanCase> {};

TEST_P(IncrementalPlanJsonTest, WritesKeysInDeclarationOrder) {
  const PlanCase& c = GetParam();
  EXPECT_EQ(to_compact_json(incremental_plan_to_json(c.plan)), c.json);
}

// The name generator reports each instance by PlanCase::name instead of an index, so those names
// must stay unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, IncrementalPlanJsonTest, testing::ValuesIn(kPlanCases),
                         [](const testing::TestParamInfo<PlanCase>& param_info) {
                           return param_info.param.name;
                         });

TEST(BlockDecisionJson, WritesOneDecisionAlone) {
  // A lone decision serialises to the same object that appears inside a plan's decisions array,
  // null previous fingerprint included.
  EXPECT_EQ(to_compact_json(block_decision_to_json(kAdded)),
            R"({"block_id":"word/document.xml#3","label":"Page/content block 2",)"
            R"("kind":"paragraph","status":"needs_review",)"
            R"("reason":"New source block was added and needs review.",)"
            R"("previous_fingerprint":null,"current_fingerprint":"1234567890abcdef"})");
}

}  // namespace
}  // namespace qmx
