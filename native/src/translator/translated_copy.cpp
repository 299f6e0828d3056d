#include "translator/translated_copy.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "office/main_part.h"
#include "office/package.h"
#include "support/file.h"
#include "support/text.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

bool should_translate(std::string_view core) {
  size_t pos = 0;
  uint64_t characters = 0;
  bool has_letter = false;
  while (pos < core.size() && !(has_letter && characters >= 2)) {
    const auto byte = static_cast<unsigned char>(core[pos]);
    if (byte < 0x80) {
      // Among ASCII characters, exactly the letters are alphabetic.
      has_letter = has_letter || static_cast<unsigned>((byte | 0x20) - 'a') < 26u;
      ++pos;
    } else {
      has_letter = is_alphabetic(next_code_point(core, pos)) || has_letter;
    }
    ++characters;
  }
  return characters >= 2 && has_letter;
}

// True when the prolog of an XML text (before its root element) holds a DOCTYPE declaration.
// Only the prolog can hold one, so markup-like text inside the document does not count.
bool declares_doctype(std::string_view text) {
  size_t pos = starts_with(text, "\xEF\xBB\xBF") ? 3 : 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
      continue;
    }
    const std::string_view rest = text.substr(pos);
    size_t end = std::string_view::npos;
    if (starts_with(rest, "<!DOCTYPE")) return true;
    if (starts_with(rest, "<?")) {
      end = rest.find("?>");
      if (end != std::string_view::npos) end += 2;
    } else if (starts_with(rest, "<!--")) {
      end = rest.find("-->");
      if (end != std::string_view::npos) end += 3;
    }
    if (end == std::string_view::npos) return false;
    pos += end;
  }
  return false;
}

// Office refuses these packages, so a copy of them would not open either: a package without a
// main part of its extension's kind (a Word body where the package relationship names it, else
// at word/document.xml), and a part name that lies inside another part's name (part names
// compare ignoring ASCII case). Only entry names and the package's own parts are needed, so this
// runs before the temporary file is created. A translatable part with a DOCTYPE declaration is
// refused when the writer reaches it (see rewrite_entries). The answer says which parts are
// translated.
Result<TranslatableParts> check_package(const ZipReader& reader, const std::string& path,
                                        DocumentKind kind) {
  const bool word = kind == DocumentKind::Word;
  const std::string_view usual_main_part = word ? k_usual_word_body : "ppt/presentation.xml";
  bool has_usual_main_part = false;
  std::vector<std::string> names;  // file entries in archive order
  std::optional<std::string> repeated;
  std::unordered_set<std::string> seen;
  const uint64_t count = reader.entry_count();
  for (uint64_t i = 0; i < count; ++i) {
    ZipEntryInfo info = QMX_TRY(reader.entry(i));
    // The copy could not hold the second entry of a name, and readers would disagree on which
    // one counts.
    if (!repeated && !seen.insert(info.name).second) repeated = info.name;
    if (info.is_directory) continue;
    if (info.name == usual_main_part) has_usual_main_part = true;
    names.push_back(std::move(info.name));
  }
  // A presentation's main part only tells whether one lies elsewhere; a Word body is wherever
  // the package relationship puts it.
  std::optional<std::string> main_part;
  if (word || !has_usual_main_part) main_part = QMX_TRY(find_main_part(reader, kind));
  if (!has_usual_main_part && !main_part) {
    return fail(word ? fmt::format("{} is not a Word document: it has no {}", path, usual_main_part)
                     : fmt::format("{} is not a PowerPoint presentation: it has no {}", path,
                                   usual_main_part));
  }
  if (repeated) {
    return fail(
        fmt::format("{} is not a readable Office file: part {} appears twice", path, *repeated));
  }
  if (const std::optional<NestedName> nested = find_name_inside_another(names)) {
    return fail(fmt::format("{} is not a readable Office file: part {} lies inside part {}", path,
                            names[nested->inner], names[nested->outer]));
  }
  TranslatableParts parts;
  parts.kind = kind;
  if (word && main_part) parts.word_body = *main_part;
  return parts;
}

