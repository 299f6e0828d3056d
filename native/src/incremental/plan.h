#pragma once

// Change plans: a document's present content blocks compared, block by block, with the baseline
// of its last approval in the incremental cache; and the recording of a new approval there.

#include <string>
#include <vector>

#include "incremental/cache.h"
#include "incremental/records.h"
#include "support/app_context.h"
#include "support/result.h"

namespace qmx {

// Fingerprints the document, reads the cache afresh and decides every block: "unchanged",
// "modified" or "needs_review", then one "needs_review" decision for every approved block the
// document lost. `file` in the plan is `path` exactly as given. Failures: fingerprint_document's
// message (before the cache is read), then load_incremental_cache's.
Result<IncrementalPlan> plan_document(const AppContext& context, const std::string& path);

// One plan per path, in order, all against one reading of the cache (made after the first
// document's fingerprint); the first failure is the whole result and later paths are not
// planned. With `kept`, that reading is the kept one unless the file changed since.
Result<std::vector<IncrementalPlan>> plan_documents(const AppContext& context,
                                                    const std::vector<std::string>& paths);
Result<std::vector<IncrementalPlan>> plan_documents(const AppContext& context,
                                                    const std::vector<std::string>& paths,
                                                    KeptCache& kept);

// The change to the cache that an approval of the document in `language` makes, in memory:
// `present` (the document's fresh fingerprint) becomes its baseline, and each of its blocks gets
// an ApprovedTranslation for the language, replacing an earlier one.
void apply_approved_translations(IncrementalCache& cache, const std::string& path,
                                 const std::string& language, DocumentFingerprint present);

// Makes the document's present blocks its baseline (for every language) and adds or replaces an
// ApprovedTranslation per block for `language`, then rewrites the cache atomically. Failures:
// fingerprint_document's message, the cache's load or save message; the file is then unchanged.
Status record_approved_translations(const AppContext& context, const std::string& path,
                                    const std::string& language);

}  // namespace qmx
