#pragma once

// The approval store "approval-baselines.json": every approved version of a translated file ever
// made, oldest first, each with a snapshot copy under "approved-snapshots" in the data folder.
// For one source file and language at most one record is "approved" at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_context.h"
#include "support/json.h"
#include "support/kept_reading.h"
#include "support/result.h"
#include "support/time.h"

namespace qmx {

// The statuses of an approval record, as the store holds them.
namespace record_status {
inline constexpr std::string_view k_approved = "approved";
inline constexpr std::string_view k_superseded = "superseded";
}  // namespace record_status

struct ApprovalRecord {
  std::string id;  // "approval-{unix ms}-{fnv1a64 of file and language, 16 hex digits}"
  std::string language;
  std::string file_name;    // last component of source_file, or "Document"
  std::string source_file;  // the job's file, unchanged
  std::string output_file;  // the file that was snapshotted
  std::string snapshot_path;
  UtcTime approved_date{};
  std::string approved_by;
  std::string source_fingerprint;       // the source document's hash at approval
  std::string translation_fingerprint;  // FNV-1a 64 of the snapshotted file's bytes
  std::string status;                   // "approved" or "superseded"

  bool operator==(const ApprovalRecord&) const = default;
};

struct ApprovalStore {
  std::vector<ApprovalRecord> approvals;

  bool operator==(const ApprovalStore&) const = default;
};

// JSON forms: the eleven keys in field order; every key required and none repeated; type errors
// name "struct ApprovalRecord" or "struct ApprovalStore".
Json approval_record_to_json(const ApprovalRecord& record);
Json approval_records_to_json(const std::vector<ApprovalRecord>& records);
Result<ApprovalRecord> approval_record_from_json(const Json& value);
std::string serialize_approval_store(const ApprovalStore& store);
Result<ApprovalStore> parse_approval_store(std::string_view text);

// The data folder joined with "approval-baselines.json", or the path service's message.
Result<std::filesystem::path> approval_store_path(const AppContext& context);

// An empty store when the file does not exist (nothing is written); else the file parsed.
// Failures: the path service's message, the system's error text, the JSON reader's message with
// where reading stopped (see with_text_position).
Result<ApprovalStore> load_approval_store(const AppContext& context);

// Replaces the whole file atomically in the pretty form, creating the data folder.
Status save_approval_store(const AppContext& context, const ApprovalStore& store);

// The first record in list order for exactly this source path text and language whose status is
// "approved".
std::optional<ApprovalRecord> find_approved_record(const std::vector<ApprovalRecord>& records,
                                                   std::string_view path,
                                                   std::string_view language);

// "approved" when the store holds an approved record for the path text (compared byte for byte)
// and language; "draft" otherwise, also when the store cannot be read. Never fails. The store is
// the one kept in `kept`, read again when the file changed since.
using KeptApprovalStore = KeptReading<ApprovalStore>;
std::string lookup_approval_status(const std::string& path, const std::string& language,
                                   const AppContext& context, KeptApprovalStore& kept);

}  // namespace qmx
