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

namespace {

// Appends a map in the pretty form at the second level of the file, member by member, so that
// a large cache is not built as one whole tree before it is written. The bytes are those of the
// whole tree written at once; `append_value` writes a member's value as it stands there.
template <class T, class AppendValue>
void append_pretty_map(std::string& out, const std::map<std::string, T>& map,
                       AppendValue append_value) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    append_json_string(out, key);
    out += ": ";
    append_value(out, value);
  }
  out += "\n  }";
}

// A document's pretty text, indented two levels further. Line breaks occur only between tokens:
// texts carry theirs escaped.
void append_document_fingerprint(std::string& out, const DocumentFingerprint& fingerprint) {
  for (const char c : to_pretty_json(document_fingerprint_to_json(fingerprint))) {
    out += c;
    if (c == '\n') out += "    ";
  }
}

// An approved translation as its pretty JSON object stands in the file, written field by field:
// the map holds one for every document, language and block approved, most of the file.
void append_approved_translation(std::string& out, const ApprovedTranslation& entry) {
  const auto field = [&out](std::string_view key, std::string_view value, std::string_view end) {
    out += "      \"";
    out += key;
    out += "\": ";
    append_json_string(out, value);
    out += end;
  };
  out += "{\n";
  field("block_id", entry.block_id, ",\n");
  field("source_fingerprint", entry.source_fingerprint, ",\n");
  field("language", entry.language, ",\n");
  field("translation_fingerprint", entry.translation_fingerprint, ",\n");
  field("approved_at", format_rfc3339(entry.approved_at), "\n    }");
}

}  // namespace

std::string serialize_incremental_cache(const IncrementalCache& cache) {
  std::string out = "{\n  \"documents\": ";
  append_pretty_map(out, cache.documents, append_document_fingerprint);
  out += ",\n  \"approved_translations\": ";
  append_pretty_map(out, cache.approved_translations, append_approved_translation);
  out += "\n}";
  return out;
}

namespace {

// The first failure among the values of one map, skipping values that a later one of the same
// key replaced (a repeated key keeps its last value).
class MapFailures {
 public:
  void failed(std::string key, std::string message) {
    m_failures.insert_or_assign(std::move(key), std::make_pair(m_next++, std::move(message)));
  }
  void read(const std::string& key) {
    if (!m_failures.empty()) m_failures.erase(key);
  }
  Status first() const {
    const std::pair<size_t, std::string>* earliest = nullptr;
    for (const auto& [key, failure] : m_failures) {
      if (earliest == nullptr || failure.first < earliest->first) earliest = &failure;
    }
    if (earliest != nullptr) return fail(earliest->second);
    return {};
  }

 private:
  std::map<std::string, std::pair<size_t, std::string>> m_failures;
  size_t m_next = 0;
};

template <class T>
void take_member(std::map<std::string, T>& map, MapFailures& failures, std::string key,
                 Result<T> value) {
  if (!value) {
    failures.failed(std::move(key), std::move(value.error()));
    return;
  }
  failures.read(key);
  // Our writer stores the map in key order, so the hint makes each insertion constant time.
  map.insert_or_assign(map.end(), std::move(key), std::move(*value));
}

// A map of the file, checked as read_map checks it; its members were read while parsing.
Status check_map(const Json& value, std::string_view key, const MapFailures& failures) {
  const Json* field = QMX_TRY(read_field(value, key));
  if (!field->is_object()) return fail(invalid_type(*field, "a map"));
  return failures.first();
}

}  // namespace

Result<IncrementalCache> parse_incremental_cache(std::string_view text) {
  // The two maps are read member by member as the parse goes, so a large cache is never held
  // as a whole tree besides its records.
  IncrementalCache cache;
  MapFailures document_failures;
  MapFailures translation_failures;
  const ElementSink sink = [&](std::string_view pointer, std::string&& key, const Json& element) {
    if (pointer == "/documents") {
      take_member(cache.documents, document_failures, std::move(key),
                  document_fingerprint_from_json(element));
    } else {
      take_member(cache.approved_translations, translation_failures, std::move(key),
                  approved_translation_from_json(element));
    }
  };
  auto value = parse_json_streaming(text, {"/documents", "/approved_translations"}, sink);
  if (!value) return fail(with_text_position(text, value.error()));
  const Status checked = [&]() -> Status {
    QMX_TRY(expect_object(*value, "struct IncrementalCache"));
    QMX_TRY(check_map(*value, "documents", document_failures));
    return check_map(*value, "approved_translations", translation_failures);
  }();
  if (!checked) return fail(with_text_position(text, checked.error()));
  return cache;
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

Result<const IncrementalCache*> read_kept_cache(const AppContext& context, KeptCache& kept) {
  const std::filesystem::path path = QMX_TRY(incremental_cache_path(context));
  return read_kept(kept, path.string(), [&] { return load_incremental_cache(context); });
}

}  // namespace qmx
