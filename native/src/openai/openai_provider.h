#pragma once

// The OpenAI chat-completions provider, and the choice of a job's provider between it and the
// built-in mock.

#include <chrono>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "support/result.h"
#include "translator/provider.h"

namespace qmx {

inline constexpr std::chrono::milliseconds k_openai_request_time_limit = std::chrono::seconds(30);

// Sends each text to POST /v1/chat/completions as one request and returns the trimmed answer.
// Failures: "OpenAI request failed: {}", "OpenAI response could not be read: {}",
// "OpenAI returned an empty translation.", "OpenAI returned HTTP {}: {}". No message holds the
// key: should the service echo it, it is masked.
class OpenAiProvider final : public TranslationProvider {
 public:
  // The key is kept as given and trimmed when sent. Fails only when the HTTP client cannot be
  // set up.
  static Result<std::unique_ptr<OpenAiProvider>> create(
      std::string api_key, std::chrono::milliseconds time_limit = k_openai_request_time_limit);

  std::string name() const override;
  Result<std::string> translate(const std::string& text,
                                const TranslationRequest& request) override;

  const std::string& api_key() const { return m_api_key; }

 private:
  OpenAiProvider(std::string api_key, HttpClient client)
      : m_api_key(std::move(api_key)), m_client(std::move(client)) {}

  std::string m_api_key;
  HttpClient m_client;
};

// The compact JSON body of one chat-completions request, keys sorted. The model is the value
// of OPENAI_MODEL when set, else "gpt-4o" for "gpt-5.4" and "gpt-5.5" and "gpt-4o-mini" for any
// other name. Invalid UTF-8 in the texts is sent as U+FFFD.
std::string chat_completion_body(const std::string& text, const TranslationRequest& request);

// A new provider for one job. The choice is QMX_TRANSLATION_PROVIDER when set, else
// `configured_provider`, trimmed and lower-cased; the key is `configured_key` unless blank, else
// OPENAI_API_KEY. Fails with "OpenAI provider selected, but no API key was provided. Add one in
// Settings or set OPENAI_API_KEY." or "Unsupported translation provider: {}".
Result<std::unique_ptr<TranslationProvider>> select_provider(const std::string& configured_provider,
                                                             const std::string& configured_key);

// True when select_provider with the same arguments would make an OpenAiProvider.
bool has_real_provider(const std::string& configured_provider, const std::string& configured_key);

}  // namespace qmx
