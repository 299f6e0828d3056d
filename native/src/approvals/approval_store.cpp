/*
 * Converts approval records and the whole store between their structs and JSON, and loads, saves
 * and queries the store file in the data folder. Loading resolves the path, answers an empty store
 * when the file is absent and otherwise parses it record by record. find_approved_record scans the
 * records in stored order, and lookup_approval_status builds on it with a store kept in a
 * KeptApprovalStore, turning every failure into a draft status.
 */
#include "approvals/approval_store.h"

#include <optional>
#include <string>
#include <utility>

#include "batch_state/batch_state.h"
#include "support/data_folder.h"

namespace qmx {

namespace {

constexpr std::string_view k_store_file = "approval-baselines.json";

}  // namespace

// The keys are written in the struct's field order, and the date goes out as RFC 3339 text.
Json approval_record_to_json(const ApprovalRecord& record) {
  Json json = Json::object();
  json["id"] = record.id;
  json["language"] = record.language;
  json["file_name"] = record.file_name;
  json["source_file"] = record.source_file;
  json["output_file"] = record.output_file;
  json["snapshot_path"] = record.snapshot_path;
  json["approved_date"] = format_rfc3339(record.approved_date);
  json["approved_by"] = record.approved_by;
  json["source_fingerprint"] = record.source_fingerprint;
  json["translation_fingerprint"] = record.translation_fingerprint;
  json["status"] = record.status;
  return json;
}

Json approval_records_to_json(const std::vector<ApprovalRecord>& records) {
  Json json = Json::array();
  for (const ApprovalRecord& record : records) json.push_back(approval_record_to_json(record));
  return json;
}

// Fields are checked in field order and the first one that is missing or of the wrong kind ends
// the read, so a record with several bad fields reports only the earliest.
Result<ApprovalRecord> approval_record_from_json(const Json& value) {
  QMX_TRY(expect_object(value, "struct ApprovalRecord"));
  ApprovalRecord record;
  record.id = QMX_TRY(read_text(value, "id"));
  record.language = QMX_TRY(read_text(value, "language"));
  record.file_name = QMX_TRY(read_text(value, "file_name"));
  record.source_file = QMX_TRY(read_text(value, "source_file"));
  record.output_file = QMX_TRY(read_text(value, "output_file"));
  record.snapshot_path = QMX_TRY(read_text(value, "snapshot_path"));
  record.approved_date = QMX_TRY(read_time(value, "approved_date"));
  record.approved_by = QMX_TRY(read_text(value, "approved_by"));
  record.source_fingerprint = QMX_TRY(read_text(value, "source_fingerprint"));
  record.translation_fingerprint = QMX_TRY(read_text(value, "translation_fingerprint"));
  record.status = QMX_TRY(read_text(value, "status"));
  return record;
}

std::string serialize_approval_store(const ApprovalStore& store) {
  Json json = Json::object();
  json["approvals"] = approval_records_to_json(store.approvals);
  return to_pretty_json(json);
}

Result<ApprovalStore> parse_approval_store(std::string_view text) {
  // The records are read one by one as the parse goes, so a large store is never held as a
  // whole tree besides its records. The first record that cannot be read is the failure.
  ApprovalStore store;
  std::optional<std::string> failure;
  // Called for each element of the "/approvals" array; once a record has failed, later elements
  // are skipped, so the error kept is the first one.
  const ElementSink sink = [&](std::string_view, std::string&&, const Json& element) {
    if (failure) return;
    auto record = approval_record_from_json(element);
    if (!record) {
      failure = std::move(record.error());
      return;
    }
    store.approvals.push_back(std::move(*record));
  };
  auto value = parse_json_streaming(text, {"/approvals"}, sink);
  if (!value) return fail(with_text_position(text, value.error()));
  // The store's own shape is checked before any record error is reported, so a store whose
  // "approvals" is not an array reports that instead of a record failure; either kind gets the
  // text position attached.
  const Status checked = [&]() -> Status {
    QMX_TRY(expect_object(*value, "struct ApprovalStore"));
    const Json* approvals = QMX_TRY(read_field(*value, "approvals"));
    if (!approvals->is_array()) return fail(invalid_type(*approvals, "a sequence"));
    if (failure) return fail(*failure);
    return {};
  }();
  if (!checked) return fail(with_text_position(text, checked.error()));
  return store;
}

Result<std::filesystem::path> approval_store_path(const AppContext& context) {
  return app_data_path(context, k_store_file);
}

Result<ApprovalStore> load_approval_store(const AppContext& context) {
  const std::filesystem::path path = QMX_TRY(approval_store_path(context));
  // A missing file is an empty store and nothing is created; a file that exists but cannot be read
  // fails with the system's text.
  if (!has_metadata(path)) return ApprovalStore{};
  const std::string text = QMX_TRY(read_file_bytes(path));
  return parse_approval_store(text);
}

Status save_approval_store(const AppContext& context, const ApprovalStore& store) {
  return write_data_file(context, k_store_file, serialize_approval_store(store));
}

std::optional<ApprovalRecord> find_approved_record(const std::vector<ApprovalRecord>& records,
                                                   std::string_view path,
                                                   std::string_view language) {
  // Matches on source_file, not output_file, and answers a copy of the first hit, so when several
  // records match the earliest in the list wins.
  for (const ApprovalRecord& record : records) {
    if (record.source_file == path && record.language == language &&
        record.status == record_status::k_approved) {
      return record;
    }
  }
  return std::nullopt;
}

std::string lookup_approval_status(const std::string& path, const std::string& language,
                                   const AppContext& context, KeptApprovalStore& kept) {
  // An unreadable store must not stop a batch: its jobs simply count as drafts.
  const auto store_path = approval_store_path(context);
  if (!store_path) return std::string(job_approval::k_draft);
  // The kept store is keyed by the store path's text, so the file is parsed again only when it has
  // changed since the last read.
  const auto store =
      read_kept(kept, store_path->string(), [&] { return load_approval_store(context); });
  if (!store) return std::string(job_approval::k_draft);
  // The lookup uses the path text as given, so "a/b.pptx" and "a/./b.pptx" are different keys and
  // the second counts as a draft.
  const auto record = find_approved_record((*store)->approvals, path, language);
  return std::string(record ? job_approval::k_approved : job_approval::k_draft);
}

}  // namespace qmx
