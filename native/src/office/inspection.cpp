#include "office/inspection.h"

#include <new>

#include "office/byte_search.h"
#include "office/main_part.h"
#include "support/text.h"

namespace qmx {

namespace {

// Characters of valid UTF-8 text: every byte but the continuation bytes begins one.
uint64_t utf8_characters(std::string_view text) {
  uint64_t continuation = 0;
  for (const char c : text) continuation += (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  return text.size() - continuation;
}

// Characters of a run's text once decoded and trimmed. Most runs hold no reference at all, so
// they are measured without building a decoded copy. Part text is valid UTF-8 here (invalid
// bytes were replaced when it was read), and so is what unescape_xml makes of it.
uint64_t run_characters(std::string_view inner) {
  if (inner.find('&') == std::string_view::npos) return utf8_characters(trim_white_space(inner));
  const std::string decoded = unescape_xml(inner);
  return utf8_characters(trim_white_space(decoded));
}

struct MarkerCounts {
  uint64_t tables = 0;
  uint64_t bullets = 0;
  uint64_t shapes = 0;  // "<p:sp"
};

// Counts the markers in one pass over the '<' of the text. Every marker begins with '<' and
// holds no other '<', so occurrences can never overlap and this equals separate substring
// counts.
MarkerCounts count_markers(std::string_view text) {
  MarkerCounts counts;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // Only tags of the form "<x:" followed by the first letter of a marker's name come here.
  for_each_prefixed_tag(begin, end, "tbns", [&](const char* p) {
    if (end - p < 5) return true;
    const size_t left = static_cast<size_t>(end - p);
    if (p[1] == 'a' || p[1] == 'w') {
      if (left >= 6 && p[3] == 't' && p[4] == 'b' && p[5] == 'l') {
        ++counts.tables;  // "<a:tbl", "<w:tbl"
      } else if (p[1] == 'a' ? p[3] == 'b' && p[4] == 'u'
                             : left >= 8 && std::string_view(p + 3, 5) == "numPr") {
        ++counts.bullets;  // "<a:bu", "<w:numPr"
      }
    } else if (p[1] == 'p' && p[3] == 's' && p[4] == 'p') {
      ++counts.shapes;  // "<p:sp"
    }
    return true;
  });
  return counts;
}

}  // namespace

std::string_view document_kind_text(DocumentKind kind) {
  return kind == DocumentKind::PowerPoint ? "PowerPoint" : "Word";
}

namespace {

Result<DocumentProfile> inspect_package(const std::string& path) {
  DocumentKindInfo info = QMX_TRY(document_kind(path));
  QMX_TRY(check_file_size(path));
  const ZipReader reader = QMX_TRY(open_package(path));

  DocumentProfile profile;
  profile.path = path;
  profile.kind = info.kind;
  profile.base_name = std::move(info.base_name);
  profile.extension = std::move(info.extension);
  const bool word = info.kind == DocumentKind::Word;
  ElementSummary& summary = profile.element_summary;
  uint64_t characters = 0;
  const TranslatableParts parts = QMX_TRY(translatable_parts(reader, info.kind));

  const uint64_t count = reader.entry_count();
  for (uint64_t index = 0; index < count; ++index) {
    const ZipEntryInfo entry = QMX_TRY(reader.entry(index));
    const std::string& name = entry.name;
    // Parts that carry no translatable text are never decompressed, but each must be one that
    // could be: an encrypted entry or one of an unknown method fails here as it does everywhere.
    if (!is_translatable_part(parts, name)) {
      QMX_TRY(ZipReader::check_entry(entry));
      continue;
    }
    const PartText part = QMX_TRY(read_part_text(reader, index));
    const std::string_view text = part.text;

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
      // contains() skips ahead over text that cannot hold the needle, where a search for its
      // first character would stop at every '"' of the markup.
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

}  // namespace

Result<DocumentProfile> inspect_document(const std::string& path) {
  // A package can ask for more memory than the machine has; that fails this document only.
  try {
    return inspect_package(path);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_message(path));
  }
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
