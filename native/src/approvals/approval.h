#pragma once

// The approval commands: approve every finished job of the latest batch with a snapshot of its
// output, roll an output back to an approved snapshot, and list the store.
//
// An approval or a rollback reads the store, the snapshots and the incremental cache and writes
// them back, so one of them at a time works with a data folder, in this process or another
// (two windows of the program). The next waits for the one at work; when that has not finished
// within `wait`, it fails with "Another approval or rollback is still saving into this data
// folder. Try again once it has finished." and changes nothing.

#include <chrono>
#include <string_view>
#include <vector>

#include "approvals/approval_store.h"
#include "support/app_context.h"
#include "support/result.h"

namespace qmx {

// How long an approval or a rollback waits for the one at work: an approval of a large batch
// takes some seconds.
inline constexpr std::chrono::milliseconds k_approval_wait{30'000};

// The store's records in stored order; an empty list when there is no store file.
Result<std::vector<ApprovalRecord>> load_approvals(const AppContext& context);

// Approves every "completed" or "unchanged" job of "batch-state.json" in job order: snapshots its
// output (its source file when the output is empty), supersedes the earlier approved record of
// the same file and language, records the document's blocks as its new baseline in the
// incremental cache, and appends a new record. The store is saved also when no job qualifies.
// `approved_by` is trimmed; nothing left gives "Local reviewer". Answers the new records. The
// first failure ends the call without saving the store (earlier snapshots and cache baselines of
// the call stay).
Result<std::vector<ApprovalRecord>> approve_latest_batch(
    const AppContext& context, std::string_view approved_by,
    std::chrono::milliseconds wait = k_approval_wait);

// Copies the record's snapshot over its output file (whose folder must exist), makes the record
// the approved one of its file and language, saves the store, and answers the record. An unknown
// id fails with "Approval version was not found." and nothing changes.
Result<ApprovalRecord> rollback_approval(const AppContext& context, std::string_view approval_id,
                                         std::chrono::milliseconds wait = k_approval_wait);

}  // namespace qmx
