/*
 * Builds change plans by fingerprinting a document and comparing its blocks, id by id, with the
 * baseline its last approval left in the incremental cache, and records new approvals there.
 * plan_against does all the comparing against a cache already in memory; plan_document and
 * plan_documents only fingerprint and obtain the cache, the list form reading it once through a
 * KeptCache. apply_approved_translations changes a cache in memory, and
 * record_approved_translations wraps it between a fresh load and a save, so one approval replaces
 * the document's baseline for all its languages.
 */
#include "incremental/plan.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "incremental/cache.h"
#include "office/content_blocks.h"
#include "support/fnv.h"
#include "support/time.h"

namespace qmx {

namespace {

constexpr std::string_view k_reason_unchanged =
    "Source block matches the last approved fingerprint.";
constexpr std::string_view k_reason_modified = "Source block changed since the last approved run.";
constexpr std::string_view k_reason_added = "New source block was added and needs review.";
constexpr std::string_view k_reason_no_baseline = "No approved baseline exists yet.";
constexpr std::string_view k_reason_missing =
    "A previously approved block is missing from the source document.";

// Copies only the block's id, label and kind with the status and reason; each caller then sets the
// fingerprints that its case has.
BlockDecision decide(const ContentBlock& block, std::string_view status, std::string_view reason) {
  BlockDecision decision;
  decision.block_id = block.id;
  decision.label = block.label;
  decision.kind = block.kind;
  decision.status = status;
  decision.reason = reason;
  return decision;
}

// The plan of a fingerprinted document against a cache already read.
IncrementalPlan plan_against(const IncrementalCache& cache, const std::string& path,
                             const DocumentFingerprint& present) {
  // Looked up by document_key, so two spellings of a path that resolve to one file share a
  // baseline, while plan.file keeps the path as given.
  const auto previous = cache.documents.find(document_key(path));
  const bool has_baseline = previous != cache.documents.end();

  // The last baseline block of an id is the one compared.
  std::unordered_map<std::string_view, const ContentBlock*> index;
  // The string_view keys point into the cache's blocks, so the index is valid only while `cache`
  // lives.
  if (has_baseline) {
    for (const ContentBlock& block : previous->second.blocks) index[block.id] = &block;
  }
  // Ids of present blocks found in the baseline, used below to pick out the lost ones.
  std::unordered_set<std::string_view> matched;

  IncrementalPlan plan;
  plan.file = path;
  plan.document_hash = present.document_hash;
  if (has_baseline) plan.previous_document_hash = previous->second.document_hash;
  plan.decisions.reserve(present.blocks.size());
  for (const ContentBlock& block : present.blocks) {
    const auto found = index.find(block.id);
    // Without a baseline every block lands here: a document of three blocks plans 3 changed, 3
    // needing review and 0 unchanged.
    if (found == index.end()) {
      BlockDecision& decision =
          plan.decisions.emplace_back(decide(block, change_status::k_needs_review,
                                             has_baseline ? k_reason_added : k_reason_no_baseline));
      // previous_fingerprint stays unset, so it is written as null.
      decision.current_fingerprint = block.text_fingerprint;
      ++plan.changed_blocks;
      ++plan.needs_review_blocks;
      continue;
    }
    const ContentBlock& approved = *found->second;
    const bool same = approved.text_fingerprint == block.text_fingerprint;
    BlockDecision& decision = plan.decisions.emplace_back(
        decide(block, same ? change_status::k_unchanged : change_status::k_modified,
               same ? k_reason_unchanged : k_reason_modified));
    decision.previous_fingerprint = approved.text_fingerprint;
    decision.current_fingerprint = block.text_fingerprint;
    // A modified block counts as changed but not as needing review: baseline A, B and present A
    // (same), B (edited), C (new) give unchanged 1, changed 2, needs review 1.
    ++(same ? plan.unchanged_blocks : plan.changed_blocks);
    matched.insert(block.id);
  }

  // Lost blocks follow in baseline order, once per id.
  if (has_baseline) {
    for (const ContentBlock& block : previous->second.blocks) {
      // Every baseline id is in the index, so at() cannot throw; skipping blocks that are not the
      // indexed one leaves one decision per id, and matched ids are still present.
      if (index.at(block.id) != &block || matched.contains(block.id)) continue;
      BlockDecision& decision = plan.decisions.emplace_back(
          decide(block, change_status::k_needs_review, k_reason_missing));
      decision.previous_fingerprint = block.text_fingerprint;
      ++plan.changed_blocks;
      ++plan.needs_review_blocks;
    }
  }
  return plan;
}

}  // namespace

Result<IncrementalPlan> plan_document(const AppContext& context, const std::string& path) {
  const DocumentFingerprint present = QMX_TRY(fingerprint_document(path));
  const IncrementalCache cache = QMX_TRY(load_incremental_cache(context));
  return plan_against(cache, path, present);
}

Result<std::vector<IncrementalPlan>> plan_documents(const AppContext& context,
                                                    const std::vector<std::string>& paths) {
  // A fresh KeptCache, so this call always reads the file.
  KeptCache kept;
  return plan_documents(context, paths, kept);
}

Result<std::vector<IncrementalPlan>> plan_documents(const AppContext& context,
                                                    const std::vector<std::string>& paths,
                                                    KeptCache& kept) {
  // The cache is read once for the whole list, after the first document was fingerprinted: a
  // document that cannot be read still fails before the cache does, and a large cache is not
  // parsed again for every document.
  const IncrementalCache* cache = nullptr;
  std::vector<IncrementalPlan> plans;
  plans.reserve(paths.size());
  for (const std::string& path : paths) {
    const DocumentFingerprint present = QMX_TRY(fingerprint_document(path));
    // The pointer is into `kept`, which outlives the loop.
    if (cache == nullptr) cache = QMX_TRY(read_kept_cache(context, kept));
    plans.push_back(plan_against(*cache, path, present));
  }
  return plans;
}

void apply_approved_translations(IncrementalCache& cache, const std::string& path,
                                 const std::string& language, DocumentFingerprint present) {
  const std::string key = document_key(path);
  for (const ContentBlock& block : present.blocks) {
    ApprovedTranslation entry;
    entry.block_id = block.id;
    entry.source_fingerprint = block.text_fingerprint;
    entry.language = language;
    // Derived from the source fingerprint, language and id only, never from translated text.
    entry.translation_fingerprint =
        fnv1a64_hex(fmt::format("{}:{}:{}", block.text_fingerprint, language, block.id));
    entry.approved_at = utc_now();
    cache.approved_translations.insert_or_assign(translation_key(key, language, block.id),
                                                 std::move(entry));
  }
  // Blocks the document no longer has leave the baseline, but their ApprovedTranslation entries
  // stay in the map.
  cache.documents.insert_or_assign(key, std::move(present));
}

Status record_approved_translations(const AppContext& context, const std::string& path,
                                    const std::string& language) {
  DocumentFingerprint present = QMX_TRY(fingerprint_document(path));
  // Read afresh rather than kept, so the save starts from the file's present contents.
  IncrementalCache cache = QMX_TRY(load_incremental_cache(context));
  apply_approved_translations(cache, path, language, std::move(present));
  return save_incremental_cache(context, cache);
}

}  // namespace qmx
