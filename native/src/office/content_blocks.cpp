#include "office/content_blocks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "office/package.h"
#include "office/zip_archive.h"
#include "support/fnv.h"
#include "support/text.h"

namespace qmx {

namespace {

constexpr size_t k_raw_chunk_size = 65'536;

std::string system_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The whole file in memory; the failure text is the system's message alone.
Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_message(errno));
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(system_message(error));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return bytes;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool is_ascii_white_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Replaces every non-overlapping occurrence of `from`, left to right, in one pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  while (pos != std::string::npos) {
    out.append(text, done, pos - done);
    out += to;
    done = pos + from.size();
    pos = text.find(from, done);
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

// Strips the markup and collapses white space in one pass. A tag and a stray '>' both act as a
// blank, so they separate words exactly as the blank they become would; a '<' without a '>'
// after it ends the text.
std::string clean_fragment(std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size() / 4);
  bool pending_blank = false;
  const char* const data = fragment.data();
  const size_t size = fragment.size();
  size_t pos = 0;
  while (pos < size) {
    const auto b = static_cast<unsigned char>(data[pos]);
    if (b == '<') {
      const void* close = std::memchr(data + pos + 1, '>', size - pos - 1);
      if (close == nullptr) break;
      pos = static_cast<size_t>(static_cast<const char*>(close) - data) + 1;
      pending_blank = true;
      continue;
    }
    if (b == '>' || is_ascii_white_space(b)) {
      pending_blank = true;
      ++pos;
      continue;
    }
    size_t next = pos + 1;
    if (b >= 0x80) {
      size_t cursor = pos;
      const char32_t c = next_code_point(fragment, cursor);
      next = cursor;
      if (is_white_space(c)) {
        pending_blank = true;
        pos = next;
        continue;
      }
    }
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out.append(data + pos, next - pos);
    pos = next;
  }
  return out;
}

// FNV-1a 64 of the text "{id}:{fingerprint}" of every block, joined with "|".
std::string block_summary_hash(const std::vector<ContentBlock>& blocks) {
  std::string summary;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) summary += '|';
    summary += blocks[i].id;
    summary += ':';
    summary += blocks[i].text_fingerprint;
  }
  return fnv1a64_hex(summary);
}

// A block with its cleaned text; the fingerprint is filled in by the caller.
ContentBlock block_text(std::string id, std::string label, std::string kind,
                        std::string_view fragment) {
  std::string text = clean_fragment(fragment);
  if (text.find('&') != std::string::npos) {
    // Three passes one after the other, so "&amp;lt;" ends as "<"; no other reference is
    // decoded. Collapsing white space first gives the same text: none of these references holds
    // a blank, and none decodes to one.
    replace_all(text, "&amp;", "&");
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
  }
  ContentBlock block;
  block.id = std::move(id);
  block.label = std::move(label);
  block.kind = std::move(kind);
  block.text_length = scalar_count(text);
  block.text_excerpt = std::move(text);
  return block;
}

