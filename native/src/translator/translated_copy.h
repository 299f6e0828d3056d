#pragma once

// Output naming and the translated-copy writer: a new package with the same entries in the same
// order, in which the text of every translatable run is replaced by its translation.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "office/package.h"
#include "office/zip_archive.h"
#include "support/result.h"
#include "translator/provider.h"

namespace qmx {

// Summed over all translatable parts of one document; characters are Unicode scalar values.
struct TranslationCounts {
  uint64_t source_characters = 0;      // of the translated run cores, once per translated run
  uint64_t translated_characters = 0;  // of the translations inserted, once per translated run
  uint64_t translated_runs = 0;
};

// Looks up std::string keys by any string view, without a copy of the key.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Run core text -> its translation, for one document in one language: a repeated text costs
// one provider call.
using TranslationMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The language as one safe path component: each of " * / : < > ? \ | becomes '-', and a
// language of one or two dots only becomes as many '-'.
std::string language_folder_name(std::string_view language);

// {output_root}/{safe language}/{stem} - {safe language}.{extension}; the stem defaults to
// "Document" and the extension to "pptx". Never fails.
std::string output_path(const std::string& output_root, const std::string& document,
                        const std::string& language);

// Writes the translated copy of `source` to a temporary file beside `output` ("{output}.tmp",
// made anew: whatever was there, a link included, is replaced and never written through) that
// then replaces `output` in one rename. Fails with the messages of the package rules, "Could not
// create {}: {}" (temporary path), the provider's message unchanged, "Could not replace {}: {}"
// (a folder at the output path) or "Could not save {}: {}"; also refuses packages that are not
// of their extension's kind (without the kind's main part, "{} is not a Word document: it has no
// word/document.xml"), that hold two entries of one name, that place a part inside another part,
// or whose translatable part declares a DOCTYPE. A Word body is translated wherever the package
// relationship puts it (see translatable_parts). Runs whose text holds markup are copied
// unchanged. On failure the output path is untouched.
Result<TranslationCounts> write_translated_document(const std::string& source,
                                                    const std::string& output,
                                                    const TranslationRequest& request,
                                                    TranslationProvider& provider);

// The entry loop of the writer: adds every entry of `source` (opened from `source_path`) to
// `archive` in central-directory order (translatable parts rewritten run by run when the archive
// reaches them) and finishes the archive. Provider calls happen in the order in which their cores
// first appear.
Status rewrite_entries(const std::string& source_path, const ZipReader& source, ZipWriter& archive,
                       const TranslatableParts& parts, const TranslationRequest& request,
                       TranslationProvider& provider, TranslationMap& map,
                       TranslationCounts& counts);

}  // namespace qmx
