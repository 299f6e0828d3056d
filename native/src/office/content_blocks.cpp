#include "office/content_blocks.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <deque>
#include <new>

#include "office/byte_search.h"
#include "office/main_part.h"
#include "office/package.h"
#include "office/zip_archive.h"
#include "support/file.h"
#include "support/fnv.h"
#include "support/text.h"

namespace qmx {

namespace {

constexpr size_t k_raw_chunk_size = 65'536;

// Appends text that holds no markup, collapsing its white space into single blanks between
// words (`pending_blank` carries a blank seen before it).
void append_words(std::string& out, std::string_view text, bool& pending_blank) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    size_t next = pos + 1;
    bool blank = is_ascii_white_space(b);
    if (b >= 0x80) {
      size_t cursor = pos;
      blank = is_white_space(next_code_point(text, cursor));
      next = cursor;
    }
    if (blank) {
      pending_blank = true;
    } else {
      if (pending_blank && !out.empty()) out += ' ';
      pending_blank = false;
      out.append(text.data() + pos, next - pos);
    }
    pos = next;
  }
}

// Bits for the bytes '<' and '>' of up to 64 bytes from `p` (bit i for p[i]).
struct Marks {
  uint64_t open = 0;
  uint64_t close = 0;
};

Marks marks_at(const char* p, size_t count) {
  Marks marks;
#if defined(__SSE2__)
  if (count == 64) {
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    for (int k = 0; k < 4; ++k) {
      const __m128i block =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + ptrdiff_t{16} * k));
      marks.open |=
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lt))))
          << (16 * k);
      marks.close |=
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, gt))))
          << (16 * k);
    }
    return marks;
  }
#endif
  for (size_t i = 0; i < count; ++i) {
    marks.open |= static_cast<uint64_t>(p[i] == '<') << i;
    marks.close |= static_cast<uint64_t>(p[i] == '>') << i;
  }
  return marks;
}

// Bit k of the result is the exclusive-or of bits 0 to k of x.
uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Strips the markup and collapses white space in one pass. A tag runs from a '<' to the next
// '>' whatever stands between; a tag and a stray '>' both act as a blank, so they separate
// words exactly as the blank they become would; a '<' without a '>' after it ends the text.
//
// The fragment is walked 64 bytes at a time through bit masks of its '<' and '>': markup is
// most of a part, and a window that holds only whole tags and no text is passed in a few bit
// operations. Other windows walk their marks one by one.
std::string clean_fragment(std::string_view fragment) {
  // No reservation: the text is usually a small share of the markup, and it is kept as the
  // block's excerpt with whatever capacity it has.
  std::string out;
  bool pending_blank = false;
  bool in_tag = false;
  size_t text_from = 0;  // start of the text not yet appended, when outside a tag
  const char* const data = fragment.data();
  const size_t size = fragment.size();
  for (size_t base = 0; base < size; base += 64) {
    const size_t count = std::min<size_t>(64, size - base);
    const uint64_t valid = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    const Marks marks = marks_at(data + base, count);
    uint64_t events = marks.open | marks.close;

    // With '<' and '>' strictly alternating, the parity of the marks up to a byte tells
    // whether it lies inside a tag; the window needs no walk when no byte outside is text.
    const uint64_t flip = in_tag ? ~uint64_t{0} : 0;
    const uint64_t inside = prefix_xor(events) ^ flip;  // the '<' counts inside, the '>' not
    const uint64_t before = inside ^ events;            // the state just before each byte
    const bool alternating = (marks.open & before) == 0 && (marks.close & ~before) == 0;
    if (alternating && (~inside & ~events & valid) == 0) {
      if (events != 0) {
        if (!in_tag && text_from < base) {
          append_words(out, fragment.substr(text_from, base - text_from), pending_blank);
        }
        pending_blank = true;
      }
      in_tag = ((inside >> (count - 1)) & 1) != 0;
      if (!in_tag) text_from = base + count;
      continue;
    }

    while (events != 0) {
      const int i = std::countr_zero(events);
      if (in_tag) {
        // Every '<' inside a tag is part of it; the tag ends at the first '>' from here.
        const uint64_t closes = marks.close & (~uint64_t{0} << i);
        if (closes == 0) break;  // the tag goes on into the next window
        const int j = std::countr_zero(closes);
        in_tag = false;
        pending_blank = true;
        text_from = base + static_cast<size_t>(j) + 1;
        events = j == 63 ? 0 : events & (~uint64_t{0} << (j + 1));
        continue;
      }
      const size_t pos = base + static_cast<size_t>(i);
      if (pos > text_from) {
        append_words(out, fragment.substr(text_from, pos - text_from), pending_blank);
      }
      if ((marks.open >> i) & 1) {
        in_tag = true;
      } else {
        pending_blank = true;
        text_from = pos + 1;
      }
      events &= events - 1;
    }
  }
  if (!in_tag && text_from < size) append_words(out, fragment.substr(text_from), pending_blank);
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
    text = replace_all(text, "&amp;", "&");
    text = replace_all(text, "&lt;", "<");
    text = replace_all(text, "&gt;", ">");
  }
  ContentBlock block;
  block.id = std::move(id);
  block.label = std::move(label);
  block.kind = std::move(kind);
  block.text_length = scalar_count(text);
  block.text_excerpt = std::move(text);
  return block;
}

