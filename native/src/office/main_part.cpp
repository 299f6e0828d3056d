#include "office/main_part.h"

#include <expat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/c_boundary.h"
#include "support/text.h"

namespace qmx {

namespace {

constexpr std::string_view k_relationships_part = "_rels/.rels";
constexpr std::string_view k_content_types_part = "[Content_Types].xml";

// Expanded names as expat reports them with k_separator: the namespace, the separator and the
// local name.
constexpr char k_separator = ' ';
constexpr std::string_view k_relationships_root =
    "http://schemas.openxmlformats.org/package/2006/relationships Relationships";
constexpr std::string_view k_relationship =
    "http://schemas.openxmlformats.org/package/2006/relationships Relationship";
constexpr std::string_view k_types_root =
    "http://schemas.openxmlformats.org/package/2006/content-types Types";
constexpr std::string_view k_default =
    "http://schemas.openxmlformats.org/package/2006/content-types Default";
constexpr std::string_view k_override =
    "http://schemas.openxmlformats.org/package/2006/content-types Override";

constexpr std::string_view k_office_document_types[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument",
};
constexpr std::string_view k_word_main_types[] = {
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml",
    "application/vnd.ms-word.document.macroEnabled.main+xml",
    "application/vnd.ms-word.template.macroEnabledTemplate.main+xml",
};
constexpr std::string_view k_presentation_main_types[] = {
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
    "application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml",
    "application/vnd.openxmlformats-officedocument.presentationml.template.main+xml",
    "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml",
    "application/vnd.ms-powerpoint.slideshow.macroEnabled.main+xml",
    "application/vnd.ms-powerpoint.template.macroEnabled.main+xml",
};

bool is_one_of(std::string_view text, std::span<const std::string_view> choices) {
  return std::any_of(choices.begin(), choices.end(), [&](std::string_view choice) {
    return equals_ignore_ascii_case(text, choice);
  });
}

// The value of an attribute without a namespace, from expat's list of name and value pairs.
std::optional<std::string_view> attribute(const char** attributes, std::string_view name) {
  for (const char** at = attributes; at[0] != nullptr; at += 2) {
    if (name == at[0]) return std::string_view(at[1]);
  }
  return std::nullopt;
}

// Each element directly inside the root element, with its expanded name and attributes.
using ChildVisitor = std::function<void(std::string_view name, const char** attributes)>;

struct PackageXmlReader {
  XML_Parser parser = nullptr;
  std::string_view root;
  const ChildVisitor* visit = nullptr;
  int depth = 0;
  bool refused = false;  // a DOCTYPE, or another root element
};

void refuse(PackageXmlReader& reader) {
  reader.refused = true;
  XML_StopParser(reader.parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& reader = *static_cast<PackageXmlReader*>(data);
  at_c_boundary(
      [&]() {
        ++reader.depth;
        if (reader.depth == 1 && name != reader.root) refuse(reader);
        if (reader.depth == 2) (*reader.visit)(name, attributes);
      },
      [&]() { refuse(reader); });
}

void XMLCALL on_end(void* data, const XML_Char* /*name*/) {
  --static_cast<PackageXmlReader*>(data)->depth;
}

// A DOCTYPE could declare entities, which these parts have no use for: the part is refused.
void XMLCALL on_doctype(void* data, const XML_Char* /*name*/, const XML_Char* /*system_id*/,
                        const XML_Char* /*public_id*/, int /*has_internal_subset*/) {
  refuse(*static_cast<PackageXmlReader*>(data));
}

// Reads one of the package's own XML parts (UTF-8 with or without its mark, UTF-16 with a mark
// or as its declaration says) and hands `visit` the children of its root element, which must be
// `root`. False when the part is not well-formed XML, declares a DOCTYPE or has another root;
// comments, CDATA sections and processing instructions are never taken for elements.
bool read_package_xml(std::string_view bytes, std::string_view root, const ChildVisitor& visit) {
  const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, k_separator), XML_ParserFree);
  if (!parser) return false;
  PackageXmlReader reader{parser.get(), root, &visit};
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  // expat takes lengths as int: a large part goes in pieces.
  constexpr size_t k_piece = size_t{1} << 20;
  size_t at = 0;
  do {
    const size_t size = std::min(k_piece, bytes.size() - at);
    const bool last = at + size == bytes.size();
    if (XML_Parse(parser.get(), bytes.data() + at, static_cast<int>(size), last) != XML_STATUS_OK) {
      return false;
    }
    at += size;
  } while (at < bytes.size());
  return !reader.refused;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A relationship target or a part name resolved against the package's root: a leading "/", "."
// and ".." segments resolved and percent-encoding decoded. None for an address of its own (a
// scheme or "//"), a query or fragment, an empty segment, a ".." above the root or an encoded
// '/' or '\'.
std::optional<std::string> resolve_part_name(std::string_view target) {
  const size_t scheme_end = target.find_first_of(":/?#");
  if ((scheme_end != std::string_view::npos && target[scheme_end] == ':') ||
      target.find_first_of("?#") != std::string_view::npos || starts_with(target, "//")) {
    return std::nullopt;
  }
  if (starts_with(target, "/")) target.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t slash = target.find('/', start);
    const std::string_view segment =
        target.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (segment != ".") {
      std::string decoded;
      for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
          decoded.push_back(segment[i]);
          continue;
        }
        const int high = i + 2 < segment.size() ? hex_value(segment[i + 1]) : -1;
        const int low = high < 0 ? -1 : hex_value(segment[i + 2]);
        if (low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      }
      if (decoded.empty() || decoded.find_first_of("/\\") != std::string::npos) {
        return std::nullopt;
      }
      segments.push_back(std::move(decoded));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.empty()) return std::nullopt;
  std::string name = std::move(segments.front());
  for (size_t i = 1; i < segments.size(); ++i) name.append("/").append(segments[i]);
  return name;
}

// The part name that the package relationship of type officeDocument targets; none when the
// relationships part names none or is not sound XML.
std::optional<std::string> office_document_target(std::string_view relationships) {
  std::optional<std::string> target;
  bool found = false;
  const bool read = read_package_xml(
      relationships, k_relationships_root, [&](std::string_view name, const char** attributes) {
        if (found || name != k_relationship) return;
        const auto type = attribute(attributes, "Type");
        const auto to = attribute(attributes, "Target");
        if (!type || !to || !is_one_of(*type, k_office_document_types)) return;
        const auto mode = attribute(attributes, "TargetMode");
        if (mode && equals_ignore_ascii_case(*mode, "External")) return;
        found = true;
        target = resolve_part_name(*to);
      });
  return read ? target : std::nullopt;
}

// The content type that the content types part gives `part`: its override, else the default of
// its extension; none when it gives none or is not sound XML.
std::optional<std::string> content_type_of(std::string_view types, std::string_view part) {
  const size_t last_slash = part.rfind('/');
  const std::string_view file =
      part.substr(last_slash == std::string_view::npos ? 0 : last_slash + 1);
  const size_t dot = file.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : file.substr(dot + 1);
  std::optional<std::string> override_type;
  std::optional<std::string> default_type;
  const bool read =
      read_package_xml(types, k_types_root, [&](std::string_view name, const char** attributes) {
        const auto type = attribute(attributes, "ContentType");
        if (!type) return;
        if (name == k_override && !override_type) {
          const auto part_name = attribute(attributes, "PartName");
          const auto resolved = part_name ? resolve_part_name(*part_name) : std::nullopt;
          if (resolved && equals_ignore_ascii_case(*resolved, part)) override_type = *type;
        } else if (name == k_default && !default_type) {
          const auto of = attribute(attributes, "Extension");
          if (of && !extension.empty() && equals_ignore_ascii_case(*of, extension)) {
            default_type = *type;
          }
        }
      });
  if (!read) return std::nullopt;
  return override_type ? override_type : default_type;
}

}  // namespace

