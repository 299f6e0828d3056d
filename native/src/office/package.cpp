#include "office/package.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "office/byte_search.h"
#include "support/env.h"
#include "support/file.h"
#include "support/fnv.h"
#include "support/text.h"

namespace qmx {

namespace {

constexpr uint64_t k_default_limit_mb = 50;
constexpr uint64_t k_bytes_per_mb = 1048576;
// From this limit on, the limit in bytes no longer fits in 64 bits: no limit at all.
constexpr uint64_t k_unlimited_mb = uint64_t{1} << 44;

// An unsigned decimal with an optional single leading '+'; anything else gives the default.
uint64_t parse_limit(const std::optional<std::string>& text) {
  if (!text) return k_default_limit_mb;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return k_default_limit_mb;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return k_default_limit_mb;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return k_default_limit_mb;
    value = value * 10 + digit;
  }
  return value;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits in the given radix with an optional single leading '+', fitting in 32 bits.
std::optional<uint32_t> parse_reference_number(std::string_view digits, uint32_t radix) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    uint32_t digit = 0;
    if (radix == 16) {
      if (!is_hex_digit(c)) return std::nullopt;
      digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    } else {
      if (c < '0' || c > '9') return std::nullopt;
      digit = c - '0';
    }
    value = value * radix + digit;
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<char32_t> decode_reference(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  std::optional<uint32_t> value;
  if (starts_with(name, "#x")) value = parse_reference_number(name.substr(2), 16);
  if (!value && starts_with(name, "#")) value = parse_reference_number(name.substr(1), 10);
  if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(*value);
}

bool is_run_name_end(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>'; }

// The '>' that ends a tag, searched from a position after its name: the first one outside a
// quoted attribute value, where XML allows a '>' too. npos when the tag never ends.
size_t find_tag_end(std::string_view text, size_t from) {
  for (size_t pos = from; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '>') return pos;
    if (c == '"' || c == '\'') {
      pos = text.find(c, pos + 1);
      if (pos == std::string_view::npos) return pos;
    }
  }
  return std::string_view::npos;
}

void append_utf16_unit(std::string& out, uint16_t unit, PartEncoding encoding) {
  char high = static_cast<char>(unit >> 8);
  char low = static_cast<char>(unit & 0xFF);
  if (encoding == PartEncoding::Utf16Le) {
    out.push_back(low);
    out.push_back(high);
  } else {
    out.push_back(high);
    out.push_back(low);
  }
}

std::string decode_utf16_lenient(std::string_view bytes, PartEncoding encoding) {
  const bool little_endian = encoding == PartEncoding::Utf16Le;
  std::string out;
  out.reserve(bytes.size());
  auto unit_at = [&](size_t i) -> uint16_t {
    auto b0 = static_cast<uint8_t>(bytes[i]);
    auto b1 = static_cast<uint8_t>(bytes[i + 1]);
    return little_endian ? static_cast<uint16_t>(b0 | (b1 << 8))
                         : static_cast<uint16_t>((b0 << 8) | b1);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    uint16_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        uint16_t next = unit_at(i);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (next - 0xDC00));
          continue;
        }
      }
      append_utf8(out, 0xFFFD);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  // A lone trailing byte is an incomplete code unit.
  if (i < bytes.size()) append_utf8(out, 0xFFFD);
  return out;
}

}  // namespace

std::optional<FileNameParts> split_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return FileNameParts{name, std::nullopt};
  return FileNameParts{name.substr(0, dot), name.substr(dot + 1)};
}

Result<DocumentKindInfo> document_kind(const std::string& path) {
  DocumentKindInfo info;
  info.path = path;
  const std::optional<FileNameParts> name = split_file_name(path);
  const std::string_view extension = name ? name->extension.value_or("") : "";
  info.extension = is_valid_utf8(extension) ? to_lower(extension) : std::string();
  if (info.extension == "docx") {
    info.kind = DocumentKind::Word;
  } else if (info.extension == "pptx") {
    info.kind = DocumentKind::PowerPoint;
  } else {
    return fail(fmt::format("Unsupported file extension: {}", info.extension));
  }
  info.base_name = name && is_valid_utf8(name->stem) ? std::string(name->stem) : "Document";
  return info;
}