// Blocks are made in two steps: their text first, then the fingerprints of their fragments in
// batches (see fnv1a64_each); the fragments must live until the next `hash_pending`.
struct BlockList {
  std::vector<ContentBlock> blocks;
  std::vector<std::string_view> fragments;  // of the blocks from blocks.size() - fragments.size()

  void add(std::string id, std::string label, std::string kind, std::string_view fragment) {
    blocks.push_back(block_text(std::move(id), std::move(label), std::move(kind), fragment));
    fragments.push_back(fragment);
  }

  void hash_pending() {
    const std::vector<uint64_t> hashes = fnv1a64_each(fragments);
    const size_t first = blocks.size() - fragments.size();
    for (size_t i = 0; i < hashes.size(); ++i) {
      blocks[first + i].text_fingerprint = hex16(hashes[i]);
    }
    fragments.clear();
  }

  std::vector<ContentBlock> finish() && {
    hash_pending();
    return std::move(blocks);
  }
};

// One piece of the Word body, found in a single pass over its '<': where it ends (at the next
// "</w:p>", or at the end of the body) and whether it holds "<w:t" and "<w:tbl".
struct BodyPiece {
  size_t end = std::string_view::npos;
  bool has_text_tag = false;  // "<w:t", which "<w:tbl", "<w:tab" and the like match too
  bool has_table = false;
};

BodyPiece scan_body_piece(std::string_view body, size_t start) {
  BodyPiece piece;
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  for_each_byte(begin + start, end, '<', [&](const char* p) {
    const size_t left = static_cast<size_t>(end - p);
    if (left >= 4 && p[1] == 'w' && p[2] == ':' && p[3] == 't') {
      piece.has_text_tag = true;
      if (left >= 6 && p[4] == 'b' && p[5] == 'l') piece.has_table = true;
    } else if (left >= 6 && p[1] == '/' && p[2] == 'w' && p[3] == ':' && p[4] == 'p' &&
               p[5] == '>') {
      piece.end = static_cast<size_t>(p - begin);
      return false;
    }
    return true;
  });
  return piece;
}

void add_word_part(const std::string& name, std::string_view text, const TranslatableParts& parts,
                   BlockList& list) {
  if (name == parts.word_body) {
    // Pieces between the paragraph ends; the separators belong to no piece, and the text
    // before the first and after the last one are pieces too.
    constexpr size_t separator_size = std::string_view("</w:p>").size();
    uint64_t piece_number = 0;
    size_t start = 0;
    for (;;) {
      const BodyPiece scan = scan_body_piece(text, start);
      const std::string_view piece = text.substr(
          start, scan.end == std::string_view::npos ? std::string_view::npos : scan.end - start);
      ++piece_number;
      if (scan.has_text_tag) {
        list.add(fmt::format("{}#{}", name, piece_number),
                 fmt::format("Page/content block {}", list.blocks.size() + 1),
                 scan.has_table ? "table" : "paragraph", piece);
      }
      if (scan.end == std::string_view::npos) break;
      start = scan.end + separator_size;
    }
    return;
  }
  const char* kind = contains(name, "header")     ? "header"
                     : contains(name, "footer")   ? "footer"
                     : contains(name, "comments") ? "comment"
                                                  : "supporting_text";
  const uint64_t n = part_number(name).value_or(list.blocks.size() + 1);
  list.add(name, fmt::format("{} {}", kind_title(kind), n), kind, text);
}

// The label and kind of a presentation part's block from its name (the block's id) and its
// position in the sorted part list.
void name_pptx_block(ContentBlock& block, size_t position) {
  const uint64_t n = part_number(block.id).value_or(position + 1);
  if (starts_with(block.id, "ppt/slides/slide")) {
    block.label = fmt::format("Slide {}", n);
    block.kind = "slide";
  } else if (starts_with(block.id, "ppt/notesSlides/notesSlide")) {
    block.label = fmt::format("Speaker notes {}", n);
    block.kind = "speaker_notes";
  } else if (starts_with(block.id, "ppt/charts/chart")) {
    block.label = fmt::format("Chart {}", n);
    block.kind = "chart";
  } else {
    block.label = fmt::format("SmartArt {}", n);
    block.kind = "smart_art";
  }
}

// Presentation blocks, made in archive order, put in part_sort_key order of their ids (equal keys
// keep their order) and labelled by that order.
std::vector<ContentBlock> order_pptx_blocks(std::vector<ContentBlock> blocks) {
  std::stable_sort(blocks.begin(), blocks.end(), [](const ContentBlock& a, const ContentBlock& b) {
    return part_sort_key(a.id) < part_sort_key(b.id);
  });
  for (size_t p = 0; p < blocks.size(); ++p) name_pptx_block(blocks[p], p);
  return blocks;
}

