#include "translator/glossary.h"

#include "support/text.h"

namespace qmx {

namespace {

// The next line at or after `pos` that holds an entry, trimmed, with `pos` moved past it.
// Blank lines and comment lines are passed over.
std::optional<std::string_view> next_entry_line(std::string_view text, size_t& pos) {
  while (pos <= text.size()) {
    const size_t end = text.find('\n', pos);
    const size_t line_end = end == std::string_view::npos ? text.size() : end;
    // A CR before the LF is white space, so trimming removes it with the other blanks.
    const std::string_view line = trim_white_space(text.substr(pos, line_end - pos));
    pos = line_end + 1;
    if (line.empty() || line.front() == '#') continue;
    return line;
  }
  return std::nullopt;
}

struct SplitLine {
  std::string_view source;
  std::string_view target;
};

// The first '=' separates source and target; without one the first "->"; without either the
// line is both.
SplitLine split_line(std::string_view line) {
  size_t at = line.find('=');
  size_t width = 1;
  if (at == std::string_view::npos) {
    at = line.find("->");
    width = 2;
  }
  if (at == std::string_view::npos) return {line, line};
  return {trim_white_space(line.substr(0, at)), trim_white_space(line.substr(at + width))};
}

}  // namespace

std::optional<Pair> next_pair(std::string_view text, size_t& pos) {
  const auto line = next_entry_line(text, pos);
  if (!line) return std::nullopt;
  const SplitLine split = split_line(*line);
  return Pair{std::string(split.source), std::string(split.target)};
}

std::optional<GlossaryTerm> next_term(std::string_view text, size_t& pos, TermList list) {
  while (const auto line = next_entry_line(text, pos)) {
    const SplitLine split = split_line(*line);
    if (split.source.empty()) continue;
    // A glossary entry protects its term when it maps the term to itself or says so in words.
    const bool is_protected =
        list == TermList::Glossary &&
        (split.target.empty() || equals_ignore_ascii_case(split.target, split.source) ||
         equals_ignore_ascii_case(split.target, "preserve") ||
         equals_ignore_ascii_case(split.target, "never translate"));
    const std::string_view target = split.target.empty() ? split.source : split.target;
    return GlossaryTerm{std::string(split.source), std::string(target), is_protected};
  }
  return std::nullopt;
}

std::vector<Pair> parse_pairs(std::string_view text) {
  std::vector<Pair> pairs;
  size_t pos = 0;
  while (auto pair = next_pair(text, pos)) pairs.push_back(std::move(*pair));
  return pairs;
}

std::vector<GlossaryTerm> parse_terms(std::string_view text, TermList list) {
  std::vector<GlossaryTerm> terms;
  size_t pos = 0;
  while (auto term = next_term(text, pos, list)) terms.push_back(std::move(*term));
  return terms;
}

}  // namespace qmx
