/*
 * Decodes, checks, repairs and encodes UTF-8, and builds Unicode-aware helpers on top of it.
 * sequence_at is the one validator: next_code_point, is_valid_utf8 and decode_utf8_lenient all
 * step by the lengths it reports, so they agree on where each character or invalid run starts and
 * ends. Character properties and case mappings are ICU lookups, which split_white_space_edges
 * calls only for non-ASCII bytes; the search helpers work on raw bytes.
 */
#include "support/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>

#include "support/file.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qmx {

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

namespace {

// The UTF-8 sequence that starts at `pos`: its length when it is valid, else the length of its
// maximal invalid prefix (at least one byte), which one U+FFFD replaces.
struct Sequence {
  size_t length = 1;
  bool valid = false;
};

// The caller must pass a pos inside s. lo and hi narrow only the second byte, which rejects
// overlong forms, surrogates and values past U+10FFFF: after E0 it must be A0..BF, after ED
// 80..9F, after F0 90..BF, after F4 80..8F; later bytes are always 80..BF.
Sequence sequence_at(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {1, true};
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and bare continuation bytes 80..BF start no sequence, so each is one invalid
    // byte.
    return {1, false};
  }
  size_t i = 1;
  for (; i < len && pos + i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // A sequence cut short by a bad byte or by the end of the text reports how far it got: E2 82 41
  // gives {2, false}, so one U+FFFD covers E2 82 and 41 is read next.
  return {i, i == len};
}

}  // namespace

char32_t next_code_point(std::string_view text, size_t& pos) {
  const Sequence seq = sequence_at(text, pos);
  // Skips the whole invalid prefix that sequence_at measured, so each prefix yields one U+FFFD.
  if (!seq.valid) {
    pos += seq.length;
    return 0xFFFD;
  }
  const size_t len = seq.length;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  char32_t c = 0;
  if (len == 1) {
    c = b0;
  } else {
    // 0xFF >> (len + 1) keeps the lead byte's payload bits (1F, 0F or 07); E2 82 AC gives 0x2,
    // then 0x82, then 0x20AC.
    c = b0 & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i)
      c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII fast path, sixteen or eight bytes at a time: most of an Office part is markup.
#if defined(__SSE2__)
    if (bytes.size() - pos >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + pos));
      if (_mm_movemask_epi8(block) == 0) {
        pos += 16;
        continue;
      }
    }
#endif
    // The eight-byte test covers the tail under sixteen bytes and builds without SSE2; memcpy
    // reads the word with no alignment requirement, and the mask tests the top bit of each byte.
    uint64_t word = 0;
    if (bytes.size() - pos >= sizeof word) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Sequence seq = sequence_at(bytes, pos);
    if (!seq.valid) return false;
    pos += seq.length;
  }
  return true;
}

std::string decode_utf8_lenient(std::string_view bytes) {
  // Valid input, the usual case, is copied as is; only invalid input is rebuilt sequence by
  // sequence.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const Sequence seq = sequence_at(bytes, pos);
    if (seq.valid) {
      out.append(bytes.substr(pos, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += seq.length;
  }
  return out;
}

uint64_t scalar_count(std::string_view text) {
  uint64_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++n;
  }
  return n;
}

TrimmedParts split_white_space_edges(std::string_view text) {
  // Run text is mostly ASCII, where the property lookup is not needed.
  size_t begin = 0;
  while (begin < text.size()) {
    const auto byte = static_cast<unsigned char>(text[begin]);
    if (byte < 0x80) {
      if (!is_ascii_white_space(byte)) break;
      ++begin;
      continue;
    }
    size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  // Trailing ASCII blanks are dropped from the end directly; UTF-8 cannot be decoded backwards, so
  // a non-ASCII tail needs the forward walk below.
  while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x80 &&
         is_ascii_white_space(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  if (end > begin && static_cast<unsigned char>(text[end - 1]) >= 0x80) {
    // A non-ASCII character at the end may be white space: walk forward, remembering where the
    // last character that is not ended.
    size_t pos = begin;
    size_t last = begin;
    while (pos < end) {
      const char32_t c = next_code_point(text, pos);
      // last is the end of the latest non-blank character; begin already points at one, so the
      // core keeps at least that character.
      if (!is_white_space(c)) last = pos;
    }
    end = last;
  }
  // The three views lie back to back, so leading, core and trailing joined give the text again.
  return {text.substr(0, begin), text.substr(begin, end - begin), text.substr(end)};
}

std::string_view trim_white_space(std::string_view text) {
  return split_white_space_edges(text).core;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the mapping free of language-specific rules such as the Turkish dotted
  // i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool contains(std::string_view text, std::string_view needle) {
  return find_bytes(text, needle) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  // Search resumes after the last match, so matches never overlap and inserted text is not
  // searched: replacing "aa" with "b" in "aaa" gives "ba".
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text.substr(done, at - done));
    out.append(to);
    done = at + from.size();
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace qmx
