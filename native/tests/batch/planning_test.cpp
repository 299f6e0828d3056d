/*
 * Tests that plan_batch turns batch options into a list of jobs and writes nothing while doing so.
 * It makes one job per document and language, with documents in the outer loop, and fills in each
 * job's output path, changed-block counts and approval status from the approval store.
 * approve_mock_batch runs a mock batch and approves it, so that a later plan has a baseline to
 * compare against. The parameterized suite then checks when an approved, unchanged job is marked
 * reusable, which depends on the provider and key. The last test edits one paragraph after
 * approval.
 */
#include "batch/planning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "approvals/approval.h"
#include "batch/batch_test_support.h"
#include "batch/commands.h"
#include "translator/translated_copy.h"

namespace qmx {

namespace {

using test::BatchSandbox;
using test::error_of;
using test::mock_options;
using test::three_documents;

// Builds a document body with one paragraph per text, each in a single run. The text is pasted in
// unescaped, so any markup characters in it would change the XML.
std::string paragraphs(const std::vector<std::string>& texts) {
  std::string xml;
  for (const std::string& text : texts) xml += "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  return test::docx_body(xml);
}

// With three documents and two languages, job i belongs to document i / 2 and to German when i is
// even. For example, job 3 is document 1 in French.
TEST(PlanBatch, SixJobsDocumentsOuterLanguagesInner) {
  BatchSandbox box;
  const std::string root = box.out.path().string();
  const auto before = std::chrono::system_clock::now();
  auto state = plan_batch(box.context, mock_options(three_documents(), {"German", "French"}, root));
  ASSERT_TRUE(state) << state.error();

  ASSERT_EQ(state->jobs.size(), 6u);
  const auto& docs = three_documents();
  for (size_t i = 0; i < 6; ++i) {
    const BatchJob& job = state->jobs[i];
    const std::string& doc = docs[i / 2];
    const std::string language = i % 2 == 0 ? "German" : "French";
    EXPECT_EQ(job.file, doc);
    EXPECT_EQ(job.language, language);
    EXPECT_EQ(job.status, "queued");
    EXPECT_EQ(job.output, output_path(root, doc, language));
    EXPECT_TRUE(job.warnings.empty());
    // Never approved: every block counts as changed.
    EXPECT_EQ(job.incremental_status, job.needs_review_blocks > 0 ? "needs_review" : "modified");
    EXPECT_GT(job.changed_blocks, 0u);
    EXPECT_EQ(job.unchanged_blocks, 0u);
    EXPECT_EQ(job.approval_status, "draft");
    EXPECT_EQ(job.health_label, "");
    EXPECT_EQ(job.risk_score, 0);
  }
  // The first document's German and French jobs count the same changed blocks, so the language
  // does not change that count here.
  EXPECT_EQ(state->jobs[0].changed_blocks, state->jobs[1].changed_blocks);

  // The id carries the Unix milliseconds of planning; created_at is read after it.
  ASSERT_TRUE(state->id.starts_with("batch-"));
  // Skips the six characters of "batch-" and parses the rest as milliseconds.
  const long long id_millis = std::stoll(state->id.substr(6));
  // The lower bound is the clock read before planning began, so the id cannot come from an earlier
  // time.
  EXPECT_GE(
      id_millis,
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_GE(
      std::chrono::duration_cast<std::chrono::milliseconds>(state->created_at.time_since_epoch())
          .count(),
      id_millis);
  // The stored options compare equal to a freshly built, identical set of options.
  EXPECT_EQ(state->options, mock_options(three_documents(), {"German", "French"}, root));
  // Planning writes nothing.
  EXPECT_FALSE(std::filesystem::exists(box.state_file()));
}

// Empty document or language lists give an empty plan, not an error.
TEST(PlanBatch, EmptyListsRepeatsAndUnreadableDocuments) {
  BatchSandbox box;
  const std::string root = box.out.path().string();
  const std::string doc = three_documents()[0];

  auto no_languages = plan_batch(box.context, mock_options({doc}, {}, root));
  ASSERT_TRUE(no_languages) << no_languages.error();
  EXPECT_TRUE(no_languages->jobs.empty());
  auto no_documents = plan_batch(box.context, mock_options({}, {"German"}, root));
  ASSERT_TRUE(no_documents) << no_documents.error();
  EXPECT_TRUE(no_documents->jobs.empty());

  // A repeated document or language gives repeated jobs, the same output path included.
  auto repeated = plan_batch(box.context, mock_options({doc, doc}, {"German", "German"}, root));
  ASSERT_TRUE(repeated) << repeated.error();
  ASSERT_EQ(repeated->jobs.size(), 4u);
  // The four jobs are (doc, German) repeated twice, so the first and last are equal field for
  // field.
  EXPECT_EQ(repeated->jobs[0], repeated->jobs[3]);

  // Even without languages every document must be readable.
  const std::string missing = box.out.file("missing.docx");
  // Planning reads every document even when no job needs it, and it reports the system's message
  // for a missing file.
  EXPECT_EQ(error_of(plan_batch(box.context, mock_options({doc, missing}, {}, root))),
            "No such file or directory");
}

// Approves every job of a mock batch over `files`, so their documents have a baseline.
void approve_mock_batch(BatchSandbox& box, const std::vector<std::string>& files) {
  // A fresh runtime's cancel flag is never set here, so the worker runs every job.
  auto flag = BatchRuntime().cancel_requested;
  auto report = start_batch_worker(
      box.context, mock_options(files, {"German", "French"}, box.out.path().string()), flag);
  ASSERT_TRUE(report) << report.error();
  auto approved = approve_latest_batch(box.context, "QA");
  ASSERT_TRUE(approved) << approved.error();
  // Each file was run in two languages, so 2 × files jobs get approved.
  ASSERT_EQ(approved->size(), 2 * files.size());
}

// Holds the provider and key handed to planning, the job status expected for both jobs, and the
// approval status expected for the first job.
struct ReuseCase {
  std::string name;
  std::string provider;
  std::string api_key;
  std::string status;
  std::string approval_status;
};

// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class PlanApprovedUnchanged : public testing::TestWithParam<ReuseCase> {};

// The document was approved in German and French and is then planned in German and Spanish. Both
// jobs report "unchanged" with zero changed blocks whatever the provider, and only status and
// approval vary by case.
TEST_P(PlanApprovedUnchanged, IsReusableOnlyWithARealProvider) {
  const ReuseCase& c = GetParam();
  BatchSandbox box;
  const std::string doc = three_documents()[0];
  approve_mock_batch(box, {doc});

  BatchOptions options = mock_options({doc}, {"German", "Spanish"}, box.out.path().string());
  options.provider = c.provider;
  options.api_key = c.api_key;
  auto state = plan_batch(box.context, options);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->jobs.size(), 2u);
  for (const BatchJob& job : state->jobs) {
    EXPECT_EQ(job.status, c.status);
    EXPECT_EQ(job.incremental_status, "unchanged");
    EXPECT_EQ(job.changed_blocks, 0u);
    EXPECT_GT(job.unchanged_blocks, 0u);
  }
  EXPECT_EQ(state->jobs[0].approval_status, c.approval_status);
  // Spanish was never approved: the store has no record for it.
  EXPECT_EQ(state->jobs[1].approval_status, "draft");
}

// In these four cases the mock provider, or "auto" with an empty key, keeps jobs queued and draft,
// while "openai" or "auto" with a key marks them unchanged and approved.
const ReuseCase kReuseCases[] = {
    {"OpenAiWithKey", "openai", "sk-live", "unchanged", "approved"},
    {"AutoWithKey", "auto", "sk-live", "unchanged", "approved"},
    {"Mock", "mock", "sk-live", "queued", "draft"},
    {"AutoWithoutAnyKey", "auto", "", "queued", "draft"},
};

// Names each instance after its case, so names must be unique, valid test identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, PlanApprovedUnchanged, testing::ValuesIn(kReuseCases),
                         [](const testing::TestParamInfo<ReuseCase>& param) {
                           return param.param.name;
                         });

// The first paragraph is reworded after approval, giving 1 changed and 1 unchanged block. The job
// is queued with a real provider and key, and its approval falls back to draft.
TEST(PlanBatch, ApprovedDocumentWithAChangedBlockIsQueued) {
  BatchSandbox box;
  const std::string doc = box.out.file("memo.docx");
  test::make_package(doc, test::minimal_docx(paragraphs({"Quarterly results", "Safety first"})));
  approve_mock_batch(box, {doc});
  // Writes the package again at the same path, overwriting the approved version.
  test::make_package(doc, test::minimal_docx(paragraphs({"Quarterly figures", "Safety first"})));

  BatchOptions options = mock_options({doc}, {"German"}, box.out.path().string());
  options.provider = "openai";
  options.api_key = "sk-live";
  auto state = plan_batch(box.context, options);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->jobs.size(), 1u);
  const BatchJob& job = state->jobs[0];
  EXPECT_EQ(job.status, "queued");
  EXPECT_EQ(job.changed_blocks, 1u);
  EXPECT_EQ(job.unchanged_blocks, 1u);
  EXPECT_EQ(job.incremental_status, job.needs_review_blocks > 0 ? "needs_review" : "modified");
  EXPECT_EQ(job.approval_status, "draft");
}

}  // namespace
}  // namespace qmx
