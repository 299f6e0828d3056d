/*
 * Estimates a batch before it runs: for each file it profiles the document, adds its characters to
 * a saturating total, and assesses quality for every language against that file's incremental
 * plan. The character total then becomes a token count and a cost. Block counts are summed from
 * the plans, health scores are copied from the quality entries in the same order, and the whole
 * estimate can be turned into JSON.
 */
#include "batch/estimate.h"

#include <cmath>
#include <limits>

#include "batch/planning.h"
#include "incremental/plan.h"

namespace qmx {

namespace {

// Either the flag or the adaptive preset is enough to choose the adaptive layout.
LayoutMode layout_for(const BatchOptions& options) {
  return options.adaptive_layout || options.preset == k_adaptive_preset ? LayoutMode::Adaptive
                                                                        : LayoutMode::Fixed;
}

// Linear search by exact path text; a file without a plan gives nullptr, which assessment receives
// as it is.
const IncrementalPlan* plan_for(const std::vector<IncrementalPlan>& plans,
                                const std::string& path) {
  for (const IncrementalPlan& plan : plans) {
    if (plan.file == path) return &plan;
  }
  return nullptr;
}

}  // namespace

uint64_t saturating_count(double value) {
  // The negated test also sends NaN to 0, since every comparison with NaN is false.
  if (!(value > 0.0)) return 0;
  // 2^64 is exactly representable; every double below it fits.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

uint64_t estimated_tokens_for(size_t language_count, uint64_t characters) {
  // A quarter token per character, times the number of languages, rounded up: 2 languages and 1001
  // characters give ceil(2 × 250.25) = 501.
  return saturating_count(
      std::ceil(static_cast<double>(language_count) * (static_cast<double>(characters) * 0.25)));
}

Result<BatchEstimate> inspect_batch(const AppContext& context, const BatchOptions& options) {
  // Before any file is touched: a path cut at a NUL would name another file.
  QMX_TRY(check_option_paths(options));
  BatchEstimate estimate;
  estimate.incremental = QMX_TRY(plan_documents(context, options.files));
  const LayoutMode layout = layout_for(options);
  // Every document counts whole, approved or not: a run translates and writes each job again,
  // so the characters sent do not shrink with the blocks that stayed as they were approved.
  // The plans still say what changed, in the block counts below.
  uint64_t characters = 0;
  for (const std::string& path : options.files) {
    DocumentProfile profile = QMX_TRY(inspect_document(path));
    const IncrementalPlan* plan = plan_for(estimate.incremental, path);
    const uint64_t added = profile.estimated_characters;
    // Saturating addition: once the sum would pass the uint64 maximum it stays at the maximum
    // instead of wrapping.
    characters = added > std::numeric_limits<uint64_t>::max() - characters
                     ? std::numeric_limits<uint64_t>::max()
                     : characters + added;
    estimate.files.push_back(std::move(profile));
    // Quality gets one entry per file and language, grouped by file, so its order is files ×
    // languages.
    for (const std::string& language : options.languages) {
      estimate.quality.push_back(QMX_TRY(
          assess_document_quality(path, language, options.glossary, options.memory, layout, plan)));
    }
  }
  estimate.estimated_tokens = estimated_tokens_for(options.languages.size(), characters);
  estimate.estimated_cost_usd = cost_for_tokens(options.model, estimate.estimated_tokens);
  for (const IncrementalPlan& plan : estimate.incremental) {
    estimate.reusable_blocks += plan.unchanged_blocks;
    estimate.changed_blocks += plan.changed_blocks;
  }
  estimate.health_scores.reserve(estimate.quality.size());
  for (const DocumentQuality& quality : estimate.quality) {
    estimate.health_scores.push_back(quality.health);
  }
  return estimate;
}

Result<DocumentQuality> assess_job_quality(const AppContext& context, const BatchOptions& options,
                                           const BatchJob& job, KeptCache& kept) {
  // Plans only this job's file through the shared kept cache; an empty plan list means assessment
  // runs without a plan.
  const auto plans = QMX_TRY(plan_documents(context, {job.file}, kept));
  const IncrementalPlan* plan = plans.empty() ? nullptr : &plans.front();
  return assess_document_quality(job.file, job.language, options.glossary, options.memory,
                                 layout_for(options), plan);
}

double cost_for_tokens(const std::string& model, uint64_t tokens) {
  // The price per million tokens is 5.25 unless one of the two named models matches; the cost is
  // rounded to four decimals, so 123456 tokens at 5.25 give 0.648144, stored as 0.6481.
  double price = 5.25;
  if (model == "gpt-5.5") {
    price = 35.0;
  } else if (model == "gpt-5.4") {
    price = 17.5;
  }
  return std::round(static_cast<double>(tokens) / 1e6 * price * 10000.0) / 10000.0;
}

double language_expansion_factor(const std::string& language) {
  if (language == "Spanish") return 1.18;
  if (language == "German") return 1.28;
  if (language == "French") return 1.22;
  if (language == "Arabic") return 1.15;
  // Any language not listed, including other spellings of the listed ones, gets 1.12.
  return 1.12;
}

Json batch_estimate_to_json(const BatchEstimate& estimate) {
  Json files = Json::array();
  for (const DocumentProfile& profile : estimate.files) {
    files.push_back(document_profile_to_json(profile));
  }
  Json incremental = Json::array();
  for (const IncrementalPlan& plan : estimate.incremental) {
    incremental.push_back(incremental_plan_to_json(plan));
  }
  Json quality = Json::array();
  for (const DocumentQuality& entry : estimate.quality) {
    quality.push_back(document_quality_to_json(entry));
  }
  Json health = Json::array();
  for (const HealthScore& score : estimate.health_scores) {
    health.push_back(health_score_to_json(score));
  }
  Json json = Json::object();
  json["files"] = std::move(files);
  json["estimated_tokens"] = estimate.estimated_tokens;
  json["estimated_cost_usd"] = estimate.estimated_cost_usd;
  json["incremental"] = std::move(incremental);
  json["reusable_blocks"] = estimate.reusable_blocks;
  json["changed_blocks"] = estimate.changed_blocks;
  json["quality"] = std::move(quality);
  json["health_scores"] = std::move(health);
  return json;
}

}  // namespace qmx
