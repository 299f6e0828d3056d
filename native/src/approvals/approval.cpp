#include "approvals/approval.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

#include "batch_state/batch_state.h"
#include "incremental/cache.h"
#include "incremental/plan.h"
#include "office/content_blocks.h"
#include "support/atomic_write.h"
#include "support/data_folder.h"
#include "support/file.h"
#include "support/fnv.h"
#include "support/text.h"
#include "support/time.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_not_found = "Approval version was not found.";
constexpr std::string_view k_default_reviewer = "Local reviewer";
constexpr std::string_view k_snapshots_folder = "approved-snapshots";
constexpr std::string_view k_approval_busy =
    "Another approval or rollback is still saving into this data folder. Try again once it has "
    "finished.";
// Held locked while an approval or a rollback works with the data folder; the system lets go of
// it when the process ends, however it ends. Batches take a lock of their own.
constexpr std::string_view k_approval_lock_name = "approvals.lock";

// The data folder's approval lock, waited for up to `wait`, or k_approval_busy. Without a data
// folder a rollback needs no lock: there is no store whose record it could find, and the folder
// is not made for it.
Result<OpenFile> take_approval_lock(const AppContext& context, AbsentFolder absent,
                                    std::chrono::milliseconds wait) {
  std::optional<OpenFile> lock =
      QMX_TRY(lock_data_file(context, k_approval_lock_name, absent, wait));
  if (!lock) return fail(std::string(k_approval_busy));
  return std::move(*lock);
}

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
    if (record.source_file == file && record.language == language &&
        record.status == record_status::k_approved) {
      record.status = record_status::k_superseded;
    }
  }
}

// The approved records of a store by file and language, built once for an approval of many
// jobs, so that each job's supersession visits only its own records.
class ApprovedIndex {
 public:
  explicit ApprovedIndex(const std::vector<ApprovalRecord>& records) {
    for (size_t i = 0; i < records.size(); ++i) add(records, i);
  }
  // Adds the record at `position` when it is approved.
  void add(const std::vector<ApprovalRecord>& records, size_t position) {
    const ApprovalRecord& record = records[position];
    if (record.status == record_status::k_approved)
      m_positions[key(record.source_file, record.language)].push_back(position);
  }
  // Marks every approved record of the file and language "superseded".
  void supersede(std::vector<ApprovalRecord>& records, const std::string& file,
                 const std::string& language) {
    const auto found = m_positions.find(key(file, language));
    if (found == m_positions.end()) return;
    for (const size_t position : found->second)
      records[position].status = record_status::k_superseded;
    m_positions.erase(found);
  }

 private:
  // A NUL cannot occur in a file's path, so it keeps the two texts apart.
  static std::string key(const std::string& file, const std::string& language) {
    std::string joined = file;
    joined += '\0';
    joined += language;
    return joined;
  }
  std::unordered_map<std::string, std::vector<size_t>> m_positions;
};

}  // namespace

Result<std::vector<ApprovalRecord>> load_approvals(const AppContext& context) {
  return QMX_TRY(load_approval_store(context)).approvals;
}

Result<std::vector<ApprovalRecord>> approve_latest_batch(const AppContext& context,
                                                         std::string_view approved_by,
                                                         std::chrono::milliseconds wait) {
  // The batch state is only read, and replaced whole by its writer: it needs no lock.
  const BatchState state = QMX_TRY(load_batch_state(context));
  const OpenFile lock = QMX_TRY(take_approval_lock(context, AbsentFolder::create, wait));
  ApprovalStore store = QMX_TRY(load_approval_store(context));
  const std::string_view trimmed = trim_white_space(approved_by);
  const std::string reviewer(trimmed.empty() ? k_default_reviewer : trimmed);

  // The incremental cache is read once, when the first job needs it, takes every job's new
  // baseline in memory and is written once at the end, rather than parsed and rewritten for
  // every job. When a job fails, the baselines of the jobs before it are still written, as
  // they would be had each job written the cache itself.
  std::optional<IncrementalCache> cache;
  ApprovedIndex approved(store.approvals);
  std::vector<ApprovalRecord> made;
  const Status approved_all = [&]() -> Status {
    remove_leftover_temporary_files_below(QMX_TRY(app_data_folder(context)) / k_snapshots_folder);
    for (const BatchJob& job : state.jobs) {
      if (job.status != job_status::k_completed && job.status != job_status::k_unchanged) continue;
      const DocumentFingerprint fingerprint = QMX_TRY(fingerprint_document(job.file));
      const std::string& snapshotted = job.output.empty() ? job.file : job.output;
      const std::string bytes = QMX_TRY(read_file_bytes(snapshotted));

      const std::string id = fmt::format("approval-{}-{}", unix_milliseconds(utc_now()),
                                         fnv1a64_hex(job.file + job.language));
      const fs::path snapshot = QMX_TRY(app_data_folder(context)) / k_snapshots_folder / id /
                                last_component(snapshotted).value_or("translation.bin");
      QMX_TRY(ensure_parent_folder(snapshot));
      QMX_TRY(write_file_atomically(snapshot, bytes, k_data_file_mode));

      approved.supersede(store.approvals, job.file, job.language);
      // The document is fingerprinted afresh for its baseline, as a single approval does.
      DocumentFingerprint baseline = QMX_TRY(fingerprint_document(job.file));
      if (!cache) cache = QMX_TRY(load_incremental_cache(context));
      apply_approved_translations(*cache, job.file, job.language, std::move(baseline));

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
      record.status = record_status::k_approved;
      store.approvals.push_back(record);
      approved.add(store.approvals, store.approvals.size() - 1);
      made.push_back(std::move(record));
    }
    return {};
  }();
  if (cache) {
    const Status saved = save_incremental_cache(context, *cache);
    if (!approved_all) return fail(approved_all.error());
    QMX_TRY(saved);
  }
  QMX_TRY(approved_all);
  QMX_TRY(save_approval_store(context, store));
  return made;
}

Result<ApprovalRecord> rollback_approval(const AppContext& context, std::string_view approval_id,
                                         std::chrono::milliseconds wait) {
  const OpenFile lock = QMX_TRY(take_approval_lock(context, AbsentFolder::skip, wait));
  ApprovalStore store = QMX_TRY(load_approval_store(context));
  auto chosen =
      std::find_if(store.approvals.begin(), store.approvals.end(),
                   [&](const ApprovalRecord& record) { return record.id == approval_id; });
  if (chosen == store.approvals.end()) return fail(std::string(k_not_found));
  QMX_TRY(copy_file_atomically(chosen->snapshot_path, chosen->output_file));
  supersede(store.approvals, chosen->source_file, chosen->language);
  chosen->status = record_status::k_approved;
  ApprovalRecord answer = *chosen;
  QMX_TRY(save_approval_store(context, store));
  return answer;
}

}  // namespace qmx
