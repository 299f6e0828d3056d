/*
 * Tests run_batch, which takes a planned BatchState and works through its jobs in order, writing
 * each translated copy, saving the state file and emitting batch-progress events, and at the end
 * writes completion-report.json and completion-report.txt. The helper stored_statuses reads the
 * saved state back, so a test can see what was on disk at the moment of each emitted event, and
 * planned plans and saves a batch the way the start worker does. The tests pin down the order of
 * emits and saves for each job, where a cancel flag is honoured, and how failed, completed,
 * unchanged and left-running jobs are handled. They also check that a failing emit ends the run.
 * Separate tests cover the completion report's text and JSON forms, requeue_running_jobs and
 * build_translation_request.
 */
#include "batch/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "approvals/approval.h"
#include "batch/batch_test_support.h"
#include "batch/commands.h"
#include "batch/estimate.h"
#include "batch/planning.h"
#include "office/inspection.h"
#include "translator/translated_copy.h"

namespace qmx {

namespace {

using test::BatchSandbox;
using test::error_of;
using test::error_or_empty;
using test::kBetweenJobs;
using test::mock_options;
using test::read_file;
using test::three_documents;

// The job statuses stored in the state file, joined like the emitter's view, or "absent".
std::string stored_statuses(const BatchSandbox& box) {
  // "absent" tells a missing state file apart from a saved state that has no jobs, which yields
  // "".
  if (!std::filesystem::exists(box.state_file())) return "absent";
  auto state = box.stored_state();
  if (!state) return "unreadable: " + state.error();
  std::string line;
  for (const BatchJob& job : state->jobs) {
    if (!line.empty()) line += ',';
    line += job.status;
  }
  return line;
}

// Plans and saves a batch the way the start worker does, without running it.
BatchState planned(BatchSandbox& box, const BatchOptions& options) {
  BatchState state = plan_batch(box.context, options).value();
  // Saving first means the state file already exists when the run emits its first event.
  EXPECT_TRUE(save_batch_state(box.context, state));
  return state;
}

const std::string& small_doc() { return three_documents()[0]; }

// Two documents times two languages gives four jobs. Each goes queued, running, completed, so the
// run emits 1 + 2 × 4 = 9 progress events.
TEST(RunBatch, MockRunWritesOutputsSavesAndReportsEveryStep) {
  BatchSandbox box;
  const auto& docs = three_documents();
  const BatchOptions options =
      mock_options({docs[1], docs[2]}, {"German", "Japanese"}, box.out.path().string());
  BatchState state = planned(box, options);
  std::vector<std::string> stored_at_event;
  // Records the file's contents during each emit, so the two lists below show whether a save came
  // before or after that event.
  box.emitter->on_emit = [&](size_t) { stored_at_event.push_back(stored_statuses(box)); };

  auto report = run_batch(box.context, BatchRuntime().cancel_requested, state);
  ASSERT_TRUE(report) << report.error();

  // Each job: "running" is emitted before it is saved, the end is saved before it is emitted.
  EXPECT_EQ(box.emitter->progress_statuses(),
            (std::vector<std::string>{
                "queued,queued,queued,queued", "running,queued,queued,queued",
                "completed,queued,queued,queued", "completed,running,queued,queued",
                "completed,completed,queued,queued", "completed,completed,running,queued",
                "completed,completed,completed,queued", "completed,completed,completed,running",
                "completed,completed,completed,completed"}));
  // The file lags on each running event, for example event 1 emits "running" while the file still
  // says "queued"; on each end event it is already up to date.
  EXPECT_EQ(stored_at_event,
            (std::vector<std::string>{
                "queued,queued,queued,queued", "queued,queued,queued,queued",
                "completed,queued,queued,queued", "completed,queued,queued,queued",
                "completed,completed,queued,queued", "completed,completed,queued,queued",
                "completed,completed,completed,queued", "completed,completed,completed,queued",
                "completed,completed,completed,completed"}));
  // The final event's payload is the compact JSON of the jobs as they ended.
  EXPECT_EQ(box.emitter->events.back().payload, batch_jobs_compact_json(state.jobs));
  EXPECT_EQ(box.stored_state().value().jobs, state.jobs);

  std::vector<QaWarning> all_warnings;
  for (const BatchJob& job : state.jobs) {
    EXPECT_EQ(job.status, "completed");
    EXPECT_EQ(job.output, output_path(options.output_root, job.file, job.language));
    EXPECT_EQ(job.incremental_status, "regenerated");
    EXPECT_EQ(job.approval_status, "needs_review");
    // A real, readable package that is not the source's bytes.
    ASSERT_TRUE(inspect_document(job.output)) << job.output;
    EXPECT_NE(read_file(job.output), read_file(job.file));
    KeptCache kept;
    // Recomputes the quality from the written copy. The risk score is 100 minus the overall health
    // score, so a score of 85 gives a risk of 15.
    const DocumentQuality quality = assess_job_quality(box.context, options, job, kept).value();
    EXPECT_EQ(job.health_label, quality.health.label);
    EXPECT_EQ(job.risk_score, 100 - quality.health.overall_score);
    // The mock's warning, after an overflow warning if there is one, before the quality's.
    ASSERT_FALSE(job.warnings.empty());
    // The mock's warning sits at index 0 unless an overflow warning comes first and pushes it to
    // 1.
    const size_t mock_at = job.warnings[0].element_type == "provider" ? 0 : 1;
    const QaWarning& mock = job.warnings[mock_at];
    EXPECT_EQ(mock.location, "translation provider");
    EXPECT_EQ(mock.severity, "warning");
    EXPECT_EQ(mock.message,
              "Mock translation provider was used. Add an OpenAI API key in Settings or set "
              "OPENAI_API_KEY for real translations.");
    EXPECT_EQ(mock.risk_score, 70);
    EXPECT_EQ(mock.health_area, "translation");
    // So the list holds exactly: at most one earlier warning, the mock's, then the layout and
    // terminology warnings.
    EXPECT_EQ(job.warnings.size(),
              mock_at + 1 + quality.layout_warnings.size() + quality.terminology_warnings.size());
    all_warnings.insert(all_warnings.end(), job.warnings.begin(), job.warnings.end());
  }

  const BatchEstimate estimate = inspect_batch(box.context, options).value();
  EXPECT_EQ(report->id, state.id);
  EXPECT_EQ(report->files_generated, 4u);
  EXPECT_EQ(report->languages_completed, options.languages);
  EXPECT_EQ(report->estimated_tokens, estimate.estimated_tokens);
  EXPECT_EQ(report->estimated_cost_usd, estimate.estimated_cost_usd);
  EXPECT_EQ(report->warnings, all_warnings);
  EXPECT_TRUE(report->failed_items.empty());
  EXPECT_EQ(report->unchanged_items, 0u);
  EXPECT_EQ(report->regenerated_items, 4u);
  // Jobs 0 and 1 belong to docs[1] and jobs 2 and 3 to docs[2]. Doubling the first job of each
  // document counts both languages, which assumes both change the same blocks.
  EXPECT_EQ(report->incremental_changed_blocks,
            2 * (state.jobs[0].changed_blocks + state.jobs[2].changed_blocks));
  EXPECT_EQ(report->health_scores, estimate.health_scores);
  EXPECT_EQ(read_file(box.data.file("completion-report.json")),
            to_pretty_json(completion_report_to_json(*report)));
  EXPECT_EQ(read_file(box.data.file("completion-report.txt")), completion_report_text(*report));

  // The key reached the run in memory only.
  for (const auto& root : {box.data.home(), box.out.path()}) {
    for (const auto& file : test::files_under(root)) {
      EXPECT_EQ(read_file(file.string()).find(options.api_key), std::string::npos) << file;
    }
  }
}

// A Word package whose package relationship puts its body elsewhere than word/document.xml, as
// Word for the web saves it, is translated there and completes like any other.
TEST(RunBatch, BodyElsewhereIsTranslated) {
  BatchSandbox box;
  const std::string document = test::fixture_file("body-in-document2.docx");
  const BatchOptions options = mock_options({document}, {"German"}, box.out.path().string());
  BatchState state = planned(box, options);
  auto report = run_batch(box.context, BatchRuntime().cancel_requested, state);
  ASSERT_TRUE(report) << report.error();
  const BatchJob& job = state.jobs.at(0);
  ASSERT_EQ(job.status, "completed") << job.output;
  // The mock's mark lengthens the text, and nothing else is said of the document.
  std::vector<std::string> kinds;
  for (const QaWarning& warning : job.warnings) {
    kinds.push_back(warning.element_type);
    EXPECT_EQ(warning.source_characters, 11u) << warning.message;  // "Hello world"
  }
  // The lengthening shows up as a text warning, which comes before the provider's warning.
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "provider"}));
  auto copy = open_package(job.output);
  ASSERT_TRUE(copy) << copy.error();
  auto body = copy->read(2);
  ASSERT_TRUE(body) << body.error();
  // The mock prefixes each run's text with the target language in brackets.
  EXPECT_NE(body->find("<w:t>[German] Hello world</w:t>"), std::string::npos) << *body;
  EXPECT_TRUE(report->failed_items.empty());
}

