#include "translator/mock_provider.h"

#include <fmt/format.h>

#include "support/text.h"
#include "translator/glossary.h"

namespace qmx {

namespace {

// Every non-overlapping occurrence of `from`, left to right; the inserted text is not searched.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace

std::string MockProvider::name() const { return "mock"; }

Result<std::string> MockProvider::translate(const std::string& text,
                                            const TranslationRequest& request) {
  // The lists are read afresh on every call: the provider keeps no state between texts.
  const std::string_view trimmed = trim_white_space(text);
  std::string working = text;
  for (const Pair& pair : parse_pairs(request.memory)) {
    if (!pair.target.empty() && equals_ignore_ascii_case(pair.source, trimmed)) {
      working = pair.target;
      break;
    }
  }
  for (const Pair& pair : parse_pairs(request.glossary)) {
    if (pair.source.empty() || pair.target.empty() ||
        equals_ignore_ascii_case(pair.source, pair.target))
      continue;
    working = replace_all(working, pair.source, pair.target);
  }
  if (working == text) return fmt::format("[{}] {}", request.target_language, text);
  return working;
}

}  // namespace qmx
