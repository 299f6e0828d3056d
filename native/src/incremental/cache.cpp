#include "incremental/cache.h"

#include <fmt/format.h>

#include "support/data_folder.h"
#include "support/text.h"

namespace qmx {

namespace {

constexpr std::string_view k_cache_file = "incremental-cache.json";

}  // namespace

std::string document_key(const std::string& path) {
  const auto resolved = resolved_file_path(path);
  if (!resolved) return path;
  return decode_utf8_lenient(resolved->string());
}

std::string translation_key(std::string_view key, std::string_view language,
                            std::string_view block_id) {
  return fmt::format("{}::{}::{}", key, language, block_id);
}

Result<std::filesystem::path> incremental_cache_path(const AppContext& context) {
  return app_data_path(context, k_cache_file);
}

Json approved_translation_to_json(const ApprovedTranslation& entry) {
  Json json = Json::object();
  json["block_id"] = entry.block_id;
  json["source_fingerprint"] = entry.source_fingerprint;
  json["language"] = entry.language;
  json["translation_fingerprint"] = entry.translation_fingerprint;
  json["approved_at"] = format_rfc3339(entry.approved_at);
  return json;
}

Result<ApprovedTranslation> approved_translation_from_json(const Json& value) {
  QMX_TRY(expect_object(value, "struct ApprovedTranslation"));
  ApprovedTranslation entry;
  entry.block_id = QMX_TRY(read_text(value, "block_id"));
  entry.source_fingerprint = QMX_TRY(read_text(value, "source_fingerprint"));
  entry.language = QMX_TRY(read_text(value, "language"));
  entry.translation_fingerprint = QMX_TRY(read_text(value, "translation_fingerprint"));
  entry.approved_at = QMX_TRY(read_time(value, "approved_at"));
  return entry;
}

Json incremental_cache_to_json(const IncrementalCache& cache) {
  // The maps' keys are distinct, so each member is appended without a search for its key.
  Json documents = Json::object();
  for (const auto& [key, fingerprint] : cache.documents) {
    append_new_member(documents, key, document_fingerprint_to_json(fingerprint));
  }
  Json translations = Json::object();
  for (const auto& [key, entry] : cache.approved_translations) {
    append_new_member(translations, key, approved_translation_to_json(entry));
  }
  Json json = Json::object();
  json["documents"] = std::move(documents);
  json["approved_translations"] = std::move(translations);
  return json;
}

std::string serialize_incremental_cache(const IncrementalCache& cache) {
  return to_pretty_json(incremental_cache_to_json(cache));
}

namespace {

Result<IncrementalCache> incremental_cache_from_json(const Json& value) {
  QMX_TRY(expect_object(value, "struct IncrementalCache"));
  IncrementalCache cache;
  cache.documents =
      QMX_TRY(read_map<DocumentFingerprint>(value, "documents", document_fingerprint_from_json));
  cache.approved_translations = QMX_TRY(read_map<ApprovedTranslation>(
      value, "approved_translations", approved_translation_from_json));
  return cache;
}

}  // namespace

Result<IncrementalCache> parse_incremental_cache(std::string_view text) {
  return read_json_text(text, incremental_cache_from_json,
                        {"/documents", "/approved_translations"});
}

Result<IncrementalCache> load_incremental_cache(const AppContext& context) {
  const std::filesystem::path path = QMX_TRY(incremental_cache_path(context));
  if (!has_metadata(path)) return IncrementalCache{};
  const std::string text = QMX_TRY(read_file_bytes(path));
  return parse_incremental_cache(text);
}

Status save_incremental_cache(const AppContext& context, const IncrementalCache& cache) {
  return write_data_file(context, k_cache_file, serialize_incremental_cache(cache));
}

}  // namespace qmx