TEST(CompletionReport, JsonAndTextForms) {
  CompletionReport report;
  report.id = "batch-1714555800120";
  // The extra microseconds appear in the JSON as a six-digit fraction before the "Z".
  report.completed_at = UtcTime(std::chrono::seconds(1714555800) + std::chrono::microseconds(5));
  report.files_generated = 3;
  report.languages_completed = {"German"};
  report.estimated_tokens = 1234;
  report.estimated_cost_usd = 0.0123;
  QaWarning warning;
  warning.file = "a.docx";
  warning.language = "German";
  warning.location = "translation provider";
  warning.severity = "warning";
  warning.message = "m";
  warning.element_type = "provider";
  warning.risk_score = 70;
  warning.health_area = "translation";
  report.warnings = {warning, warning};
  BatchJob failed;
  failed.file = "b.docx";
  failed.language = "German";
  failed.status = "failed";
  failed.output = "Could not open b.docx: No such file or directory";
  report.failed_items = {failed};
  report.regenerated_items = 3;
  report.incremental_reused_blocks = 7;
  report.incremental_changed_blocks = 2;
  HealthScore high;
  high.file = "a.docx";
  high.language = "German";
  high.overall_score = 80;
  high.label = "Good";
  HealthScore low = high;
  low.overall_score = 79;
  report.health_scores = {high, low};

  // The average of 80 and 79 is 79.5, printed as 79. Warnings counts both copies of the same
  // warning, and "Unchanged reused" keeps its default of 0.
  EXPECT_EQ(completion_report_text(report),
            "Quillmarch completion report\n"
            "Files generated: 3\n"
            "Unchanged reused: 0\n"
            "Regenerated: 3\n"
            "Reusable blocks: 7\n"
            "Changed blocks: 2\n"
            "Average health score: 79\n"
            "Estimated tokens: 1234\n"
            "Estimated cost: $0.0123\n"
            "Warnings: 2\n"
            "Failed items: 1\n");

  // Cuts both lists to one entry to keep the expected JSON short.
  report.warnings.resize(1);
  report.health_scores.resize(1);
  // Fields never set still appear with their defaults, for example source_characters 0, and for
  // the failed job incremental_status "needs_review" and approval_status "draft".
  EXPECT_EQ(to_pretty_json(completion_report_to_json(report)), R"({
  "id": "batch-1714555800120",
  "completed_at": "2024-05-01T09:30:00.000005Z",
  "files_generated": 3,
  "languages_completed": [
    "German"
  ],
  "estimated_tokens": 1234,
  "estimated_cost_usd": 0.0123,
  "warnings": [
    {
      "file": "a.docx",
      "language": "German",
      "location": "translation provider",
      "severity": "warning",
      "message": "m",
      "element_type": "provider",
      "risk_score": 70,
      "source_characters": 0,
      "estimated_translated_characters": 0,
      "health_area": "translation"
    }
  ],
  "failed_items": [
    {
      "file": "b.docx",
      "language": "German",
      "status": "failed",
      "output": "Could not open b.docx: No such file or directory",
      "warnings": [],
      "incremental_status": "needs_review",
      "changed_blocks": 0,
      "unchanged_blocks": 0,
      "needs_review_blocks": 0,
      "approval_status": "draft",
      "health_label": "",
      "risk_score": 0
    }
  ],
  "unchanged_items": 0,
  "regenerated_items": 3,
  "incremental_reused_blocks": 7,
  "incremental_changed_blocks": 2,
  "quality": [],
  "health_scores": [
    {
      "file": "a.docx",
      "language": "German",
      "formatting_preservation_score": 0,
      "overflow_risk_score": 0,
      "translation_consistency_score": 0,
      "protected_terms_score": 0,
      "incremental_reuse_score": 0,
      "overall_score": 80,
      "label": "Good"
    }
  ]
})");

  // A zero cost keeps its fraction in both forms.
  report.estimated_cost_usd = 0.0;
  // A zero cost is written as 0.0 in JSON and with four decimals in the text form.
  EXPECT_NE(to_compact_json(completion_report_to_json(report)).find("\"estimated_cost_usd\":0.0,"),
            std::string::npos);
  EXPECT_NE(completion_report_text(report).find("Estimated cost: $0.0000\n"), std::string::npos);
}

