#pragma once

// The estimate of a batch before anything is translated: the documents' profiles, tokens and
// cost, the change plans and the predicted quality of every document in every language; and the
// small computations the runner repeats per job.

#include <cstdint>
#include <string>
#include <vector>

#include "batch_state/batch_state.h"
#include "incremental/cache.h"
#include "incremental/records.h"
#include "office/inspection.h"
#include "quality/quality.h"
#include "support/app_context.h"
#include "support/json.h"
#include "support/result.h"

namespace qmx {

struct BatchEstimate {
  std::vector<DocumentProfile> files;  // one per entry of the options' files, in order
  uint64_t estimated_tokens = 0;
  double estimated_cost_usd = 0.0;
  std::vector<IncrementalPlan> incremental;  // one per entry of the options' files, in order
  uint64_t reusable_blocks = 0;              // unchanged blocks summed over the plans
  uint64_t changed_blocks = 0;               // changed blocks summed over the plans
  std::vector<DocumentQuality> quality;      // documents outer, languages inner
  std::vector<HealthScore> health_scores;    // the health of each quality entry
};

// The preset name that switches on adaptive layout for the quality prediction.
inline constexpr std::string_view k_adaptive_preset = "Adaptive Layout Translation";

// Plans every document, then profiles and assesses each in every language. The tokens count
// every document's characters whole in every language, approved or not, since a run sends them
// all. The first failure (a plan, a profile, an assessment) is the whole result, unchanged.
Result<BatchEstimate> inspect_batch(const AppContext& context, const BatchOptions& options);

// The predicted quality of the job's document in the job's language, with the document's change
// plan against the cache as it is now (`kept` is read again only when the file changed). Fails
// with the plan's or the assessment's message.
Result<DocumentQuality> assess_job_quality(const AppContext& context, const BatchOptions& options,
                                           const BatchJob& job, KeptCache& kept);

// US dollars for a token count: 35.0 per million for "gpt-5.5", 17.5 for "gpt-5.4", 5.25 for
// any other name, rounded to four decimals.
double cost_for_tokens(const std::string& model, uint64_t tokens);

// The expected ratio of translated to source length, used when the writer reports no
// translated characters.
double language_expansion_factor(const std::string& language);

// Tokens for `characters` in each of `language_count` languages: a quarter token per character,
// rounded up.
uint64_t estimated_tokens_for(size_t language_count, uint64_t characters);

// A double stored in an unsigned 64-bit count: limited to its range first (NaN gives 0).
uint64_t saturating_count(double value);

// Compact answer form, keys in field order.
Json batch_estimate_to_json(const BatchEstimate& estimate);

}  // namespace qmx
