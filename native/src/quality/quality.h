#pragma once

// Predicted layout and terminology risks of translating one document into one language, from the
// source document's content blocks, fixed tables and the glossary and memory texts alone: no
// translated file is read and no provider is called.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "incremental/records.h"
#include "office/content_blocks.h"
#include "support/json.h"
#include "support/result.h"

namespace qmx {

// The severities of warnings and page scores, as they are stored and sent.
namespace severity_level {
inline constexpr std::string_view k_safe = "safe";  // page scores only
inline constexpr std::string_view k_warning = "warning";
inline constexpr std::string_view k_critical = "critical";
}  // namespace severity_level

struct QaWarning {
  std::string file;
  std::string language;
  std::string location;
  std::string severity;  // "warning" or "critical"
  std::string message;
  std::string element_type;
  uint8_t risk_score = 0;
  uint64_t source_characters = 0;
  uint64_t estimated_translated_characters = 0;
  std::string health_area;

  bool operator==(const QaWarning&) const = default;
};

// The layout risk of one content block.
struct PageScore {
  std::string location;
  std::string element_type;
  uint8_t risk_score = 0;
  std::string severity;      // "safe", "warning" or "critical"
  uint64_t issue_count = 0;  // layout warnings made for the block

  bool operator==(const PageScore&) const = default;
};

struct HealthScore {
  std::string file;
  std::string language;
  uint8_t formatting_preservation_score = 0;
  uint8_t overflow_risk_score = 0;
  uint8_t translation_consistency_score = 0;
  uint8_t protected_terms_score = 0;
  uint8_t incremental_reuse_score = 0;
  uint8_t overall_score = 0;
  std::string label;  // "Excellent", "Good", "Needs Review" or "High Risk"

  bool operator==(const HealthScore&) const = default;
};

struct DocumentQuality {
  std::string file;
  std::string language;
  std::vector<QaWarning> layout_warnings;
  std::vector<QaWarning> terminology_warnings;
  std::vector<PageScore> page_scores;  // one per content block, in block order
  HealthScore health;

  bool operator==(const DocumentQuality&) const = default;
};

// The prediction for one block: translated length, risk 0..100, severity and the messages that
// become warnings unless the block is "safe".
struct BlockLayoutRisk {
  uint64_t estimate = 0;
  uint8_t risk_score = 0;
  std::string severity;
  std::vector<std::string> messages;
};

// Whether the adaptive layout preset is on: it lowers the expected growth of some block kinds.
enum class LayoutMode { Fixed, Adaptive };

BlockLayoutRisk block_layout_risk(std::string_view kind, uint64_t text_length,
                                  std::string_view language, LayoutMode layout);

// Consistency warnings (one source with several targets) followed by protected-term warnings,
// over the glossary's terms and then the memory's.
std::vector<QaWarning> terminology_warnings(const std::string& file, const std::string& language,
                                            const std::vector<ContentBlock>& blocks,
                                            std::string_view glossary, std::string_view memory);

// `plan` is null when the document has none; it feeds only the reuse score.
HealthScore health_score(const std::string& file, const std::string& language,
                         const std::vector<QaWarning>& layout_warnings,
                         const std::vector<QaWarning>& terminology_warnings,
                         const IncrementalPlan* plan);

// The whole assessment over blocks already cut from the document.
DocumentQuality assess_content_blocks(const std::string& path, const std::string& language,
                                      const std::vector<ContentBlock>& blocks,
                                      std::string_view glossary, std::string_view memory,
                                      LayoutMode layout, const IncrementalPlan* plan);

// Fingerprints the document at `path` and assesses its blocks. Fails only with the
// fingerprinting message, unchanged.
Result<DocumentQuality> assess_document_quality(const std::string& path,
                                                const std::string& language,
                                                std::string_view glossary, std::string_view memory,
                                                LayoutMode layout, const IncrementalPlan* plan);

// One warning when the translated text grew by more than a third of the source (whole numbers),
// none otherwise.
std::vector<QaWarning> overflow_warning(const std::string& file, const std::string& language,
                                        uint64_t source_characters, uint64_t translated_characters);

// JSON forms: objects with the fields in declaration order. Only a warning is read back; it may
// also be given as an array of its ten values in field order.
Json qa_warning_to_json(const QaWarning& warning);
Json page_score_to_json(const PageScore& score);
Json health_score_to_json(const HealthScore& score);
Json document_quality_to_json(const DocumentQuality& quality);
Result<QaWarning> qa_warning_from_json(const Json& value);

}  // namespace qmx