// FNV-1a 64 of every buffer, the same values as fnv1a64 of each. One hash is a chain of
// dependent multiplications, so a single buffer is bound by their latency; hashing four
// buffers side by side keeps the multiplier busy, so a document of many fragments is hashed
// several times faster.
std::vector<uint64_t> fnv1a64_each(const std::vector<std::string_view>& items) {
  constexpr uint64_t basis = 0xcbf29ce484222325u;
  constexpr uint64_t prime = 0x100000001b3u;
  constexpr size_t lanes = 4;
  std::vector<uint64_t> out(items.size(), basis);

  // Longest first, so that the lanes run out of work at about the same time.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a].size() > items[b].size(); });

  struct Lane {
    const unsigned char* data = nullptr;
    size_t left = 0;
    size_t index = 0;
    uint64_t hash = basis;
  };
  Lane lane[lanes];
  size_t next = 0;
  auto load = [&](Lane& l) {
    while (next < order.size() && items[order[next]].empty()) ++next;
    if (next == order.size()) return false;
    l.index = order[next++];
    l.data = reinterpret_cast<const unsigned char*>(items[l.index].data());
    l.left = items[l.index].size();
    l.hash = basis;
    return true;
  };

  size_t active = 0;
  while (active < lanes && load(lane[active])) ++active;
  while (active == lanes) {
    size_t step = lane[0].left;
    for (size_t k = 1; k < lanes; ++k) step = std::min(step, lane[k].left);
    uint64_t h0 = lane[0].hash, h1 = lane[1].hash, h2 = lane[2].hash, h3 = lane[3].hash;
    const unsigned char *p0 = lane[0].data, *p1 = lane[1].data, *p2 = lane[2].data,
                        *p3 = lane[3].data;
    for (size_t i = 0; i < step; ++i) {
      h0 = (h0 ^ p0[i]) * prime;
      h1 = (h1 ^ p1[i]) * prime;
      h2 = (h2 ^ p2[i]) * prime;
      h3 = (h3 ^ p3[i]) * prime;
    }
    lane[0].hash = h0, lane[1].hash = h1, lane[2].hash = h2, lane[3].hash = h3;
    for (size_t k = 0; k < lanes; ++k) {
      lane[k].data += step;
      lane[k].left -= step;
    }
    for (size_t k = 0; k < active;) {
      if (lane[k].left > 0) {
        ++k;
        continue;
      }
      out[lane[k].index] = lane[k].hash;
      if (load(lane[k])) {
        ++k;
        continue;
      }
      lane[k] = lane[--active];  // nothing left to load: close the gap and look again
    }
  }
  // Fewer buffers left than lanes: finish them one by one.
  for (size_t k = 0; k < active; ++k) {
    uint64_t h = lane[k].hash;
    for (size_t i = 0; i < lane[k].left; ++i) h = (h ^ lane[k].data[i]) * prime;
    out[lane[k].index] = h;
  }
  return out;
}

// Blocks are made in two steps: their text first, then the fingerprints of all their fragments
// in one batch (see fnv1a64_each).
struct BlockList {
  std::vector<ContentBlock> blocks;
  std::vector<std::string_view> fragments;

  void add(std::string id, std::string label, std::string kind, std::string_view fragment) {
    blocks.push_back(block_text(std::move(id), std::move(label), std::move(kind), fragment));
    fragments.push_back(fragment);
  }

  std::vector<ContentBlock> finish() && {
    const std::vector<uint64_t> hashes = fnv1a64_each(fragments);
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i].text_fingerprint = hex16(hashes[i]);
    return std::move(blocks);
  }
};

void add_word_blocks(const std::vector<NamedPart>& parts, BlockList& list) {
  for (const auto& [name, text] : parts) {
    if (name == "word/document.xml") {
      // Pieces between the paragraph ends; the separators belong to no piece, and the text
      // before the first and after the last one are pieces too.
      constexpr std::string_view separator = "</w:p>";
      const std::string_view body = text;
      uint64_t piece_number = 0;
      size_t start = 0;
      for (;;) {
        const size_t end = body.find(separator, start);
        const std::string_view piece = body.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        ++piece_number;
        if (contains(piece, "<w:t")) {
          list.add(fmt::format("{}#{}", name, piece_number),
                   fmt::format("Page/content block {}", list.blocks.size() + 1),
                   contains(piece, "<w:tbl") ? "table" : "paragraph", piece);
        }
        if (end == std::string_view::npos) break;
        start = end + separator.size();
      }
      continue;
    }
    const char* kind = contains(name, "header")     ? "header"
                       : contains(name, "footer")   ? "footer"
                       : contains(name, "comments") ? "comment"
                                                    : "supporting_text";
    const uint64_t n = part_number(name).value_or(list.blocks.size() + 1);
    list.add(name, fmt::format("{} {}", kind_title(kind), n), kind, text);
  }
}

