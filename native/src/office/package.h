#pragma once

// The rules shared by every reader and the writer of DOCX and PPTX packages: document kind and
// base name, the input size limit, opening a package, reading part text, which parts are
// translatable, and the text-run scan with its XML decoding and encoding.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/zip_archive.h"
#include "support/result.h"

namespace qmx {

enum class DocumentKind { Word, PowerPoint };

struct DocumentKindInfo {
  std::string path;
  std::string extension;  // lower-cased
  DocumentKind kind = DocumentKind::Word;
  std::string base_name;
};

// The last component of a path (trailing slashes ignored) split at its last '.'; a name that
// begins with its only '.' (such as .docx) is all stem. Nothing when the path names no file
// ("", "." or "..").
struct FileNameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
std::optional<FileNameParts> split_file_name(std::string_view path);

// Fails with "Unsupported file extension: {}" (the lower-cased extension, possibly empty).
Result<DocumentKindInfo> document_kind(const std::string& path);

// Fails with "Could not read {}: {}" or "{} is {:.1f} MB. The configured maximum is {} MB.".
// The limit comes from QMX_MAX_FILE_SIZE_MB, else MAX_PPTX_MB, else 50 MiB.
Status check_file_size(const std::string& path);

// Packages whose entries together declare more than this are refused before anything is
// unpacked.
inline constexpr uint64_t k_max_package_size = uint64_t{4} << 30;

// Fails with "Could not open {}: {}", "{} is not a readable Office file: {}" or the message of
// check_unpacked_total.
Result<ZipReader> open_package(const std::string& path);
// Fails with "{path} would unpack to more than 4 GiB" when the entries' declared sizes add up
// to more than k_max_package_size.
Status check_unpacked_total(const ZipReader& reader, const std::string& path);

// What an operation on a package says when memory runs out: "Not enough memory to read {}".
std::string out_of_memory_message(const std::string& path);

// The text encoding a part was stored in; a part beginning with a UTF-16 byte-order mark is
// decoded from and written back to UTF-16 with its mark.
enum class PartEncoding { Utf8, Utf16Le, Utf16Be };

struct PartText {
  std::string text;  // UTF-8, invalid sequences replaced by U+FFFD
  PartEncoding encoding = PartEncoding::Utf8;
};

// The encoding that the byte-order mark at the start of a part's bytes names, UTF-8 without one.
PartEncoding part_encoding(std::string_view bytes);

// Reads the whole entry (CRC checked) and decodes it leniently; fails with the reader's message.
Result<PartText> read_part_text(const ZipReader& reader, uint64_t index);
// The text decoded leniently from raw part bytes, and the bytes of a text in a given encoding.
PartText decode_part_bytes(std::string bytes);
std::string encode_part_text(std::string_view text, PartEncoding encoding);

// The Word body's name in a package whose package relationship names no main part.
inline constexpr std::string_view k_usual_word_body = "word/document.xml";

// The parts of one package whose text runs are translated: the Word body, headers, footers,
// comments and notes; the slides, notes slides, charts and diagrams of a presentation. The body
// is the part named `word_body` (see translatable_parts in office/main_part.h).
struct TranslatableParts {
  DocumentKind kind = DocumentKind::Word;
  std::string word_body = std::string(k_usual_word_body);
};
bool is_translatable_part(const TranslatableParts& parts, std::string_view name);

// The first name (in order) that lies inside another name of the list, as a file inside a
// folder does ("a/b" inside "a"), with names compared ignoring ASCII case: the positions of
// both. Linear in the total length of the names.
struct NestedName {
  size_t inner = 0;
  size_t outer = 0;
};
std::optional<NestedName> find_name_inside_another(const std::vector<std::string>& names);

struct RunOpener {
  size_t position = 0;
  std::string_view element;  // "a:t" or "w:t"
  // The opener's '>': the first one outside a quoted attribute value (npos when the tag never
  // ends).
  size_t tag_end = std::string_view::npos;
};

// The first opener of a run at or after `start`. Openers of empty elements ("/>") are passed
// over, and so is whatever lies inside their tags.
std::optional<RunOpener> next_text_run(std::string_view text, size_t start);

// One run found by the scan: the not yet consumed text before it (up to and including the '>'
// of its opening tag), its element name and its inner text.
struct TextRun {
  std::string_view preceding;
  std::string_view element;
  std::string_view inner;
};

// Walks every run of a part's text in order and returns the rest of the text after the last
// run (from the last run's closing tag on), which holds no runs that are visited. A run whose
// inner text holds markup (a comment, a CDATA section, a processing instruction or another tag)
// is not visited: it stays in the text around the runs that are, unchanged. Linear in the
// length of the text.
std::string_view scan_text_runs(std::string_view text,
                                const std::function<void(const TextRun&)>& visit);

std::string unescape_xml(std::string_view text);
// Appends text with the five special characters written as entity references, leaving out
// characters that XML 1.0 does not allow (C0 controls other than TAB, LF and CR, U+FFFE and
// U+FFFF).
void append_escaped_xml(std::string& out, std::string_view text);

}  // namespace qmx
