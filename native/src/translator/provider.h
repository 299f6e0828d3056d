#pragma once

// What every translation provider is given for one job, and the interface both providers
// implement.

#include <string>

#include "support/result.h"

namespace qmx {

struct TranslationRequest {
  std::string source_language;
  std::string target_language;
  std::string model;
  std::string preset;
  std::string industry;
  std::string custom_prompt;
  std::string glossary;
  std::string memory;
  bool safe_corporate_mode = false;
  bool adaptive_layout = false;
};

class TranslationProvider {
 public:
  virtual ~TranslationProvider() = default;
  // "mock" or "openai".
  virtual std::string name() const = 0;
  virtual Result<std::string> translate(const std::string& text,
                                        const TranslationRequest& request) = 0;
};

}  // namespace qmx
