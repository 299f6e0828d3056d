#pragma once

// The built-in offline provider: applies the translation memory, then the glossary, and marks a
// text that neither changed as "[{target_language}] {text}". It holds no data and never fails.

#include <string>

#include "translator/provider.h"

namespace qmx {

class MockProvider final : public TranslationProvider {
 public:
  std::string name() const override;
  Result<std::string> translate(const std::string& text,
                                const TranslationRequest& request) override;
};

}  // namespace qmx