Status check_file_size(const std::string& path) {
  std::optional<std::string> text = read_env("QMX_MAX_FILE_SIZE_MB");
  if (!text) text = read_env("MAX_PPTX_MB");
  uint64_t limit = parse_limit(text);

  const Result<uint64_t> size = file_size(path);
  if (!size) return fail(fmt::format("Could not read {}: {}", path, size.error()));
  if (limit<k_unlimited_mb&& * size> limit * k_bytes_per_mb) {
    return fail(fmt::format("{} is {:.1f} MB. The configured maximum is {} MB.", path,
                            static_cast<double>(*size) / static_cast<double>(k_bytes_per_mb),
                            limit));
  }
  return {};
}

Result<ZipReader> open_package(const std::string& path) {
  auto file = open_for_reading(path);
  if (!file) return fail(fmt::format("Could not open {}: {}", path, file.error()));
  auto reader = ZipReader::open_file(std::move(*file));
  if (!reader) {
    return fail(fmt::format("{} is not a readable Office file: {}", path, reader.error()));
  }
  QMX_TRY(check_unpacked_total(*reader, path));
  return reader;
}

std::string out_of_memory_message(const std::string& path) {
  return fmt::format("Not enough memory to read {}", path);
}

Status check_unpacked_total(const ZipReader& reader, const std::string& path) {
  if (reader.declared_total() > k_max_package_size) {
    return fail(fmt::format("{} would unpack to more than 4 GiB", path));
  }
  return {};
}

PartEncoding part_encoding(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE) {
    return PartEncoding::Utf16Le;
  }
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE &&
      static_cast<uint8_t>(bytes[1]) == 0xFF) {
    return PartEncoding::Utf16Be;
  }
  return PartEncoding::Utf8;
}

PartText decode_part_bytes(std::string bytes) {
  PartText part;
  part.encoding = part_encoding(bytes);
  if (part.encoding != PartEncoding::Utf8) {
    // Decoded from a view, so the bytes are not copied first.
    part.text = decode_utf16_lenient(std::string_view(bytes).substr(2), part.encoding);
  } else {
    // Valid UTF-8, the usual case, is taken over as it is without a copy.
    part.text = is_valid_utf8(bytes) ? std::move(bytes) : decode_utf8_lenient(bytes);
  }
  return part;
}

std::string encode_part_text(std::string_view text, PartEncoding encoding) {
  if (encoding == PartEncoding::Utf8) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2 + 2);
  append_utf16_unit(out, 0xFEFF, encoding);
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    if (c >= 0x10000) {
      char32_t v = c - 0x10000;
      append_utf16_unit(out, static_cast<uint16_t>(0xD800 + (v >> 10)), encoding);
      append_utf16_unit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), encoding);
    } else {
      append_utf16_unit(out, static_cast<uint16_t>(c), encoding);
    }
  }
  return out;
}

Result<PartText> read_part_text(const ZipReader& reader, uint64_t index) {
  return decode_part_bytes(QMX_TRY(reader.read(index)));
}

bool is_translatable_part(const TranslatableParts& parts, std::string_view name) {
  auto framed = [&](std::string_view prefix) {
    return starts_with(name, prefix) && ends_with(name, ".xml") && name.size() >= prefix.size() + 4;
  };
  if (parts.kind == DocumentKind::Word) {
    return name == parts.word_body || framed("word/header") || framed("word/footer") ||
           name == "word/comments.xml" || name == "word/endnotes.xml" ||
           name == "word/footnotes.xml";
  }
  return framed("ppt/slides/slide") || framed("ppt/notesSlides/notesSlide") ||
         framed("ppt/charts/chart") || framed("ppt/diagrams/");
}

std::optional<NestedName> find_name_inside_another(const std::vector<std::string>& names) {
  // Every name is hashed once, and a name's prefixes are hashed as its bytes go by, so no prefix
  // is copied or hashed anew; a hash hit is confirmed by comparing the names.
  const auto lower = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(byte - 'A') < 26u ? byte | 0x20u : byte;
  };
  std::unordered_map<uint64_t, std::vector<size_t>> by_hash;
  std::vector<bool> has_length;  // a name of this length exists
  for (size_t i = 0; i < names.size(); ++i) {
    uint64_t hash = k_fnv_offset_basis;
    for (const char c : names[i]) hash = (hash ^ lower(c)) * k_fnv_prime;
    by_hash[hash].push_back(i);
    if (has_length.size() <= names[i].size()) has_length.resize(names[i].size() + 1);
    has_length[names[i].size()] = true;
  }
  const auto same = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
  };
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    uint64_t hash = k_fnv_offset_basis;
    for (size_t pos = 0; pos < name.size(); ++pos) {
      if (name[pos] == '/' && has_length[pos]) {
        if (const auto found = by_hash.find(hash); found != by_hash.end()) {
          for (const size_t outer : found->second) {
            if (same(names[outer], name.substr(0, pos))) return NestedName{i, outer};
          }
        }
      }
      hash = (hash ^ lower(name[pos])) * k_fnv_prime;
    }
  }
  return std::nullopt;
}

