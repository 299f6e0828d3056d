#pragma once

// Unicode text helpers over UTF-8 strings. White space is the Unicode White_Space property,
// letters the Alphabetic property, and characters are counted as Unicode scalar values.

#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

bool is_white_space(char32_t c);
// White_Space among ASCII characters: TAB, LF, VT, FF, CR and SPACE.
inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_alphabetic(char32_t c);

// Decodes the scalar value at `pos` of valid UTF-8 text and advances `pos` past it.
// Invalid bytes decode as U+FFFD one byte at a time.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view bytes);
// The error text of a reader that was given bytes that are not UTF-8.
inline constexpr std::string_view k_invalid_utf8 = "stream did not contain valid UTF-8";
// Each maximal invalid subsequence becomes U+FFFD REPLACEMENT CHARACTER.
std::string decode_utf8_lenient(std::string_view bytes);

uint64_t scalar_count(std::string_view text);

std::string_view trim_white_space(std::string_view text);

// Splits text into its leading white space, its core and its trailing white space.
struct TrimmedParts {
  std::string_view leading;
  std::string_view core;
  std::string_view trailing;
};
TrimmedParts split_white_space_edges(std::string_view text);

// Full Unicode lower-case mapping (final sigma included).
std::string to_lower(std::string_view text);
// Full Unicode upper-case mapping ("ß" becomes "SS"), the same in every locale.
std::string to_upper(std::string_view text);

// Equal byte lengths and equal bytes after mapping A-Z to a-z.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

bool contains(std::string_view text, std::string_view needle);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Every non-overlapping occurrence of `from` (which must not be empty) replaced, left to right;
// the inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace qmx
