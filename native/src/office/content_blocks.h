#pragma once

// Content blocks and document fingerprints: a document cut into an ordered list of blocks (one
// per slide, notes, chart or diagram part; one per paragraph-sized piece of the Word body; one
// per Word header, footer, comments or notes part), each with an FNV-1a 64 fingerprint of its
// raw XML and its cleaned text, summed up in one document hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "support/time.h"

namespace qmx {

struct ContentBlock {
  std::string id;
  std::string label;
  std::string kind;
  std::string text_fingerprint;  // 16 lower-case hexadecimal digits
  uint64_t text_length = 0;      // characters of the cleaned text (bytes for a raw chunk)
  std::string text_excerpt;      // the whole cleaned text; never written to JSON

  bool operator==(const ContentBlock&) const = default;
};

struct DocumentFingerprint {
  std::string path;  // as the caller passed it
  std::string document_hash;
  std::vector<ContentBlock> blocks;
  UtcTime captured_at{};

  bool operator==(const DocumentFingerprint&) const = default;
};

// Reads the whole file and cuts it into blocks; a package without blocks gets raw-chunk blocks.
// Failures carry no prefix: the file system's text, "Unsupported file extension: {}", the
// archive reader's text, "Invalid checksum" or "stream did not contain valid UTF-8" (UTF-8 part
// text is decoded strictly here, unlike inspection; a part with a UTF-16 mark is decoded as
// inspection decodes it), "{} would unpack to more than 4 GiB" or "Not enough memory to read {}".
Result<DocumentFingerprint> fingerprint_document(const std::string& path);

// Strips the markup of `fragment`, decodes &amp;, &lt; and &gt;, collapses white space, and
// fingerprints the fragment's raw bytes.
ContentBlock make_content_block(std::string id, std::string label, std::string kind,
                                std::string_view fragment);

// The ASCII digits of the whole name read as one decimal number; none when there is no digit or
// the value exceeds 2^64 - 1.
std::optional<uint64_t> part_number(std::string_view name);

// Presentation parts order by class (slides 0, notes slides 1, charts 2, others 3), then by
// number (an absent number last), then by the name's bytes.
struct PartSortKey {
  uint8_t part_class = 3;
  uint64_t number = UINT64_MAX;
  std::string_view name;

  auto operator<=>(const PartSortKey&) const = default;  // NOLINT(modernize-use-nullptr)
};
PartSortKey part_sort_key(std::string_view name);

// "supporting_text" -> "Supporting Text".
std::string kind_title(std::string_view kind);

// The fallback: the file's bytes in chunks of 65,536 bytes, "raw-block-0001" and on.
std::vector<ContentBlock> raw_chunk_blocks(std::string_view bytes, std::string_view extension);

// JSON forms, used only inside the incremental cache file. A block is written without
// `text_excerpt`; a block read back has it empty. Readers fail with "missing field `{}`",
// "duplicate field `{}`" or a type error naming "struct ContentBlock" or
// "struct DocumentFingerprint".
Json content_block_to_json(const ContentBlock& block);
Json document_fingerprint_to_json(const DocumentFingerprint& fingerprint);
Result<ContentBlock> content_block_from_json(const Json& value);
Result<DocumentFingerprint> document_fingerprint_from_json(const Json& value);

}  // namespace qmx