Result<std::optional<std::string>> find_main_part(const ZipReader& reader, DocumentKind kind) {
  std::optional<uint64_t> relationships;
  std::optional<uint64_t> content_types;
  std::vector<std::string> names(reader.entry_count());
  for (uint64_t i = 0; i < names.size(); ++i) {
    names[i] = QMX_TRY(reader.entry(i)).name;
    if (names[i] == k_relationships_part) relationships = i;
    if (names[i] == k_content_types_part) content_types = i;
  }
  if (!relationships || !content_types) return std::nullopt;

  // Part names compare ignoring ASCII case.
  const std::optional<std::string> target =
      office_document_target(QMX_TRY(reader.read(*relationships)));
  if (!target) return std::nullopt;
  const auto part = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
    return equals_ignore_ascii_case(name, *target);
  });
  if (part == names.end()) return std::nullopt;

  const std::optional<std::string> type =
      content_type_of(QMX_TRY(reader.read(*content_types)), *part);
  const std::span<const std::string_view> main_types =
      kind == DocumentKind::Word ? std::span<const std::string_view>(k_word_main_types)
                                 : k_presentation_main_types;
  if (!type || !is_one_of(*type, main_types)) return std::nullopt;
  return *part;
}

Result<TranslatableParts> translatable_parts(const ZipReader& reader, DocumentKind kind) {
  TranslatableParts parts;
  parts.kind = kind;
  if (kind != DocumentKind::Word) return parts;
  if (std::optional<std::string> main = QMX_TRY(find_main_part(reader, kind))) {
    parts.word_body = std::move(*main);
  }
  return parts;
}

}  // namespace qmx
