/*
 * Turns a batch's options into a new batch state without writing anything. Change plans for all
 * documents come first. Then one job per document and language is filled from its document's plan.
 * Only jobs that may start unchanged consult the approval store, and one kept store serves all of
 * those lookups. A separate check refuses options whose paths or languages hold a NUL.
 */
#include "batch/planning.h"

#include <fmt/format.h>

#include <chrono>

#include "approvals/approval_store.h"
#include "incremental/plan.h"
#include "openai/openai_provider.h"
#include "support/file.h"
#include "translator/translated_copy.h"

namespace qmx {

namespace {

constexpr std::string_view k_no_plan = "No incremental plan was produced for {}";
constexpr std::string_view k_nul_in_language =
    "The language {} holds a NUL character, which no folder name may contain";

// Unchanged needs a previous hash and no changed block. A first-seen document is therefore
// modified, or needs review when any of its blocks does.
std::string incremental_status_of(const IncrementalPlan& plan) {
  if (plan.previous_document_hash && plan.changed_blocks == 0)
    return std::string(change_status::k_unchanged);
  return std::string(plan.needs_review_blocks > 0 ? change_status::k_needs_review
                                                  : change_status::k_modified);
}

}  // namespace

Status check_option_paths(const BatchOptions& options) {
  // Files are checked first, then the output folder, then the languages. The first failure is
  // returned and the rest go unchecked.
  for (const std::string& file : options.files) QMX_TRY(check_path_text(file));
  QMX_TRY(check_path_text(options.output_root));
  for (const std::string& language : options.languages) {
    if (language.find('\0') != std::string::npos) {
      return fail(fmt::format(k_nul_in_language, shown_with_nul(language)));
    }
  }
  return {};
}

Result<BatchState> plan_batch(const AppContext& context, const BatchOptions& options) {
  const auto plans = QMX_TRY(plan_documents(context, options.files));
  BatchState state;
  state.jobs.reserve(options.files.size() * options.languages.size());
  KeptApprovalStore approvals;
  for (const std::string& path : options.files) {
    const IncrementalPlan* plan = nullptr;
    // The first plan for the path wins, so a path listed twice gets the same plan for both
    // entries.
    for (const IncrementalPlan& candidate : plans) {
      if (candidate.file == path) {
        plan = &candidate;
        break;
      }
    }
    if (plan == nullptr) return fail(fmt::format(k_no_plan, path));
    for (const std::string& language : options.languages) {
      // This depends only on the document and the provider, so every language of one document
      // starts alike.
      const bool reusable = has_real_provider(options.provider, options.api_key) &&
                            plan->previous_document_hash && plan->changed_blocks == 0;
      BatchJob job;
      job.file = path;
      job.language = language;
      job.status = reusable ? job_status::k_unchanged : job_status::k_queued;
      job.output = output_path(options.output_root, path, language);
      job.incremental_status = incremental_status_of(*plan);
      job.changed_blocks = plan->changed_blocks;
      job.unchanged_blocks = plan->unchanged_blocks;
      job.needs_review_blocks = plan->needs_review_blocks;
      // A queued job will be translated again, so it starts as a draft without reading the store.
      job.approval_status = reusable ? lookup_approval_status(path, language, context, approvals)
                                     : std::string(job_approval::k_draft);
      state.jobs.push_back(std::move(job));
    }
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The id is "batch-" followed by the milliseconds since the epoch.
  state.id = fmt::format("batch-{}", millis);
  state.created_at = utc_now();
  state.options = options;
  return state;
}

}  // namespace qmx
