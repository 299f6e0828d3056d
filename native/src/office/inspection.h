#pragma once

// Document inspection: reads a DOCX or PPTX package without changing it and sums up its
// translatable characters and structural elements in a DocumentProfile.

#include <cstdint>
#include <string>
#include <string_view>

#include "office/package.h"
#include "support/json.h"
#include "support/result.h"

namespace qmx {

// "Word" or "PowerPoint", the text form of a kind in records.
std::string_view document_kind_text(DocumentKind kind);

// Marker counts over the translatable parts; every counter starts at 0.
struct ElementSummary {
  uint64_t titles = 0;
  uint64_t bullet_points = 0;
  uint64_t tables = 0;
  uint64_t charts = 0;
  uint64_t speaker_notes = 0;
  uint64_t captions = 0;
  uint64_t smart_art = 0;
  uint64_t callouts = 0;

  bool operator==(const ElementSummary&) const = default;
};

struct DocumentProfile {
  std::string path;  // exactly as passed in
  DocumentKind kind = DocumentKind::Word;
  std::string base_name;
  std::string extension;  // lower-cased
  // Characters of the trimmed, decoded run texts of all translatable parts; at least 1.
  uint64_t estimated_characters = 1;
  ElementSummary element_summary;

  bool operator==(const DocumentProfile&) const = default;
};

// Fails with the first failure met: "Unsupported file extension: {}", the two size messages,
// "Could not open {}: {}", "{} is not a readable Office file: {}", or the archive reader's own
// text for an entry that cannot be fetched or a translatable part that cannot be read, or
// "Not enough memory to read {}".
Result<DocumentProfile> inspect_document(const std::string& path);

// The JSON forms (written compact inside the batch estimate); profiles are never read back.
Json element_summary_to_json(const ElementSummary& summary);
Json document_profile_to_json(const DocumentProfile& profile);

}  // namespace qmx
