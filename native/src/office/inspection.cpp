#include "office/inspection.h"

#include <cstring>

#include "support/text.h"

namespace qmx {

namespace {

// Characters of a run's text once decoded and trimmed. Most runs hold no reference at all, so
// they are measured without building a decoded copy.
uint64_t run_characters(std::string_view inner) {
  if (inner.find('&') == std::string_view::npos) return scalar_count(trim_white_space(inner));
  const std::string decoded = unescape_xml(inner);
  return scalar_count(trim_white_space(decoded));
}

struct MarkerCounts {
  uint64_t tables = 0;
  uint64_t bullets = 0;
  uint64_t shapes = 0;  // "<p:sp"
};

bool has_prefix_at(std::string_view text, size_t pos, std::string_view prefix) {
  return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

// Counts the markers in one pass over the '<' of the text. Every marker begins with '<' and
// holds no other '<', so occurrences can never overlap and this equals separate substring
// counts.
MarkerCounts count_markers(std::string_view text) {
  MarkerCounts counts;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (p == nullptr) break;
    const size_t pos = static_cast<size_t>(p - begin);
    if (end - p >= 5 && p[2] == ':') {
      if (p[1] == 'a') {
        if (has_prefix_at(text, pos, "<a:tbl"))
          ++counts.tables;
        else if (has_prefix_at(text, pos, "<a:bu"))
          ++counts.bullets;
      } else if (p[1] == 'w') {
        if (has_prefix_at(text, pos, "<w:tbl"))
          ++counts.tables;
        else if (has_prefix_at(text, pos, "<w:numPr"))
          ++counts.bullets;
      } else if (p[1] == 'p') {
        if (has_prefix_at(text, pos, "<p:sp")) ++counts.shapes;
      }
    }
    ++p;
  }
  return counts;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view document_kind_text(DocumentKind kind) {
  return kind == DocumentKind::PowerPoint ? "PowerPoint" : "Word";
}

Result<DocumentProfile> inspect_document(const std::string& path) {
  auto info = document_kind(path);
  if (!info) return fail(std::move(info.error()));
  if (auto size = check_file_size(path); !size) return fail(std::move(size.error()));
  auto reader = open_package(path);
  if (!reader) return fail(std::move(reader.error()));

  DocumentProfile profile;
  profile.path = path;
  profile.kind = info->kind;
  profile.base_name = std::move(info->base_name);
  profile.extension = std::move(info->extension);
  const bool word = info->kind == DocumentKind::Word;
  ElementSummary& summary = profile.element_summary;
  uint64_t characters = 0;

  const uint64_t count = reader->entry_count();
  for (uint64_t index = 0; index < count; ++index) {
    auto entry = reader->entry(index);
    if (!entry) return fail(std::move(entry.error()));
    const std::string& name = entry->name;
    // Parts that carry no translatable text are never decompressed.
    if (!is_translatable_part(word, name)) continue;
    auto part = read_part_text(*reader, index);
    if (!part) return fail(std::move(part.error()));
    const std::string_view text = part->text;

    uint64_t runs = 0;
    scan_text_runs(text, [&](const TextRun& run) {
      ++runs;
      characters += run_characters(run.inner);
    });

    const MarkerCounts markers = count_markers(text);
    summary.tables += markers.tables;
    summary.bullet_points += markers.bullets;

    if (word) {
      if (contains(name, "caption")) ++summary.captions;
      continue;
    }
    if (starts_with(name, "ppt/slides/slide")) {
      if (contains(text, "type=\"title\"") || contains(text, "type=\"ctrTitle\"")) {
        ++summary.titles;
      }
      // Every shape beyond the titles counted so far is taken for a callout; the running total
      // makes this depend on the order of the slides in the archive.
      if (markers.shapes > summary.titles) summary.callouts += markers.shapes - summary.titles;
    } else if (starts_with(name, "ppt/notesSlides/notesSlide")) {
      if (runs > 0) ++summary.speaker_notes;
    } else if (starts_with(name, "ppt/charts/chart")) {
      if (runs > 0) ++summary.charts;
    } else if (starts_with(name, "ppt/diagrams/")) {
      if (runs > 0) ++summary.smart_art;
    }
  }
  profile.estimated_characters = characters == 0 ? 1 : characters;
  return profile;
}

Json element_summary_to_json(const ElementSummary& summary) {
  Json out = Json::object();
  out["titles"] = summary.titles;
  out["bullet_points"] = summary.bullet_points;
  out["tables"] = summary.tables;
  out["charts"] = summary.charts;
  out["speaker_notes"] = summary.speaker_notes;
  out["captions"] = summary.captions;
  out["smart_art"] = summary.smart_art;
  out["callouts"] = summary.callouts;
  return out;
}

Json document_profile_to_json(const DocumentProfile& profile) {
  Json out = Json::object();
  out["path"] = profile.path;
  out["kind"] = std::string(document_kind_text(profile.kind));
  out["base_name"] = profile.base_name;
  out["extension"] = profile.extension;
  out["estimated_characters"] = profile.estimated_characters;
  out["element_summary"] = element_summary_to_json(profile.element_summary);
  return out;
}

}  // namespace qmx
