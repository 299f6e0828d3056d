/*
 * Runs a planned batch. An estimate of every document and language comes first. The jobs are then
 * wrapped in a list that keeps each job's serialized text, and run_jobs works through them in
 * order. A job planned unchanged is written again and assessed without an inspection; any other
 * job is marked running and saved before it is inspected, written and assessed. After each job the
 * state file is saved and progress is emitted, and a cancel is honoured before a job and after the
 * running save. The report joins the final jobs to the pre-run estimate and is written as JSON and
 * as text.
 */
#include "batch/runner.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "approvals/approval_store.h"
#include "batch/estimate.h"
#include "office/inspection.h"
#include "openai/openai_provider.h"
#include "support/data_folder.h"
#include "translator/translated_copy.h"

namespace qmx {

namespace {

// Written beside the JSON report at the end of every run that gets that far.
constexpr std::string_view k_report_text_name = "completion-report.txt";
constexpr std::string_view k_mock_message =
    "Mock translation provider was used. Add an OpenAI API key in Settings or set "
    "OPENAI_API_KEY for real translations.";

Status emit_progress(const AppContext& context, BatchJobList& jobs) {
  // Without an emitter nobody is listening; that is no failure.
  if (!context.emitter) return {};
  return context.emitter->emit(k_batch_progress_event, jobs.compact_jobs());
}

// The writer's count wins when it is nonzero. Otherwise the source count is scaled by the
// language's factor: 1000 source characters with a factor of 1.3 give 1300, saturated rather than
// wrapped.
uint64_t expanded_characters(uint64_t source_characters, uint64_t translated_characters,
                             const std::string& language) {
  if (translated_characters != 0) return translated_characters;
  return saturating_count(static_cast<double>(source_characters) *
                          language_expansion_factor(language));
}

// What translate_job hands on: the output path, the provider's name (checked against the mock) and
// the writer's character counts.
struct Translated {
  std::string output;
  std::string provider_name;
  TranslationCounts counts;
};

// The document written to `output` in the job's language by a provider chosen afresh.
Result<Translated> translate_job(const BatchOptions& options, const BatchJob& job,
                                 std::string output) {
  // The output's folder; a path without a parent needs none.
  QMX_TRY(create_folder_tree(std::filesystem::path(output).parent_path().string()));
  const TranslationRequest request = build_translation_request(options, job.language);
  // A new provider is selected for every job from the options' provider name and key. A selection
  // failure fails only this job, since run_jobs records it as failed.
  auto provider = QMX_TRY(select_provider(options.provider, options.api_key));
  Translated result;
  result.provider_name = provider->name();
  result.counts = QMX_TRY(write_translated_document(job.file, output, request, *provider));
  result.output = std::move(output);
  return result;
}

// The fields of a completed job that come from its quality result and character counts.
void complete_job(BatchJob& job, const Translated& translated, uint64_t source_characters,
                  const DocumentQuality& quality) {
  // Warnings go in a fixed order: overflow first, then the mock warning, then the quality's layout
  // and terminology warnings.
  const uint64_t translated_characters =
      expanded_characters(source_characters, translated.counts.translated_characters, job.language);
  std::vector<QaWarning> warnings =
      overflow_warning(job.file, job.language, source_characters, translated_characters);
  if (translated.provider_name == "mock") {
    warnings.push_back(mock_provider_warning(job, source_characters, translated_characters));
  }
  warnings.insert(warnings.end(), quality.layout_warnings.begin(), quality.layout_warnings.end());
  warnings.insert(warnings.end(), quality.terminology_warnings.begin(),
                  quality.terminology_warnings.end());
  job.status = job_status::k_completed;
  job.output = translated.output;
  job.warnings = std::move(warnings);
  job.incremental_status = change_status::k_regenerated;
  job.health_label = quality.health.label;
  // Risk is the complement of the health score: an overall 82 gives 18, and anything above 100
  // gives 0 rather than wrapping.
  job.risk_score = quality.health.overall_score > 100
                       ? 0
                       : static_cast<uint8_t>(100 - quality.health.overall_score);
}

// The data files that every job consults, kept between the jobs of one run and read again only
// when they change: a large cache or store costs one parse per run, not one per job.
struct KeptReadings {
  KeptCache cache;
  KeptApprovalStore approvals;
};

// A job in its normal course: inspected, written and assessed.
Result<BatchJob> run_queued_job(const AppContext& context, const BatchOptions& options,
                                const BatchJob& job, KeptReadings& kept) {
  // The inspection comes before the write, so a document that cannot be inspected is never
  // written.
  const DocumentProfile profile = QMX_TRY(inspect_document(job.file));
  const Translated translated = QMX_TRY(
      translate_job(options, job, output_path(options.output_root, job.file, job.language)));
  // Takes the larger of the writer's count and the profile's estimate: 900 written against an
  // estimate of 1000 gives 1000.
  const uint64_t source_characters =
      std::max(translated.counts.source_characters, profile.estimated_characters);
  // Assessed against the cache kept for the whole run, so the cache is parsed again only when it
  // changed.
  const DocumentQuality quality = QMX_TRY(assess_job_quality(context, options, job, kept.cache));
  BatchJob done = job;
  // A freshly translated job always needs review, whatever its approval was.
  done.approval_status = job_approval::k_needs_review;
  complete_job(done, translated, source_characters, quality);
  return done;
}

// A job planned "unchanged" is written again like any other, without an inspection; its approval
// status is looked up afresh.
Result<BatchJob> run_unchanged_job(const AppContext& context, const BatchOptions& options,
                                   const BatchJob& job, KeptReadings& kept) {
  // The planned output path is kept; only a job with an empty output gets a path computed again.
  std::string output =
      job.output.empty() ? output_path(options.output_root, job.file, job.language) : job.output;
  const Translated translated = QMX_TRY(translate_job(options, job, std::move(output)));
  BatchJob done = job;
  // Looked up before the assessment, so the assessment sees the current approval status.
  done.approval_status = lookup_approval_status(job.file, job.language, context, kept.approvals);
  const DocumentQuality quality = QMX_TRY(assess_job_quality(context, options, done, kept.cache));
  // With no inspection, only the writer's source count is used.
  complete_job(done, translated, translated.counts.source_characters, quality);
  return done;
}

Status cancel_run(const AppContext& context, BatchJobList& jobs, size_t from) {
  // Only jobs from `from` on are requeued, and earlier ones keep the status the run gave them. The
  // state is saved before the page is told.
  requeue_running_jobs(jobs, from);
  QMX_TRY(save_batch_state(context, jobs.texts()));
  return emit_progress(context, jobs);
}

CompletionReport build_report(const BatchState& state, BatchEstimate estimate,
                              std::vector<BatchJob> failed_items) {
  CompletionReport report;
  report.id = state.id;
  report.completed_at = utc_now();
  report.languages_completed = state.options.languages;
  report.estimated_tokens = estimate.estimated_tokens;
  report.estimated_cost_usd = estimate.estimated_cost_usd;
  for (const BatchJob& job : state.jobs) {
    // Counts jobs whose status is still unchanged when the report is built; complete_job turns
    // every successful job into completed.
    if (job.status == job_status::k_completed || job.status == job_status::k_unchanged) {
      ++report.files_generated;
    }
    if (job.status == job_status::k_unchanged) ++report.unchanged_items;
    if (job.incremental_status == change_status::k_regenerated) ++report.regenerated_items;
    // Summed over every job, failed ones included. Each language's job repeats its document's
    // counts, so 5 changed blocks in a document with three languages add 15.
    report.incremental_reused_blocks += job.unchanged_blocks;
    report.incremental_changed_blocks += job.changed_blocks;
    report.warnings.insert(report.warnings.end(), job.warnings.begin(), job.warnings.end());
  }
  report.failed_items = std::move(failed_items);
  // Quality and health come from the estimate made before the run, not from the jobs' own
  // assessments.
  report.quality = std::move(estimate.quality);
  report.health_scores = std::move(estimate.health_scores);
  return report;
}

}  // namespace

// Adaptive layout comes from the options alone; the preset name is not looked at here.
TranslationRequest build_translation_request(const BatchOptions& options,
                                             const std::string& language) {
  TranslationRequest request;
  request.source_language = options.source_language;
  request.target_language = language;
  request.model = options.model;
  request.preset = options.preset;
  request.industry = options.industry;
  request.custom_prompt = options.custom_prompt;
  request.glossary = options.glossary;
  request.memory = options.memory;
  request.safe_corporate_mode = options.safe_corporate_mode;
  request.adaptive_layout = options.adaptive_layout;
  return request;
}

QaWarning mock_provider_warning(const BatchJob& job, uint64_t source_characters,
                                uint64_t translated_characters) {
  QaWarning warning;
  warning.file = job.file;
  warning.language = job.language;
  warning.location = "translation provider";
  warning.severity = severity_level::k_warning;
  warning.message = k_mock_message;
  warning.element_type = "provider";
  // Every mock translation gets a fixed risk of 70.
  warning.risk_score = 70;
  warning.source_characters = source_characters;
  warning.estimated_translated_characters = translated_characters;
  warning.health_area = "translation";
  return warning;
}

Status create_folder_tree(const std::string& folder) {
  // An empty path comes from an output with no parent folder. create_directories reports no error
  // for a folder that already exists.
  if (folder.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error.message());
  return {};
}

void requeue_running_jobs(BatchJobList& jobs, size_t start) {
  for (size_t i = start; i < jobs.size(); ++i) {
    // Other statuses, failed and queued ones included, stay as they are.
    if (jobs.job(i).status != job_status::k_running) continue;
    BatchJob job = jobs.job(i);
    job.status = job_status::k_queued;
    // Goes through set_job so the job's kept texts follow the change.
    jobs.set_job(i, std::move(job));
  }
}

namespace {

// The run itself. Every save and event writes the whole job list; the list serializes again
// only the job that changed.
Result<CompletionReport> run_jobs(const AppContext& context, const CancelFlag& cancel_requested,
                                  BatchJobList& jobs, BatchEstimate estimate) {
  // Stays valid through the run, because set_job replaces a job but never the options.
  const BatchOptions& options = jobs.state().options;
  std::vector<BatchJob> failed_items;
  KeptReadings kept;
  // The page sees the list once before any job starts.
  QMX_TRY(emit_progress(context, jobs));

  for (size_t i = 0; i < jobs.size(); ++i) {
    // A cancel found here requeues the running jobs from this one on, saves and emits, then ends
    // with the between-jobs message.
    if (cancel_requested->load()) {
      QMX_TRY(cancel_run(context, jobs, i));
      return fail(std::string(k_cancelled_between_jobs));
    }
    // Skipping jobs completed in an earlier run is what lets a resumed batch continue.
    if (jobs.job(i).status == job_status::k_completed) continue;

    Result<BatchJob> done;
    // An unchanged job is neither marked running nor saved before its run, and gets no second
    // cancel check.
    if (jobs.job(i).status == job_status::k_unchanged) {
      done = run_unchanged_job(context, options, jobs.job(i), kept);
    } else {
      BatchJob running = jobs.job(i);
      running.status = job_status::k_running;
      jobs.set_job(i, std::move(running));
      // The running mark is shown and saved before the work. A run stopped at this point therefore
      // leaves the job running, for requeue_running_jobs to reset.
      QMX_TRY(emit_progress(context, jobs));
      QMX_TRY(save_batch_state(context, jobs.texts()));
      // Check again after the "running" save: a cancel may have arrived meanwhile. The cancel
      // puts this job back in the queue with the others.
      if (cancel_requested->load()) {
        QMX_TRY(cancel_run(context, jobs, i));
        return fail(std::string(k_cancelled_before_file));
      }
      done = run_queued_job(context, options, jobs.job(i), kept);
    }

    if (done) {
      jobs.set_job(i, std::move(*done));
    } else {
      BatchJob failed = jobs.job(i);
      failed.status = job_status::k_failed;
      // A failed job's output field carries the error text in place of a path. The copy in
      // failed_items is the job as it failed.
      failed.output = std::move(done.error());
      failed_items.push_back(failed);
      jobs.set_job(i, std::move(failed));
    }
    // Saved and emitted after every job, failed or not, so the file reflects the last finished
    // job.
    QMX_TRY(save_batch_state(context, jobs.texts()));
    QMX_TRY(emit_progress(context, jobs));
  }

  // Built from the final jobs, so jobs completed in an earlier run count too.
  CompletionReport report =
      build_report(jobs.state(), std::move(estimate), std::move(failed_items));
  // Both report files are written even when jobs failed. A write failure ends the run with its
  // error, although the jobs are already saved.
  QMX_TRY(write_data_file(context, k_report_json_name,
                          to_pretty_json(completion_report_to_json(report))));
  QMX_TRY(write_data_file(context, k_report_text_name, completion_report_text(report)));
  return report;
}

}  // namespace

Result<CompletionReport> run_batch(const AppContext& context, const CancelFlag& cancel_requested,
                                   BatchState& state) {
  // The estimate works on a copy of the options, taken before the state is moved away. If it
  // fails, the state is left untouched.
  BatchEstimate estimate = QMX_TRY(inspect_batch(context, BatchOptions(state.options)));
  // The list takes the state and builds every job's texts once.
  BatchJobList jobs(std::move(state));
  Result<CompletionReport> report = run_jobs(context, cancel_requested, jobs, std::move(estimate));
  // The caller sees the jobs as the run left them, also when it ended early.
  state = std::move(jobs).take_state();
  return report;
}

Json completion_report_to_json(const CompletionReport& report) {
  Json warnings = Json::array();
  for (const QaWarning& warning : report.warnings) warnings.push_back(qa_warning_to_json(warning));
  Json failed = Json::array();
  for (const BatchJob& job : report.failed_items) failed.push_back(batch_job_to_json(job));
  Json quality = Json::array();
  for (const DocumentQuality& entry : report.quality) {
    quality.push_back(document_quality_to_json(entry));
  }
  Json health = Json::array();
  for (const HealthScore& score : report.health_scores) {
    health.push_back(health_score_to_json(score));
  }
  Json json = Json::object();
  json["id"] = report.id;
  // Times go out in RFC 3339 form, and keys follow the report's field order.
  json["completed_at"] = format_rfc3339(report.completed_at);
  json["files_generated"] = report.files_generated;
  json["languages_completed"] = report.languages_completed;
  json["estimated_tokens"] = report.estimated_tokens;
  json["estimated_cost_usd"] = report.estimated_cost_usd;
  json["warnings"] = std::move(warnings);
  json["failed_items"] = std::move(failed);
  json["unchanged_items"] = report.unchanged_items;
  json["regenerated_items"] = report.regenerated_items;
  json["incremental_reused_blocks"] = report.incremental_reused_blocks;
  json["incremental_changed_blocks"] = report.incremental_changed_blocks;
  json["quality"] = std::move(quality);
  json["health_scores"] = std::move(health);
  return json;
}

std::string completion_report_text(const CompletionReport& report) {
  uint64_t health_sum = 0;
  for (const HealthScore& score : report.health_scores) health_sum += score.overall_score;
  // The integer mean of the overall scores, or 0 when there are none: 80 and 91 give 85.
  const uint64_t average =
      report.health_scores.empty() ? 0 : health_sum / report.health_scores.size();
  // The cost shows four decimals after a dollar sign.
  return fmt::format(
      "Quillmarch completion report\n"
      "Files generated: {}\n"
      "Unchanged reused: {}\n"
      "Regenerated: {}\n"
      "Reusable blocks: {}\n"
      "Changed blocks: {}\n"
      "Average health score: {}\n"
      "Estimated tokens: {}\n"
      "Estimated cost: ${:.4f}\n"
      "Warnings: {}\n"
      "Failed items: {}\n",
      report.files_generated, report.unchanged_items, report.regenerated_items,
      report.incremental_reused_blocks, report.incremental_changed_blocks, average,
      report.estimated_tokens, report.estimated_cost_usd, report.warnings.size(),
      report.failed_items.size());
}

}  // namespace qmx
