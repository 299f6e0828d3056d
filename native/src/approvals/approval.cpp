#include "approvals/approval.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "batch_state/batch_state.h"
#include "incremental/plan.h"
#include "office/content_blocks.h"
#include "support/atomic_write.h"
#include "support/data_folder.h"
#include "support/fnv.h"
#include "support/text.h"
#include "support/time.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_not_found = "Approval version was not found.";
constexpr std::string_view k_default_reviewer = "Local reviewer";
constexpr std::string_view k_snapshots_folder = "approved-snapshots";

// The last component of a path text, when it has one that is valid UTF-8.
std::optional<std::string> last_component(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

int64_t unix_milliseconds(UtcTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void supersede(std::vector<ApprovalRecord>& records, const std::string& file,
               const std::string& language) {
  for (ApprovalRecord& record : records) {
    if (record.source_file == file && record.language == language && record.status == "approved") {
      record.status = "superseded";
    }
  }
}

}  // namespace

Result<std::vector<ApprovalRecord>> load_approvals(const AppContext& context) {
  return QMX_TRY(load_approval_store(context)).approvals;
}

Result<std::vector<ApprovalRecord>> approve_latest_batch(const AppContext& context,
                                                         std::string_view approved_by) {
  const BatchState state = QMX_TRY(load_batch_state(context));
  ApprovalStore store = QMX_TRY(load_approval_store(context));
  const std::string_view trimmed = trim_white_space(approved_by);
  const std::string reviewer(trimmed.empty() ? k_default_reviewer : trimmed);

  std::vector<ApprovalRecord> made;
  for (const BatchJob& job : state.jobs) {
    if (job.status != "completed" && job.status != "unchanged") continue;
    const DocumentFingerprint fingerprint = QMX_TRY(fingerprint_document(job.file));
    const std::string& snapshotted = job.output.empty() ? job.file : job.output;
    const std::string bytes = QMX_TRY(read_file_bytes(snapshotted));

    const std::string id = fmt::format("approval-{}-{}", unix_milliseconds(utc_now()),
                                       fnv1a64_hex(job.file + job.language));
    const fs::path snapshot = QMX_TRY(app_data_folder(context)) / k_snapshots_folder / id /
                              last_component(snapshotted).value_or("translation.bin");
    QMX_TRY(ensure_parent_folder(snapshot));
    QMX_TRY(write_file_atomically(snapshot, bytes, k_data_file_mode));

    supersede(store.approvals, job.file, job.language);
    QMX_TRY(record_approved_translations(context, job.file, job.language));

    ApprovalRecord record;
    record.id = id;
    record.language = job.language;
    record.file_name = last_component(job.file).value_or("Document");
    record.source_file = job.file;
    record.output_file = decode_utf8_lenient(snapshotted);
    record.snapshot_path = decode_utf8_lenient(snapshot.string());
    record.approved_date = utc_now();
    record.approved_by = reviewer;
    record.source_fingerprint = fingerprint.document_hash;
    record.translation_fingerprint = fnv1a64_hex(bytes);
    record.status = "approved";
    store.approvals.push_back(record);
    made.push_back(std::move(record));
  }
  QMX_TRY(save_approval_store(context, store));
  return made;
}

Result<ApprovalRecord> rollback_approval(const AppContext& context, std::string_view approval_id) {
  ApprovalStore store = QMX_TRY(load_approval_store(context));
  auto chosen =
      std::find_if(store.approvals.begin(), store.approvals.end(),
                   [&](const ApprovalRecord& record) { return record.id == approval_id; });
  if (chosen == store.approvals.end()) return fail(std::string(k_not_found));
  QMX_TRY(copy_file_atomically(chosen->snapshot_path, chosen->output_file));
  supersede(store.approvals, chosen->source_file, chosen->language);
  chosen->status = "approved";
  ApprovalRecord answer = *chosen;
  QMX_TRY(save_approval_store(context, store));
  return answer;
}

}  // namespace qmx
