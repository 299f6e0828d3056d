#pragma once

// The plain-text line format of the glossary and the translation memory: one pair a line,
// source and target separated by "=" (or else "->"), '#' starting a comment line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

struct Pair {
  std::string source;
  std::string target;
};

struct GlossaryTerm {
  std::string source;
  std::string target;
  bool protected_term = false;  // `protected` in records; the word is reserved in C++
};

// Which list the lines come from: only glossary entries can protect a term.
enum class TermList { Glossary, Memory };

// The lazy walks: each call yields the next entry at or after `pos` and advances it.
std::optional<Pair> next_pair(std::string_view text, size_t& pos);
std::optional<GlossaryTerm> next_term(std::string_view text, size_t& pos, TermList list);

std::vector<Pair> parse_pairs(std::string_view text);
std::vector<GlossaryTerm> parse_terms(std::string_view text, TermList list);

}  // namespace qmx
