#pragma once

// The runner: works through the jobs of one batch in order on the calling thread, saving the
// state file after every change of a job, telling the page through "batch-progress", stopping
// between jobs when a cancel is requested, and writing the completion report at the end.

#include <cstdint>
#include <string>
#include <vector>

#include "batch_state/batch_state.h"
#include "quality/quality.h"
#include "support/app_context.h"
#include "support/json.h"
#include "support/result.h"
#include "support/time.h"
#include "translator/provider.h"

namespace qmx {

struct CompletionReport {
  std::string id;
  UtcTime completed_at;
  uint64_t files_generated = 0;                  // jobs "completed" or "unchanged"
  std::vector<std::string> languages_completed;  // every requested language
  uint64_t estimated_tokens = 0;
  double estimated_cost_usd = 0.0;
  std::vector<QaWarning> warnings;     // every job's, in job order
  std::vector<BatchJob> failed_items;  // the jobs that failed in this run, as they failed
  uint64_t unchanged_items = 0;
  uint64_t regenerated_items = 0;
  uint64_t incremental_reused_blocks = 0;
  uint64_t incremental_changed_blocks = 0;
  std::vector<DocumentQuality> quality;  // of the estimate made before the run
  std::vector<HealthScore> health_scores;
};

inline constexpr std::string_view k_cancelled_between_jobs =
    "Batch cancelled. Finished files were kept, and Resume will continue the remaining queued "
    "jobs.";
inline constexpr std::string_view k_cancelled_before_file =
    "Batch cancelled before starting the next file.";

// The data folder's file of the last batch's report, which the report command reads.
inline constexpr std::string_view k_report_json_name = "completion-report.json";

// Runs every job of `state` that is not "completed", changing the jobs in place, and returns
// the report after writing "completion-report.json" and "completion-report.txt". A failed job
// does not end the run. Ends with the estimate's message, a failed save or emit, a failed
// report write, or one of the two cancel messages.
Result<CompletionReport> run_batch(const AppContext& context, const CancelFlag& cancel_requested,
                                   BatchState& state);

// The translation parameters of one job, copied from the options (the preset does not switch
// adaptive layout on here).
TranslationRequest build_translation_request(const BatchOptions& options,
                                             const std::string& language);

// The warning that a job was translated by the built-in mock provider.
QaWarning mock_provider_warning(const BatchJob& job, uint64_t source_characters,
                                uint64_t translated_characters);

// Creates `folder` and every missing folder above it; an empty path or an existing folder is
// fine. Fails with the system's error text.
Status create_folder_tree(const std::string& folder);

// Every job from `start` on whose status is "running" becomes "queued".
void requeue_running_jobs(BatchJobList& jobs, size_t start);

// The report's JSON object (pretty in the file, compact as the commands' answer) and its
// eleven-line text form.
Json completion_report_to_json(const CompletionReport& report);
std::string completion_report_text(const CompletionReport& report);

}  // namespace qmx
