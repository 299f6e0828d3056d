/*
 * Estimates how a document's translated text may fit its layout and where its terminology
 * conflicts, and condenses both into health scores, with JSON writers and a warning reader.
 * assess_document_quality fingerprints the file and passes its blocks to assess_content_blocks.
 * That function runs block_layout_risk on each block, keeps the messages of blocks that are not
 * safe as layout warnings, records a page score for every block, adds terminology_warnings, and
 * then computes health_score from both warning lists and an optional incremental plan. The writers
 * emit each struct as an object keyed by its field names, and qa_warning_from_json reads a warning
 * back from such an object or from a ten-element array in the same field order.
 */
#include "quality/quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "support/text.h"
#include "translator/glossary.h"

namespace qmx {

namespace {

// The expected growth of the text in the target language; any language not listed grows by 1.14.
double language_factor(std::string_view language) {
  if (language == "Japanese" || language == "Chinese") return 0.76;
  if (language == "Spanish") return 1.2;
  if (language == "German") return 1.32;
  if (language == "French") return 1.24;
  if (language == "Arabic" || language == "Hebrew") return 1.16;
  return 1.14;
}

// Adaptive layout shortens the wording most where the shapes are most fixed.
double adaptive_multiplier(std::string_view kind) {
  if (kind == "smart_art" || kind == "slide" || kind == "chart") return 0.82;
  if (kind == "table") return 0.88;
  return 0.92;
}

// The approximate number of characters a container of each kind holds; an unlisted kind gets 520.
uint64_t capacity_of(std::string_view kind) {
  if (kind == "slide") return 820;
  if (kind == "chart") return 90;
  if (kind == "table") return 260;
  if (kind == "header" || kind == "footer") return 130;
  if (kind == "comment") return 420;
  if (kind == "smart_art") return 140;
  if (kind == "paragraph") return 760;
  if (kind == "speaker_notes") return 2200;
  if (kind == "supporting_text") return 600;
  return 520;
}

// Added to the raw risk, so crowded kinds such as charts score higher at the same fill.
double kind_bonus(std::string_view kind) {
  if (kind == "smart_art") return 12;
  if (kind == "chart") return 14;
  if (kind == "table") return 10;
  if (kind == "slide") return 6;
  return 0;
}

// A floating-point value stored in an unsigned whole number is first limited to its range.
uint64_t to_u64(double value) {
  // The negated comparison also catches NaN, so NaN and negatives give 0, and anything at or above
  // 2^64 saturates instead of being converted out of range.
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// Rounds and limits to 0..100, with NaN giving 0; for example 99.5 rounds to 100 and -3 gives 0.
uint8_t round_score(double value) {
  const double rounded = std::round(value);  // halves away from zero
  if (!(rounded > 0)) return 0;
  if (rounded >= 100) return 100;
  return static_cast<uint8_t>(rounded);
}

uint8_t clamp_score(int64_t value) {
  return static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 100));
}

std::string kind_label(std::string_view kind) {
  std::string label(kind);
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

// A score of 80 or more is critical, 55 to 79 is a warning, and anything lower is safe.
std::string severity_of(uint8_t risk) {
  if (risk >= 80) return std::string(severity_level::k_critical);
  if (risk >= 55) return std::string(severity_level::k_warning);
  return std::string(severity_level::k_safe);
}

}  // namespace

// Traced for a chart of 60 characters in German with adaptive layout: the factor is 1.32 × 0.82 =
// 1.0824, the estimate is ceil(64.94) = 65, and the ratio is 65/90 ≈ 0.722. The expansion is 65/60
// ≈ 1.083, so the penalty is 0.083 × 48 = 4.0. The risk is 49.1 + 4.0 + 14 = 67.1, which rounds to
// 67, a warning, with the chart-overlap and wrapping messages.
BlockLayoutRisk block_layout_risk(std::string_view kind, uint64_t text_length,
                                  std::string_view language, LayoutMode layout) {
  double factor = language_factor(language);
  if (layout == LayoutMode::Adaptive) factor *= adaptive_multiplier(kind);
  const double length = static_cast<double>(text_length);
  const uint64_t estimate = to_u64(std::ceil(factor * length));
  const uint64_t capacity = capacity_of(kind);
  const double ratio = static_cast<double>(estimate) / static_cast<double>(capacity);
  // An empty block has no expansion and no penalty, so its risk is only the kind bonus; an empty
  // chart scores 14 and is safe.
  const double expansion = text_length == 0 ? 0 : static_cast<double>(estimate) / length;
  const double penalty = text_length == 0 ? 0 : std::max(expansion - 1, 0.0) * 48;
  const double risk = ratio * 68 + penalty + kind_bonus(kind);

  BlockLayoutRisk result;
  result.estimate = estimate;
  result.risk_score = round_score(risk);
  result.severity = severity_of(result.risk_score);

  const std::string label = kind_label(kind);
  // Only one of the two fill messages can appear: overflow above 1, or close to the limit above
  // 0.85.
  if (ratio > 1) {
    result.messages.push_back(fmt::format(
        "{} text may overflow: estimated {} translated characters for an approximate {} "
        "character container.",
        label, estimate, capacity));
  } else if (ratio > 0.85) {
    result.messages.push_back(
        fmt::format("{} is close to its layout limit and may clip after translation.", label));
  }
  if (text_length > 0 && expansion > 1.28) {
    result.messages.push_back("Language expansion is high enough to threaten the current layout.");
  }
  // These thresholds compare the absolute estimate, not the fill ratio, so a long slide text can
  // warn about wrapping well below its capacity.
  if ((kind == "slide" && estimate > 150) || (kind == "chart" && estimate > 54) ||
      (kind == "smart_art" && estimate > 88)) {
    result.messages.push_back(
        fmt::format("{} may wrap onto extra lines and change the visual balance.", label));
  }
  if (kind == "smart_art" && ratio > 0.72) {
    result.messages.push_back("SmartArt text may become crowded inside fixed shapes.");
  }
  if (kind == "table" && ratio > 0.78) {
    result.messages.push_back("Table cells may overflow or force unwanted wrapping.");
  }
  if (kind == "chart" && ratio > 0.7) {
    result.messages.push_back("Chart labels or titles may overlap nearby chart elements.");
  }
  return result;
}

std::vector<QaWarning> terminology_warnings(const std::string& file, const std::string& language,
                                            const std::vector<ContentBlock>& blocks,
                                            std::string_view glossary, std::string_view memory) {
  // Glossary and memory terms are judged as one list, so a conflict between the two counts the
  // same as one within either.
  std::vector<GlossaryTerm> terms = parse_terms(glossary, TermList::Glossary);
  for (GlossaryTerm& term : parse_terms(memory, TermList::Memory)) terms.push_back(std::move(term));

  // std::string orders by unsigned bytes, which is the byte order of the UTF-8 texts.
  std::map<std::string, std::set<std::string>> targets_by_source;
  // Sources are grouped case-insensitively, and the set both sorts the targets and drops exact
  // duplicates. For example, "Cloud"→"Nube" and "cloud"→"nube" give one warning for 'cloud'
  // listing "Nube, nube", while two identical targets give none.
  for (const GlossaryTerm& term : terms)
    targets_by_source[to_lower(term.source)].insert(term.target);

  std::vector<QaWarning> warnings;
  for (const auto& [source, targets] : targets_by_source) {
    // A source with a single distinct target is consistent.
    if (targets.size() < 2) continue;
    std::string joined;
    for (const std::string& target : targets) {
      if (!joined.empty()) joined += ", ";
      joined += target;
    }
    warnings.push_back(QaWarning{
        .file = file,
        .language = language,
        .location = "glossary and translation memory",
        .severity = std::string(severity_level::k_warning),
        .message =
            fmt::format("'{}' has multiple approved translations configured: {}.", source, joined),
        .element_type = "terminology",
        .risk_score = 72,
        .source_characters = scalar_count(source),
        .estimated_translated_characters = 0,
        .health_area = "consistency",
    });
  }

  // Lower-case every excerpt once; each protected term searches them all.
  std::vector<std::string> lowered_excerpts;
  // The excerpts are lowered only when some term is protected; otherwise the vector stays empty
  // and every count below would be zero.
  const bool any_protected = std::any_of(
      terms.begin(), terms.end(), [](const GlossaryTerm& term) { return term.protected_term; });
  if (any_protected) {
    lowered_excerpts.reserve(blocks.size());
    for (const ContentBlock& block : blocks)
      lowered_excerpts.push_back(to_lower(block.text_excerpt));
  }
  for (const GlossaryTerm& term : terms) {
    // A protected term mapped to itself is allowed to appear anywhere; only one with a different
    // output is checked.
    if (!term.protected_term || term.target == term.source) continue;
    const std::string needle = to_lower(term.source);
    // Counts blocks, not occurrences: a term found three times in one block counts once. Matching
    // is a plain substring test on the excerpts, so it can match inside longer words.
    const auto count = static_cast<uint64_t>(
        std::count_if(lowered_excerpts.begin(), lowered_excerpts.end(),
                      [&](const std::string& excerpt) { return contains(excerpt, needle); }));
    // One appearance is not reported; two or more blocks give a critical warning with a fixed risk
    // of 88. A term listed twice is reported twice.
    if (count < 2) continue;
    warnings.push_back(QaWarning{
        .file = file,
        .language = language,
        .location = "protected glossary terms",
        .severity = std::string(severity_level::k_critical),
        .message = fmt::format(
            "Protected term '{}' is configured with a different output and appears in {} content "
            "blocks.",
            term.source, count),
        .element_type = "protected_term",
        .risk_score = 88,
        .source_characters = scalar_count(term.source),
        .estimated_translated_characters = scalar_count(term.target),
        .health_area = "protected_terms",
    });
  }
  return warnings;
}

// The formatting and overflow scores come only from the layout warnings; the consistency and
// protected-term scores come only from the terminology warnings.
HealthScore health_score(const std::string& file, const std::string& language,
                         const std::vector<QaWarning>& layout_warnings,
                         const std::vector<QaWarning>& terminology_warnings,
                         const IncrementalPlan* plan) {
  int64_t highest_risk = 0;
  int64_t criticals = 0;
  for (const QaWarning& warning : layout_warnings) {
    highest_risk = std::max<int64_t>(highest_risk, warning.risk_score);
    if (warning.severity == severity_level::k_critical) ++criticals;
  }
  // Thirteen criticals already bring the score to 0; stop counting there so that the product
  // cannot overflow.
  const int64_t formatting = 100 - highest_risk / 2 - 8 * std::min<int64_t>(criticals, 13);

  // Each terminology warning costs 8 points, or 16 when critical, and a protected-term warning
  // also costs 10, or 18 when critical. The caps at 101 keep the sums bounded while still driving
  // the score to 0.
  int64_t consistency_penalty = 0;
  int64_t protected_penalty = 0;
  for (const QaWarning& warning : terminology_warnings) {
    const bool critical = warning.severity == severity_level::k_critical;
    consistency_penalty = std::min<int64_t>(consistency_penalty + (critical ? 16 : 8), 101);
    if (warning.health_area == "protected_terms") {
      protected_penalty = std::min<int64_t>(protected_penalty + (critical ? 18 : 10), 101);
    }
  }

  uint8_t reuse = 0;
  if (plan != nullptr) {
    const uint64_t total =
        plan->changed_blocks + plan->unchanged_blocks + plan->needs_review_blocks;
    // With no plan the reuse score is 0; a plan with no blocks scores 100. Otherwise it is the
    // rounded share of unchanged blocks, so 3 unchanged out of 4 gives 75.
    reuse = total == 0 ? 100
                       : round_score(static_cast<double>(plan->unchanged_blocks) /
                                     static_cast<double>(total) * 100);
  }

  HealthScore health;
  health.file = file;
  health.language = language;
  health.formatting_preservation_score = clamp_score(formatting);
  health.overflow_risk_score = clamp_score(100 - highest_risk);
  health.translation_consistency_score = clamp_score(100 - consistency_penalty);
  health.protected_terms_score = clamp_score(100 - protected_penalty);
  health.incremental_reuse_score = reuse;
  const int64_t weighted = 30 * int64_t{health.formatting_preservation_score} +
                           25 * int64_t{health.overflow_risk_score} +
                           20 * int64_t{health.translation_consistency_score} +
                           15 * int64_t{health.protected_terms_score} + 10 * int64_t{reuse};
  // Integer division truncates: all scores at 100 except a reuse of 0 gives 9000 / 100 = 90, which
  // is just "Excellent", while 8999 would give 89, "Good".
  health.overall_score = clamp_score(weighted / 100);
  if (health.overall_score >= 90) {
    health.label = "Excellent";
  } else if (health.overall_score >= 75) {
    health.label = "Good";
  } else if (health.overall_score >= 55) {
    health.label = "Needs Review";
  } else {
    health.label = "High Risk";
  }
  return health;
}

// Every block gets a page score, even a safe one.
DocumentQuality assess_content_blocks(const std::string& path, const std::string& language,
                                      const std::vector<ContentBlock>& blocks,
                                      std::string_view glossary, std::string_view memory,
                                      LayoutMode layout, const IncrementalPlan* plan) {
  DocumentQuality quality;
  quality.file = path;
  quality.language = language;
  quality.page_scores.reserve(blocks.size());
  for (const ContentBlock& block : blocks) {
    BlockLayoutRisk risk = block_layout_risk(block.kind, block.text_length, language, layout);
    uint64_t issues = 0;
    // A safe block's messages are dropped. A 10-character German paragraph has an expansion of
    // 1.4, which yields the expansion message, yet its risk of about 20 is safe, so no warning is
    // kept.
    if (risk.severity != severity_level::k_safe) {
      // The messages are moved out of the risk result, which is not read again. Each one becomes
      // its own warning carrying the block's shared risk score and estimate.
      for (std::string& message : risk.messages) {
        quality.layout_warnings.push_back(QaWarning{
            .file = path,
            .language = language,
            .location = block.label,
            .severity = risk.severity,
            .message = std::move(message),
            .element_type = block.kind,
            .risk_score = risk.risk_score,
            .source_characters = block.text_length,
            .estimated_translated_characters = risk.estimate,
            .health_area = "formatting",
        });
        ++issues;
      }
    }
    quality.page_scores.push_back(PageScore{
        .location = block.label,
        .element_type = block.kind,
        .risk_score = risk.risk_score,
        .severity = risk.severity,
        .issue_count = issues,
    });
  }
  quality.terminology_warnings = terminology_warnings(path, language, blocks, glossary, memory);
  quality.health =
      health_score(path, language, quality.layout_warnings, quality.terminology_warnings, plan);
  return quality;
}

Result<DocumentQuality> assess_document_quality(const std::string& path,
                                                const std::string& language,
                                                std::string_view glossary, std::string_view memory,
                                                LayoutMode layout, const IncrementalPlan* plan) {
  // Fails with the fingerprinting error when the document cannot be read.
  const DocumentFingerprint fingerprint = QMX_TRY(fingerprint_document(path));
  return assess_content_blocks(path, language, fingerprint.blocks, glossary, memory, layout, plan);
}

// Traced for a source of 300 characters: 400 translated characters stay within the allowance of
// 300 / 3 = 100 extra and give nothing, while 401 give the warning.
std::vector<QaWarning> overflow_warning(const std::string& file, const std::string& language,
                                        uint64_t source_characters,
                                        uint64_t translated_characters) {
  // translated > source + source / 3, written so that a huge source cannot wrap around.
  if (translated_characters <= source_characters ||
      translated_characters - source_characters <= source_characters / 3) {
    return {};
  }
  return {QaWarning{
      .file = file,
      .language = language,
      .location = "document text boxes",
      .severity = std::string(severity_level::k_warning),
      .message = "Translated text may overflow in one or more text containers.",
      .element_type = "text",
      .risk_score = 68,
      .source_characters = source_characters,
      .estimated_translated_characters = translated_characters,
      .health_area = "overflow",
  }};
}

// The key names are the field names, and qa_warning_from_json reads the same keys, so a written
// warning reads back unchanged.
Json qa_warning_to_json(const QaWarning& warning) {
  Json json = Json::object();
  json["file"] = warning.file;
  json["language"] = warning.language;
  json["location"] = warning.location;
  json["severity"] = warning.severity;
  json["message"] = warning.message;
  json["element_type"] = warning.element_type;
  json["risk_score"] = warning.risk_score;
  json["source_characters"] = warning.source_characters;
  json["estimated_translated_characters"] = warning.estimated_translated_characters;
  json["health_area"] = warning.health_area;
  return json;
}

Json page_score_to_json(const PageScore& score) {
  Json json = Json::object();
  json["location"] = score.location;
  json["element_type"] = score.element_type;
  json["risk_score"] = score.risk_score;
  json["severity"] = score.severity;
  json["issue_count"] = score.issue_count;
  return json;
}

Json health_score_to_json(const HealthScore& score) {
  Json json = Json::object();
  json["file"] = score.file;
  json["language"] = score.language;
  json["formatting_preservation_score"] = score.formatting_preservation_score;
  json["overflow_risk_score"] = score.overflow_risk_score;
  json["translation_consistency_score"] = score.translation_consistency_score;
  json["protected_terms_score"] = score.protected_terms_score;
  json["incremental_reuse_score"] = score.incremental_reuse_score;
  json["overall_score"] = score.overall_score;
  json["label"] = score.label;
  return json;
}

// The arrays keep the order of the vectors.
Json document_quality_to_json(const DocumentQuality& quality) {
  Json layout = Json::array();
  for (const QaWarning& warning : quality.layout_warnings) {
    layout.push_back(qa_warning_to_json(warning));
  }
  Json terminology = Json::array();
  for (const QaWarning& warning : quality.terminology_warnings) {
    terminology.push_back(qa_warning_to_json(warning));
  }
  Json pages = Json::array();
  for (const PageScore& score : quality.page_scores) pages.push_back(page_score_to_json(score));

  Json json = Json::object();
  json["file"] = quality.file;
  json["language"] = quality.language;
  json["layout_warnings"] = std::move(layout);
  json["terminology_warnings"] = std::move(terminology);
  json["page_scores"] = std::move(pages);
  json["health"] = health_score_to_json(quality.health);
  return json;
}

namespace {

constexpr std::string_view k_qa_warning_type = "struct QaWarning";
constexpr size_t k_qa_warning_fields = 10;

// Accepts only integer JSON from 0 to 255, although the scores produced here never exceed 100; a
// floating-point 72.0 is refused as the wrong type.
Result<uint8_t> json_risk_score(const Json& value) {
  if (!value.is_number_integer()) return fail(invalid_type(value, "u8"));
  // A value built in memory may hold a non-negative number as signed, so both ends are checked
  // whichever way it is stored.
  if (value.is_number_unsigned() ? value.get<uint64_t>() > 255
                                 : (value.get<int64_t>() < 0 || value.get<int64_t>() > 255)) {
    return fail(fmt::format("invalid value: {}, expected u8", describe_json_value(value)));
  }
  // The range was checked above, so reading the value as signed is exact whether it is stored
  // signed or unsigned.
  return static_cast<uint8_t>(value.get<int64_t>());
}

// The order matches both the struct's fields and the element order of the array form.
constexpr std::string_view k_qa_warning_keys[k_qa_warning_fields] = {
    "file",       "language",          "location",
    "severity",   "message",           "element_type",
    "risk_score", "source_characters", "estimated_translated_characters",
    "health_area"};

// Reads the ten values in field order; `field(i)` gives the i-th one or the missing-field
// message. The first failure, in field order, is the result.
template <class FieldAt>
Result<QaWarning> read_qa_warning_fields(FieldAt field) {
  // The i-th value, converted.
  auto read = [&](size_t i, auto convert) -> decltype(convert(Json())) {
    // A missing value returns the lookup's own failure from the enclosing lambda, and that failure
    // is then passed on by the caller's QMX_TRY.
    const Json* value = QMX_TRY(field(i));
    return convert(*value);
  };
  QaWarning warning;
  warning.file = QMX_TRY(read(0, json_text));
  warning.language = QMX_TRY(read(1, json_text));
  warning.location = QMX_TRY(read(2, json_text));
  warning.severity = QMX_TRY(read(3, json_text));
  warning.message = QMX_TRY(read(4, json_text));
  warning.element_type = QMX_TRY(read(5, json_text));
  warning.risk_score = QMX_TRY(read(6, json_risk_score));
  warning.source_characters = QMX_TRY(read(7, json_count));
  warning.estimated_translated_characters = QMX_TRY(read(8, json_count));
  warning.health_area = QMX_TRY(read(9, json_text));
  return warning;
}

}  // namespace

Result<QaWarning> qa_warning_from_json(const Json& value) {
  // The positional form must have exactly ten elements; element i is read as the field named by
  // k_qa_warning_keys[i].
  if (value.is_array()) {
    if (value.size() != k_qa_warning_fields) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                              k_qa_warning_type, k_qa_warning_fields));
    }
    return read_qa_warning_fields([&](size_t i) -> Result<const Json*> { return &value[i]; });
  }
  // Anything that is neither an array nor an object fails here, naming the struct in the message.
  QMX_TRY(expect_object(value, k_qa_warning_type));
  return read_qa_warning_fields([&](size_t i) { return read_field(value, k_qa_warning_keys[i]); });
}

}  // namespace qmx