// Runs up to this size are translated once per document and kept for their repeats; a larger
// one is not kept, so that the part, its copy and one translation are all that is held.
constexpr size_t k_max_kept_run = size_t{1} << 20;

// Rewrites the text of every run of one translatable part; the provider's first failure ends
// the part with its message.
Result<std::string> rewrite_part(std::string_view text, const TranslationRequest& request,
                                 TranslationProvider& provider, TranslationMap& map,
                                 TranslationCounts& counts) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::optional<std::string> failure;
  const std::string_view rest = scan_text_runs(text, [&](const TextRun& run) {
    if (failure) return;
    out += run.preceding;
    // Most runs hold no reference, and their text is its own decoding.
    std::string decoded_copy;
    std::string_view decoded = run.inner;
    if (decoded.find('&') != std::string_view::npos) {
      decoded_copy = unescape_xml(run.inner);
      decoded = decoded_copy;
    }
    const TrimmedParts parts = split_white_space_edges(decoded);
    if (!should_translate(parts.core)) {
      append_escaped_xml(out, decoded);
      return;
    }
    auto found = map.find(parts.core);
    std::string unkept;  // the translation of a run too large to keep for later runs
    if (found == map.end()) {
      std::string core(parts.core);
      auto answer = provider.translate(core, request);
      if (!answer) {
        failure = std::move(answer.error());
        return;
      }
      if (core.size() > k_max_kept_run) {
        unkept = std::move(*answer);
      } else {
        found = map.emplace(std::move(core), std::move(*answer)).first;
      }
    }
    const std::string& translation = found == map.end() ? unkept : found->second;
    counts.translated_runs += 1;
    counts.source_characters += scalar_count(parts.core);
    counts.translated_characters += scalar_count(translation);
    // The run keeps its blanks around the translation.
    append_escaped_xml(out, parts.leading);
    append_escaped_xml(out, translation);
    append_escaped_xml(out, parts.trailing);
  });
  if (failure) return fail(std::move(*failure));
  out += rest;
  return out;
}

}  // namespace

std::string language_folder_name(std::string_view language) {
  std::string safe(language);
  for (char& c : safe) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '-';
        break;
      default:
        break;
    }
  }
  // "." and ".." would name the output root itself or the folder above it.
  if (safe == "." || safe == "..") safe.assign(safe.size(), '-');
  return safe;
}

std::string output_path(const std::string& output_root, const std::string& document,
                        const std::string& language) {
  std::string stem = "Document";
  std::string extension = "pptx";
  if (const auto name = split_file_name(document)) {
    if (!name->stem.empty() && is_valid_utf8(name->stem)) stem = name->stem;
    if (name->extension && is_valid_utf8(*name->extension)) extension = *name->extension;
  }
  const std::string safe = language_folder_name(language);
  const std::string file_name = fmt::format("{} - {}.{}", stem, safe, extension);
  return (fs::path(output_root) / safe / file_name).string();
}

