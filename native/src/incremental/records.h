#pragma once

// The change plan of one document against its last approved content blocks: one decision per
// block. Plans live only in memory and in command answers; they are written, never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace qmx {

struct BlockDecision {
  std::string block_id;
  std::string label;
  std::string kind;
  std::string status;  // "unchanged", "modified" or "needs_review"
  std::string reason;
  std::optional<std::string> previous_fingerprint;  // absent for a block the baseline lacks
  std::optional<std::string> current_fingerprint;   // absent for a block the document lost
};

struct IncrementalPlan {
  std::string file;  // the path text exactly as the caller gave it
  std::string document_hash;
  std::optional<std::string> previous_document_hash;  // absent without an approved baseline
  uint64_t changed_blocks = 0;                        // "modified" plus "needs_review"
  uint64_t unchanged_blocks = 0;
  uint64_t needs_review_blocks = 0;
  std::vector<BlockDecision> decisions;
};

// The incremental statuses of a block, and of a job as a whole, as they are stored and sent.
// A job's "unchanged" here is about its blocks; its run status has a word of its own.
namespace change_status {
inline constexpr std::string_view k_unchanged = "unchanged";
inline constexpr std::string_view k_modified = "modified";
inline constexpr std::string_view k_needs_review = "needs_review";
// A job's only: its copy was translated again.
inline constexpr std::string_view k_regenerated = "regenerated";
}  // namespace change_status

// Keys in declaration order; an absent optional text is written as null.
Json block_decision_to_json(const BlockDecision& decision);
Json incremental_plan_to_json(const IncrementalPlan& plan);

}  // namespace qmx