// Part text held for the fingerprints still to be taken; past this much they are taken at once,
// so that a package of large parts holds about one part at a time.
constexpr size_t k_pending_text = size_t{16} * 1024 * 1024;

Result<DocumentFingerprint> fingerprint_package(const std::string& path) {
  // The file is read before its extension is judged, so an unreadable path reports why it could
  // not be read whatever its name.
  const OpenFile file = QMX_TRY(open_for_reading(path));
  std::string bytes = QMX_TRY(read_from_start(file));
  const size_t file_size = bytes.size();
  const DocumentKindInfo info = QMX_TRY(document_kind(path));

  // The reader takes the bytes over rather than a copy of them: they are needed again only in
  // the rare case of a package without blocks, and are then read once more from the same open
  // file.
  const ZipReader reader = QMX_TRY(ZipReader::open_bytes(std::move(bytes)));
  QMX_TRY(check_unpacked_total(reader, path));

  // The texts live in a deque, whose elements never move, because the blocks' fragments point
  // into them until their fingerprints are taken. A part is cut into blocks as soon as it is
  // unpacked, while its bytes are still in the cache; the fingerprints follow in batches.
  std::deque<std::string> texts;
  size_t pending = 0;
  BlockList list;
  const TranslatableParts parts = QMX_TRY(translatable_parts(reader, info.kind));
  const uint64_t count = reader.entry_count();
  for (uint64_t index = 0; index < count; ++index) {
    ZipEntryInfo entry = QMX_TRY(reader.entry(index));
    if (!is_translatable_part(parts, entry.name)) {
      // Every entry is opened, so an encrypted entry or one of an unknown method fails the
      // fingerprint whatever its name; only translatable parts are read.
      QMX_TRY(ZipReader::check_entry(entry));
      continue;
    }
    std::string content = QMX_TRY(reader.read(index));
    // UTF-8 is taken strictly; a part with a UTF-16 mark is decoded as inspection and the
    // writer decode it, and fingerprinted as that text.
    if (part_encoding(content) != PartEncoding::Utf8) {
      content = decode_part_bytes(std::move(content)).text;
    } else if (!is_valid_utf8(content)) {
      return fail(std::string(k_invalid_utf8));
    }
    const std::string& text = texts.emplace_back(std::move(content));
    if (info.kind == DocumentKind::Word) {
      add_word_part(entry.name, text, parts, list);
    } else {
      list.add(std::move(entry.name), "", "", text);
    }
    pending += text.size();
    if (pending >= k_pending_text) {
      list.hash_pending();
      texts.clear();
      pending = 0;
    }
  }

  DocumentFingerprint fingerprint;
  fingerprint.blocks = std::move(list).finish();
  if (info.kind == DocumentKind::PowerPoint) {
    fingerprint.blocks = order_pptx_blocks(std::move(fingerprint.blocks));
  }
  if (fingerprint.blocks.empty()) {
    const std::string again = QMX_TRY(read_from_start(file));
    // A file that changed meanwhile would give chunks of other bytes than the archive read.
    if (again.size() != file_size) return fail("the file changed while it was read");
    fingerprint.blocks = raw_chunk_blocks(again, info.extension);
  }
  fingerprint.path = path;
  fingerprint.document_hash = block_summary_hash(fingerprint.blocks);
  fingerprint.captured_at = utc_now();
  return fingerprint;
}

}  // namespace

ContentBlock make_content_block(std::string id, std::string label, std::string kind,
                                std::string_view fragment) {
  ContentBlock block = block_text(std::move(id), std::move(label), std::move(kind), fragment);
  block.text_fingerprint = fnv1a64_hex(fragment);
  return block;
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
        out += to_upper(piece.substr(0, cursor));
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
  // A package can ask for more memory than the machine has; that fails this document only.
  try {
    return fingerprint_package(path);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory_message(path));
  }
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
  QMX_TRY(expect_object(value, "struct ContentBlock"));
  ContentBlock block;
  block.id = QMX_TRY(read_text(value, "id"));
  block.label = QMX_TRY(read_text(value, "label"));
  block.kind = QMX_TRY(read_text(value, "kind"));
  block.text_fingerprint = QMX_TRY(read_text(value, "text_fingerprint"));
  block.text_length = QMX_TRY(read_count(value, "text_length"));
  block.text_excerpt = QMX_TRY(read_text(value, "text_excerpt", ""));
  return block;
}

Result<DocumentFingerprint> document_fingerprint_from_json(const Json& value) {
  QMX_TRY(expect_object(value, "struct DocumentFingerprint"));
  DocumentFingerprint fingerprint;
  fingerprint.path = QMX_TRY(read_text(value, "path"));
  fingerprint.document_hash = QMX_TRY(read_text(value, "document_hash"));
  fingerprint.blocks = QMX_TRY(read_list<ContentBlock>(value, "blocks", content_block_from_json));
  fingerprint.captured_at = QMX_TRY(read_time(value, "captured_at"));
  return fingerprint;
}

}  // namespace qmx