Status rewrite_entries(const std::string& source_path, const ZipReader& source, ZipWriter& archive,
                       const TranslatableParts& parts, const TranslationRequest& request,
                       TranslationProvider& provider, TranslationMap& map,
                       TranslationCounts& counts) {
  const uint64_t count = source.entry_count();
  for (uint64_t index = 0; index < count; ++index) {
    const ZipEntryInfo info = QMX_TRY(source.entry(index));
    ZipEntryOptions options;
    options.method = info.method;
    if (info.unix_mode) options.permissions = *info.unix_mode & 0777;
    // The copy is a new file: its entries carry the time of writing, not the source's.
    options.modified_unix_time = zip_timestamp_now();

    if (info.is_directory) {
      QMX_TRY(archive.add_directory(info.name, options));
      continue;
    }
    // The writer asks for the content when it reaches the entry, so only one entry is held in
    // memory at a time and provider calls follow the archive order.
    ContentProducer content;
    if (is_translatable_part(parts, info.name)) {
      content = [&source_path, &source, &request, &provider, &map, &counts, index,
                 name = info.name]() -> Result<std::string> {
        PartText part = QMX_TRY(read_part_text(source, index));
        // Office refuses a DOCTYPE, which could pull in external entities, so the copy would not
        // open either. Checked before the part's first provider call.
        if (declares_doctype(part.text)) {
          return fail(
              fmt::format("{} is not a readable Office file: part {} has a DOCTYPE declaration",
                          source_path, name));
        }
        std::string rewritten = QMX_TRY(rewrite_part(part.text, request, provider, map, counts));
        std::string().swap(part.text);
        // A part stored as UTF-16 goes back as UTF-16, so its declared encoding stays true.
        if (part.encoding == PartEncoding::Utf8) return rewritten;
        return encode_part_text(rewritten, part.encoding);
      };
    } else {
      content = [&source, index]() { return source.read(index); };
    }
    QMX_TRY(archive.add_file(info.name, options, std::move(content)));
  }
  return archive.finish();
}

Result<TranslationCounts> write_translated_document(const std::string& source,
                                                    const std::string& output,
                                                    const TranslationRequest& request,
                                                    TranslationProvider& provider) {
  const DocumentKind kind = QMX_TRY(document_kind(source)).kind;
  QMX_TRY(check_file_size(source));

  const fs::path output_fs(output);
  if (const fs::path parent = output_fs.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }

  const ZipReader reader = QMX_TRY(open_package(source));
  const TranslatableParts parts = QMX_TRY(check_package(reader, source, kind));

  std::string temp_name = output_fs.filename().string();
  if (temp_name.empty() || temp_name == "." || temp_name == ".." || !is_valid_utf8(temp_name)) {
    temp_name = "quillmarch-output.pptx";
  }
  const std::string temp_path = (output_fs.parent_path() / (temp_name + ".tmp")).string();

  // The temporary file is this writer's alone while it is locked: a second writer of the same
  // output (another batch, another instance of the program) finds it taken and fails, instead
  // of emptying the file under the first and leaving a cut copy in the output's place.
  auto taken = take_temporary_file(temp_path);
  if (!taken) return fail(fmt::format("Could not create {}: {}", temp_path, taken.error()));
  const OpenFile held = std::move(*taken);
  auto for_archive = duplicate_file(held);
  if (!for_archive) {
    return fail(fmt::format("Could not create {}: {}", temp_path, for_archive.error()));
  }

  TranslationCounts counts;
  Status written = [&]() -> Status {
    ZipWriter archive = QMX_TRY(ZipWriter::create(std::move(*for_archive)));
    TranslationMap map;
    QMX_TRY(rewrite_entries(source, reader, archive, parts, request, provider, map, counts));
    // The copy's content reaches the disk before it takes the output's name, and so before the
    // job is saved as completed: after a power cut a completed job's file is whole.
    return flush_file_data(held);
  }();
  if (!written) {
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return fail(std::move(written.error()));
  }

  // The finished copy takes the output's place in one rename, so an earlier output stays whole
  // until the new one is complete; when that fails, the finished copy is kept beside it. A
  // folder cannot be replaced by a file. The lock is held until after the rename, so no other
  // writer can take the file in between.
  std::error_code status_ec;
  if (fs::is_directory(fs::symlink_status(output_fs, status_ec))) {
    return fail(fmt::format("Could not replace {}: {}", output,
                            system_error_text(static_cast<int>(std::errc::is_a_directory))));
  }
  std::error_code ec;
  fs::rename(temp_path, output_fs, ec);
  if (ec) return fail(fmt::format("Could not save {}: {}", output, ec.message()));
  return counts;
}

}  // namespace qmx