// Where a cancel arrives: the flag is set while the event with this index is emitted.
struct CancelCase {
  std::string name;
  std::vector<std::string> initial;  // the jobs' statuses before the run
  // The index of the emitted event during which the flag is set.
  size_t cancel_at_event;
  std::string message;   // "" when the batch completes
  std::string statuses;  // in the end, in memory and in the file
  // The total number of progress events the run emits.
  size_t events;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class RunBatchCancel : public testing::TestWithParam<CancelCase> {};

// One document in three languages gives three jobs, and each case's initial statuses override the
// first ones.
TEST_P(RunBatchCancel, StopsAtItsCancelPoint) {
  const CancelCase& c = GetParam();
  BatchSandbox box;
  BatchOptions options =
      mock_options({small_doc()}, {"German", "French", "Spanish"}, box.out.path().string());
  BatchState state = plan_batch(box.context, options).value();
  // Only the first c.initial.size() jobs change; an empty list leaves every job queued as planned.
  for (size_t i = 0; i < c.initial.size(); ++i) state.jobs[i].status = c.initial[i];
  BatchRuntime runtime;
  box.emitter->on_emit = [&](size_t index) {
    // Sets the flag inside the runner's emit call, so the runner only notices it at its next
    // check.
    if (index == c.cancel_at_event) runtime.cancel_requested->exchange(true);
  };

  auto report = run_batch(box.context, runtime.cancel_requested, state);
  EXPECT_EQ(error_or_empty(report), c.message);
  std::string statuses;
  for (const BatchJob& job : state.jobs) statuses += (statuses.empty() ? "" : ",") + job.status;
  EXPECT_EQ(statuses, c.statuses);
  EXPECT_EQ(stored_statuses(box), c.statuses);
  EXPECT_EQ(box.emitter->progress_statuses().size(), c.events);
  EXPECT_EQ(box.emitter->progress_statuses().back(), c.statuses);
  // The reports are written only when the run completes.
  EXPECT_EQ(std::filesystem::exists(box.data.file("completion-report.json")), c.message.empty());
  EXPECT_EQ(std::filesystem::exists(box.data.file("completion-report.txt")), c.message.empty());
  // The runner only reads the flag.
  EXPECT_TRUE(runtime.cancel_requested->load());
}

const char* const kBeforeFile = "Batch cancelled before starting the next file.";

// Events count from 0: the initial list, then a running event and an end event per job. With three
// queued jobs, event 2 is job 1's end and event 3 is job 2's running mark. A cancelled run emits
// one more closing event, which is why BeforeTheNextJob ends with 4 events.
const CancelCase kCancelCases[] = {
    // Set while job 1 ends: seen at the top of the next turn.
    {"BeforeTheNextJob", {}, 2, kBetweenJobs, "completed,queued,queued", 4},
    // Set while job 2 is marked running: seen right after its save.
    {"AfterTheRunningMark", {}, 3, kBeforeFile, "completed,queued,queued", 5},
    // Set when the last job has passed its last cancel point: the batch completes.
    {"DuringTheLastJob", {}, 6, "", "completed,completed,completed", 7},
    // Only a completed job remains, yet the cancel is seen.
    {"OnlyCompletedJobsRemain",
     {"queued", "queued", "completed"},
     4,
     kBetweenJobs,
     "completed,completed,completed",
     6},
    // A job left running by a stopped run goes back to the queue with the cancel.
    {"StaleRunningJobRequeued",
     {"queued", "queued", "running"},
     2,
     kBetweenJobs,
     "completed,queued,queued",
     4},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunBatchCancel, testing::ValuesIn(kCancelCases),
                         [](const testing::TestParamInfo<CancelCase>& param) {
                           return param.param.name;
                         });

// A file named German in the output root blocks that job's folder, so only the German job fails.
TEST(RunBatch, FailedJobKeepsItsFieldsAndDoesNotEndTheRun) {
  BatchSandbox box;
  BatchOptions options = mock_options({small_doc()}, {"German", "French"}, box.out.path().string());
  // A file where the German folder should be: that job's folder cannot be made.
  test::write_file(box.out.file("German"), "in the way");
  BatchState state = planned(box, options);
  // Sets a warning and an approval on the job first, to show that failing leaves them as they
  // were.
  state.jobs[0].warnings = {mock_provider_warning(state.jobs[0], 1, 2)};
  state.jobs[0].approval_status = "approved";

  auto report = run_batch(box.context, BatchRuntime().cancel_requested, state);
  ASSERT_TRUE(report) << report.error();
  const BatchJob& failed = state.jobs[0];
  EXPECT_EQ(failed.status, "failed");
  // A failed job's output holds the error message instead of a path.
  EXPECT_EQ(failed.output, "Not a directory");
  EXPECT_EQ(failed.warnings.size(), 1u);
  EXPECT_EQ(failed.approval_status, "approved");
  EXPECT_NE(failed.incremental_status, "regenerated");
  EXPECT_EQ(state.jobs[1].status, "completed");
  ASSERT_EQ(report->failed_items.size(), 1u);
  EXPECT_EQ(report->failed_items[0], failed);
  // Only the French copy is written, so one file is generated.
  EXPECT_EQ(report->files_generated, 1u);
  EXPECT_EQ(box.emitter->progress_statuses(),
            (std::vector<std::string>{"queued,queued", "running,queued", "failed,queued",
                                      "failed,running", "failed,completed"}));
  EXPECT_NE(read_file(box.data.file("completion-report.txt")).find("Failed items: 1\n"),
            std::string::npos);

  // The next run takes the failed job again; the finished one is skipped.
  std::filesystem::remove(box.out.file("German"));
  box.emitter->events.clear();
  // The first event shows the state left by the previous run; the failed job runs again and the
  // completed one emits no running mark.
  auto again = run_batch(box.context, BatchRuntime().cancel_requested, state);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(
      box.emitter->progress_statuses(),
      (std::vector<std::string>{"failed,completed", "running,completed", "completed,completed"}));
  // On success the output again holds the job's path.
  EXPECT_EQ(state.jobs[0].output, output_path(options.output_root, small_doc(), "German"));
  EXPECT_TRUE(again->failed_items.empty());
  // files_generated counts the skipped, already-completed job as well: 1 + 1 = 2.
  EXPECT_EQ(again->files_generated, 2u);
}

// Holds the index of the emit that fails and the statuses the state file keeps afterwards.
struct EmitFailureCase {
  std::string name;
  size_t failing_event;
  std::string stored;  // the state file afterwards
};

void PrintTo(const EmitFailureCase& c, std::ostream* os) { *os << c.name; }

class RunBatchEmitFailure : public testing::TestWithParam<EmitFailureCase> {};

TEST_P(RunBatchEmitFailure, EndsTheRunKeepingWhatWasSaved) {
  BatchSandbox box;
  BatchState state =
      planned(box, mock_options({small_doc()}, {"German", "French"}, box.out.path().string()));
  // The emitter fails at this event index with "window closed", and that error ends the run.
  box.emitter->fail_at = GetParam().failing_event;
  EXPECT_EQ(error_of(run_batch(box.context, BatchRuntime().cancel_requested, state)),
            "window closed");
  EXPECT_EQ(stored_statuses(box), GetParam().stored);
  // The failing event is still recorded, and nothing is emitted after it.
  EXPECT_EQ(box.emitter->events.size(), GetParam().failing_event + 1);
  EXPECT_FALSE(std::filesystem::exists(box.data.file("completion-report.json")));
}

// With two jobs, the events are 0 for the initial list, 1 and 2 for job 1's running and end, and 3
// and 4 for job 2's.
const EmitFailureCase kEmitFailureCases[] = {
    {"FirstEvent", 0, "queued,queued"},
    // "running" is emitted before it is saved.
    {"RunningEvent", 1, "queued,queued"},
    // The end of a job is saved before it is emitted.
    {"CompletedEvent", 2, "completed,queued"},
    {"LastEvent", 4, "completed,completed"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunBatchEmitFailure, testing::ValuesIn(kEmitFailureCases),
                         [](const testing::TestParamInfo<EmitFailureCase>& param) {
                           return param.param.name;
                         });

// No languages means no jobs, yet one progress event carries "[]" and the report is written with
// zero counts.
TEST(RunBatch, EmptyBatchStillEstimatesAndReports) {
  BatchSandbox box;
  BatchState state = planned(box, mock_options({small_doc()}, {}, box.out.path().string()));
  auto report = run_batch(box.context, BatchRuntime().cancel_requested, state);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(box.emitter->events.size(), 1u);
  EXPECT_EQ(box.emitter->events[0].name, "batch-progress");
  EXPECT_EQ(box.emitter->events[0].payload, "[]");
  EXPECT_EQ(read_file(box.data.file("completion-report.txt")),
            "Quillmarch completion report\nFiles generated: 0\nUnchanged reused: 0\n"
            "Regenerated: 0\nReusable blocks: 0\nChanged blocks: 0\nAverage health score: 0\n"
            "Estimated tokens: 0\nEstimated cost: $0.0000\nWarnings: 0\nFailed items: 0\n");

  // An unreadable document ends the run before any event, also when it has no jobs.
  box.emitter->events.clear();
  // A file added after planning is still read, because the run reads the documents in its options
  // again.
  state.options.files.push_back(box.out.file("gone.docx"));
  EXPECT_EQ(error_of(run_batch(box.context, BatchRuntime().cancel_requested, state)),
            "No such file or directory");
  EXPECT_TRUE(box.emitter->events.empty());
}

// After approval both copies are deleted and every job is forced to "unchanged". The run writes
// them again, emitting only the initial list and one end event per job.
TEST(RunBatch, UnchangedJobsAreWrittenAgainWithoutARunningMark) {
  BatchSandbox box;
  const std::string root = box.out.path().string();
  const BatchOptions options = mock_options({small_doc()}, {"German", "French"}, root);
  ASSERT_TRUE(start_batch_worker(box.context, options, BatchRuntime().cancel_requested));
  ASSERT_TRUE(approve_latest_batch(box.context, "QA"));
  std::filesystem::remove_all(box.out.path() / "German");
  std::filesystem::remove_all(box.out.path() / "French");

  BatchState state = plan_batch(box.context, options).value();
  for (BatchJob& job : state.jobs) job.status = "unchanged";
  // An empty output is computed again from output_path, while a non-empty one is kept as it is.
  state.jobs[0].output = "";  // computed anew
  state.jobs[1].output = box.out.file("elsewhere/kept here.docx");
  box.emitter->events.clear();

  auto report = run_batch(box.context, BatchRuntime().cancel_requested, state);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(box.emitter->progress_statuses(),
            (std::vector<std::string>{"unchanged,unchanged", "completed,unchanged",
                                      "completed,completed"}));
  EXPECT_EQ(state.jobs[0].output, output_path(root, small_doc(), "German"));
  EXPECT_EQ(state.jobs[1].output, box.out.file("elsewhere/kept here.docx"));
  for (const BatchJob& job : state.jobs) {
    EXPECT_TRUE(inspect_document(job.output)) << job.output;
    EXPECT_EQ(job.status, "completed");
    EXPECT_EQ(job.incremental_status, "regenerated");
    // Looked up again in the approval store.
    EXPECT_EQ(job.approval_status, "approved");
    EXPECT_FALSE(job.health_label.empty());
  }
  EXPECT_EQ(report->unchanged_items, 0u);
  EXPECT_EQ(report->regenerated_items, 2u);
  EXPECT_EQ(report->files_generated, 2u);
}

// The completed job is skipped. The job left running is emitted as it stands, with no new mark, so
// the first two events are equal, and the failed job gets a running mark.
TEST(RunBatch, CompletedJobsAreSkippedAndCountInTheReport) {
  BatchSandbox box;
  BatchState state = planned(
      box, mock_options({small_doc()}, {"German", "French", "Spanish"}, box.out.path().string()));
  state.jobs[0].status = "completed";
  state.jobs[0].incremental_status = "regenerated";
  state.jobs[0].warnings = {mock_provider_warning(state.jobs[0], 5, 6)};
  state.jobs[1].status = "running";  // left by a run that stopped abruptly
  state.jobs[2].status = "failed";

  auto report = run_batch(box.context, BatchRuntime().cancel_requested, state);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(box.emitter->progress_statuses(),
            (std::vector<std::string>{"completed,running,failed", "completed,running,failed",
                                      "completed,completed,failed", "completed,completed,running",
                                      "completed,completed,completed"}));
  // Three jobs count as generated, the skipped completed one included, and its regenerated status
  // counts as well.
  EXPECT_EQ(report->files_generated, 3u);
  EXPECT_EQ(report->regenerated_items, 3u);
  EXPECT_EQ(report->warnings.front(), state.jobs[0].warnings.front());
  // The skipped job was not written.
  EXPECT_FALSE(std::filesystem::exists(state.jobs[0].output));
}

// requeue_running_jobs(jobs, start) sets running jobs at index start or later back to queued. A
// start past the end changes nothing.
TEST(RequeueRunningJobs, OnlyRunningJobsFromTheStart) {
  BatchState state;
  state.jobs.resize(4);
  const char* statuses[] = {"running", "running", "completed", "running"};
  for (size_t i = 0; i < 4; ++i) state.jobs[i].status = statuses[i];
  BatchJobList jobs(state);
  requeue_running_jobs(jobs, 1);
  EXPECT_EQ(jobs.job(0).status, "running");
  EXPECT_EQ(jobs.job(1).status, "queued");
  EXPECT_EQ(jobs.job(2).status, "completed");
  EXPECT_EQ(jobs.job(3).status, "queued");
  // The texts follow the jobs.
  EXPECT_EQ(jobs.compact_jobs(), batch_jobs_compact_json(jobs.state().jobs));
  requeue_running_jobs(jobs, 9);
  EXPECT_EQ(jobs.job(0).status, "running");
}

// Each field is copied from the options, the target language comes from the argument, and the
// glossary and model come from mock_options. adaptive_layout stays false even though the preset is
// named that way.
TEST(BuildTranslationRequest, CopiesTheOptionsAndIgnoresThePreset) {
  BatchOptions options = mock_options({"a.docx"}, {"German"}, "/out");
  options.source_language = "English";
  options.preset = "Adaptive Layout Translation";
  options.industry = "Energy";
  options.custom_prompt = "Brief";
  options.safe_corporate_mode = true;
  const TranslationRequest request = build_translation_request(options, "Italian");
  EXPECT_EQ(request.source_language, "English");
  EXPECT_EQ(request.target_language, "Italian");
  EXPECT_EQ(request.model, "gpt-5.4-mini");
  EXPECT_EQ(request.preset, "Adaptive Layout Translation");
  EXPECT_EQ(request.industry, "Energy");
  EXPECT_EQ(request.custom_prompt, "Brief");
  EXPECT_EQ(request.glossary, "ACME = ACME\n");
  EXPECT_EQ(request.memory, "");
  EXPECT_TRUE(request.safe_corporate_mode);
  EXPECT_FALSE(request.adaptive_layout);
}

}  // namespace
}  // namespace qmx
