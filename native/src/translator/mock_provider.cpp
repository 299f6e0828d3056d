#include "translator/mock_provider.h"

#include <fmt/format.h>

#include "support/text.h"
#include "translator/glossary.h"

namespace qmx {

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