void add_pptx_blocks(const std::vector<NamedPart>& parts, BlockList& list) {
  for (size_t p = 0; p < parts.size(); ++p) {
    const auto& [name, text] = parts[p];
    const uint64_t n = part_number(name).value_or(p + 1);
    if (starts_with(name, "ppt/slides/slide")) {
      list.add(name, fmt::format("Slide {}", n), "slide", text);
    } else if (starts_with(name, "ppt/notesSlides/notesSlide")) {
      list.add(name, fmt::format("Speaker notes {}", n), "speaker_notes", text);
    } else if (starts_with(name, "ppt/charts/chart")) {
      list.add(name, fmt::format("Chart {}", n), "chart", text);
    } else {
      list.add(name, fmt::format("SmartArt {}", n), "smart_art", text);
    }
  }
}

}  // namespace

ContentBlock make_content_block(std::string id, std::string label, std::string kind,
                                std::string_view fragment) {
  ContentBlock block = block_text(std::move(id), std::move(label), std::move(kind), fragment);
  block.text_fingerprint = fnv1a64_hex(fragment);
  return block;
}

std::vector<ContentBlock> label_pptx_blocks(const std::vector<NamedPart>& parts) {
  BlockList list;
  add_pptx_blocks(parts, list);
  return std::move(list).finish();
}