std::optional<RunOpener> next_text_run(std::string_view text, size_t start) {
  if (start >= text.size()) return std::nullopt;
  // One pass over the tags finds the earlier of "<a:t" and "<w:t" without searching the rest of
  // the text for each pattern on every call; parts have a '<' every few bytes, so only tags
  // whose name starts with 't' after a prefix are looked at closely.
  std::optional<RunOpener> found;
  const char* const begin = text.data();
  size_t passed = start;  // text before this lies inside a tag already looked at
  for_each_prefixed_tag(begin + start, begin + text.size(), "t", [&](const char* at) {
    const size_t pos = static_cast<size_t>(at - begin);
    if (pos < passed) return true;
    const std::string_view rest = text.substr(pos);
    const bool opener = rest.size() > 4 && (rest[1] == 'a' || rest[1] == 'w');
    if (!opener || !is_run_name_end(rest[4])) return true;
    const size_t close = find_tag_end(text, pos + 4);
    // An opener whose tag closes with "/>" is an empty element, whatever attributes it has:
    // taking it as a run would swallow markup up to the next closing tag. The search goes on
    // after its tag, so no text is searched twice for a tag's end.
    if (close != std::string_view::npos && text[close - 1] == '/') {
      passed = close + 1;
      return true;
    }
    found = RunOpener{pos, rest.substr(1, 3), close};
    return false;
  });
  return found;
}

std::string_view scan_text_runs(std::string_view text,
                                const std::function<void(const TextRun&)>& visit) {
  size_t cursor = 0;  // the start of the text not yet handed to `visit`
  size_t from = 0;    // where the search for the next run starts
  for (;;) {
    std::optional<RunOpener> opener = next_text_run(text, from);
    if (!opener || opener->tag_end == std::string_view::npos) break;
    const size_t inner_start = opener->tag_end + 1;
    const std::string_view closing = opener->element == "a:t" ? "</a:t>" : "</w:t>";
    const size_t close = text.find(closing, inner_start);
    if (close == std::string_view::npos) break;
    const std::string_view inner = text.substr(inner_start, close - inner_start);
    // Markup inside a run is no text to translate, and its text rules would break it.
    if (find_byte(inner.data(), inner.data() + inner.size(), '<') == inner.data() + inner.size()) {
      visit(TextRun{text.substr(cursor, inner_start - cursor), opener->element, inner});
      cursor = close;
    }
    from = close;
  }
  return text.substr(cursor);
}

std::string unescape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    size_t semi = text.find(';', amp + 1);
    std::string_view name = semi == std::string_view::npos ? text.substr(amp + 1)
                                                           : text.substr(amp + 1, semi - amp - 1);
    pos = semi == std::string_view::npos ? text.size() : semi + 1;
    if (std::optional<char32_t> c = decode_reference(name)) {
      append_utf8(out, *c);
    } else {
      out.push_back('&');
      out.append(name);
      out.push_back(';');
    }
  }
  return out;
}

void append_escaped_xml(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&':
        out.append("&amp;");
        continue;
      case '<':
        out.append("&lt;");
        continue;
      case '>':
        out.append("&gt;");
        continue;
      case '"':
        out.append("&quot;");
        continue;
      case '\'':
        out.append("&apos;");
        continue;
      default:
        break;
    }
    auto byte = static_cast<uint8_t>(c);
    // Characters XML 1.0 does not allow would make the part unreadable: leave them out.
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    if (byte == 0xEF && i + 2 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0xBF &&
        (static_cast<uint8_t>(text[i + 2]) == 0xBE || static_cast<uint8_t>(text[i + 2]) == 0xBF)) {
      i += 2;  // U+FFFE or U+FFFF
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace qmx
