#pragma once

// The incremental cache "incremental-cache.json": for every approved document the content blocks
// it had at its last approval (one baseline shared by all its languages), and an entry for every
// document, language and block ever approved.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "office/content_blocks.h"
#include "support/app_context.h"
#include "support/json.h"
#include "support/kept_reading.h"
#include "support/result.h"
#include "support/time.h"

namespace qmx {

struct ApprovedTranslation {
  std::string block_id;
  std::string source_fingerprint;
  std::string language;
  // FNV-1a 64 of "{source_fingerprint}:{language}:{block_id}", 16 hexadecimal digits.
  std::string translation_fingerprint;
  UtcTime approved_at{};

  bool operator==(const ApprovedTranslation&) const = default;
};

struct IncrementalCache {
  // Keyed by document_key.
  std::map<std::string, DocumentFingerprint> documents;
  // Keyed by "{document key}::{language}::{block id}". Written, never read for a decision.
  std::map<std::string, ApprovedTranslation> approved_translations;

  bool operator==(const IncrementalCache&) const = default;
};

// The key under which the cache keeps a document: the resolved absolute path of the file that
// `path` opens (links resolved), with invalid UTF-8 replaced by U+FFFD; the text unchanged when
// the file cannot be opened or resolved.
std::string document_key(const std::string& path);

// "{document key}::{language}::{block id}".
std::string translation_key(std::string_view key, std::string_view language,
                            std::string_view block_id);

// The data folder joined with "incremental-cache.json", or the path service's message.
Result<std::filesystem::path> incremental_cache_path(const AppContext& context);

// An empty cache when the file does not exist (nothing is written); else the file parsed. Both
// top-level keys are required and may not repeat; a key repeated inside either map keeps its
// last value. Failures: the path service's message, the system's error text, the JSON reader's
// message with where reading stopped ("missing field `approved_translations` at line 3 column 1").
Result<IncrementalCache> load_incremental_cache(const AppContext& context);

// Replaces the whole file atomically in the pretty form, creating the data folder.
Status save_incremental_cache(const AppContext& context, const IncrementalCache& cache);

// The cache as load_incremental_cache reads it, parsed again only when the file changed since
// `kept` was read (same failures).
using KeptCache = KeptReading<IncrementalCache>;
Result<const IncrementalCache*> read_kept_cache(const AppContext& context, KeptCache& kept);

// JSON forms of the file.
Json approved_translation_to_json(const ApprovedTranslation& entry);
Result<ApprovedTranslation> approved_translation_from_json(const Json& value);
Json incremental_cache_to_json(const IncrementalCache& cache);
std::string serialize_incremental_cache(const IncrementalCache& cache);
Result<IncrementalCache> parse_incremental_cache(std::string_view text);

}  // namespace qmx