std::optional<uint64_t> part_number(std::string_view name) {
  bool any = false;
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') continue;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

PartSortKey part_sort_key(std::string_view name) {
  PartSortKey key;
  key.part_class = starts_with(name, "ppt/slides/slide")             ? 0
                   : starts_with(name, "ppt/notesSlides/notesSlide") ? 1
                   : starts_with(name, "ppt/charts/chart")           ? 2
                                                                     : 3;
  key.number = part_number(name).value_or(UINT64_MAX);
  key.name = name;
  return key;
}

std::string kind_title(std::string_view kind) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = kind.find('_', start);
    const std::string_view piece =
        kind.substr(start, end == std::string_view::npos ? end : end - start);
    if (start > 0) out += ' ';
    if (!piece.empty()) {
      size_t cursor = 0;
      const char32_t first = next_code_point(piece, cursor);
      if (first < 0x80) {
        out += static_cast<char>(first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first);
      } else {
        std::string upper;
        icu::UnicodeString(static_cast<UChar32>(first)).toUpper().toUTF8String(upper);
        out += upper;
      }
      out.append(piece.substr(cursor));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<ContentBlock> raw_chunk_blocks(std::string_view bytes, std::string_view extension) {
  std::string upper(extension);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::vector<ContentBlock> blocks;
  for (size_t offset = 0, n = 1; offset < bytes.size(); offset += k_raw_chunk_size, ++n) {
    const std::string_view chunk = bytes.substr(offset, k_raw_chunk_size);
    ContentBlock block;
    block.id = fmt::format("raw-block-{:04}", n);
    block.label = fmt::format("{} package block {}", upper, n);
    block.kind = "package_chunk";
    block.text_fingerprint = fnv1a64_hex(chunk);
    block.text_length = chunk.size();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

Result<DocumentFingerprint> fingerprint_document(const std::string& path) {
  // The file is read before its extension is judged, so an unreadable path reports why it could
  // not be read whatever its name.
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  auto info = document_kind(path);
  if (!info) return fail(std::move(info.error()));
  const bool word = info->kind == DocumentKind::Word;

  // The archive reader keeps its own copy; ours is needed only for the raw-chunk fallback.
  auto reader = ZipReader::open_bytes(*bytes);
  if (!reader) return fail(std::move(reader.error()));

  std::vector<NamedPart> parts;
  const uint64_t count = reader->entry_count();
  for (uint64_t index = 0; index < count; ++index) {
    auto entry = reader->entry(index);
    if (!entry) return fail(std::move(entry.error()));
    if (!is_translatable_part(word, entry->name)) continue;
    auto content = reader->read(index);
    if (!content) return fail(std::move(content.error()));
    if (!is_valid_utf8(*content)) return fail("stream did not contain valid UTF-8");
    parts.emplace_back(std::move(entry->name), std::move(*content));
  }

  DocumentFingerprint fingerprint;
  BlockList list;
  if (word) {
    add_word_blocks(parts, list);
  } else {
    std::stable_sort(parts.begin(), parts.end(), [](const NamedPart& a, const NamedPart& b) {
      return part_sort_key(a.first) < part_sort_key(b.first);
    });
    add_pptx_blocks(parts, list);
  }
  fingerprint.blocks = std::move(list).finish();
  if (fingerprint.blocks.empty()) fingerprint.blocks = raw_chunk_blocks(*bytes, info->extension);
  fingerprint.path = path;
  fingerprint.document_hash = block_summary_hash(fingerprint.blocks);
  fingerprint.captured_at = utc_now();
  return fingerprint;
}

Json content_block_to_json(const ContentBlock& block) {
  Json out = Json::object();
  out["id"] = block.id;
  out["label"] = block.label;
  out["kind"] = block.kind;
  out["text_fingerprint"] = block.text_fingerprint;
  out["text_length"] = block.text_length;
  return out;
}

Json document_fingerprint_to_json(const DocumentFingerprint& fingerprint) {
  Json blocks = Json::array();
  for (const auto& block : fingerprint.blocks) blocks.push_back(content_block_to_json(block));
  Json out = Json::object();
  out["path"] = fingerprint.path;
  out["document_hash"] = fingerprint.document_hash;
  out["blocks"] = std::move(blocks);
  out["captured_at"] = format_rfc3339(fingerprint.captured_at);
  return out;
}

Result<ContentBlock> content_block_from_json(const Json& value) {
  if (auto object = expect_object(value, "struct ContentBlock"); !object) {
    return fail(std::move(object.error()));
  }
  ContentBlock block;
  auto id = read_text(value, "id");
  if (!id) return fail(std::move(id.error()));
  auto label = read_text(value, "label");
  if (!label) return fail(std::move(label.error()));
  auto kind = read_text(value, "kind");
  if (!kind) return fail(std::move(kind.error()));
  auto text_fingerprint = read_text(value, "text_fingerprint");
  if (!text_fingerprint) return fail(std::move(text_fingerprint.error()));
  auto text_length = read_count(value, "text_length");
  if (!text_length) return fail(std::move(text_length.error()));
  auto text_excerpt = read_text(value, "text_excerpt", "");
  if (!text_excerpt) return fail(std::move(text_excerpt.error()));
  block.id = std::move(*id);
  block.label = std::move(*label);
  block.kind = std::move(*kind);
  block.text_fingerprint = std::move(*text_fingerprint);
  block.text_length = *text_length;
  block.text_excerpt = std::move(*text_excerpt);
  return block;
}

Result<DocumentFingerprint> document_fingerprint_from_json(const Json& value) {
  if (auto object = expect_object(value, "struct DocumentFingerprint"); !object) {
    return fail(std::move(object.error()));
  }
  auto path = read_text(value, "path");
  if (!path) return fail(std::move(path.error()));
  auto document_hash = read_text(value, "document_hash");
  if (!document_hash) return fail(std::move(document_hash.error()));
  auto blocks = read_list<ContentBlock>(value, "blocks", content_block_from_json);
  if (!blocks) return fail(std::move(blocks.error()));
  auto captured_at = read_time(value, "captured_at");
  if (!captured_at) return fail(std::move(captured_at.error()));
  DocumentFingerprint fingerprint;
  fingerprint.path = std::move(*path);
  fingerprint.document_hash = std::move(*document_hash);
  fingerprint.blocks = std::move(*blocks);
  fingerprint.captured_at = *captured_at;
  return fingerprint;
}

std::string serialize_content_block(const ContentBlock& block) {
  return to_pretty_json(content_block_to_json(block));
}

std::string serialize_document_fingerprint(const DocumentFingerprint& fingerprint) {
  return to_pretty_json(document_fingerprint_to_json(fingerprint));
}

Result<ContentBlock> parse_content_block(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return fail(std::move(json.error()));
  return content_block_from_json(*json);
}

Result<DocumentFingerprint> parse_document_fingerprint(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return fail(std::move(json.error()));
  return document_fingerprint_from_json(*json);
}

}  // namespace qmx
