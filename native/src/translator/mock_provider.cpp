#include "translator/mock_provider.h"

#include <optional>

#include "support/text.h"
#include "translator/glossary.h"

namespace qmx {

std::string MockProvider::name() const { return "mock"; }

Result<std::string> MockProvider::translate(const std::string& text,
                                            const TranslationRequest& request) {
  // The lists are read afresh on every call: the provider keeps no state between texts.
  // Nothing is copied until the memory or the glossary applies, so that a long text costs only
  // its answer.
  const std::string_view trimmed = trim_white_space(text);
  std::optional<std::string> working;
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
    working = replace_all(working ? *working : text, pair.source, pair.target);
  }
  if (working && *working != text) return std::move(*working);
  std::string answer;
  answer.reserve(request.target_language.size() + 3 + text.size());
  answer += '[';
  answer += request.target_language;
  answer += "] ";
  answer += text;
  return answer;
}

}  // namespace qmx
