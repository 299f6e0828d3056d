/*
 * Chooses the translation provider for a job and, for OpenAI, turns one text into one
 * chat-completions call. select_provider and has_real_provider both decide through
 * provider_choice, which reads the environment on every call, so the two always agree. translate
 * builds the address with openai_request_url and the body with chat_completion_body (a system
 * message, a user message, the model and a temperature), then sends them through the provider's
 * own HttpClient and parses the JSON reply. It returns the trimmed content, or a failure whose
 * text is made valid UTF-8 and has the key masked.
 */
#include "openai/openai_provider.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "openai/api_address.h"
#include "openai/http_status.h"
#include "support/env.h"
#include "support/json.h"
#include "support/text.h"
#include "translator/mock_provider.h"

namespace qmx {

namespace {

using SortedJson = nlohmann::json;  // std::map objects: keys are written in sorted order

// Returned by select_provider only when the choice is "openai" and neither the configured key nor
// OPENAI_API_KEY holds anything but white space.
constexpr const char* k_no_key_message =
    "OpenAI provider selected, but no API key was provided. Add one in Settings or set "
    "OPENAI_API_KEY.";

struct ProviderChoice {
  std::string name;
  std::string key;
};

// The environment is read afresh on every call, so a change takes effect with the next job.
ProviderChoice provider_choice(const std::string& configured_provider,
                               const std::string& configured_key) {
  // The environment variable, when set, replaces the configured name, which is then trimmed and
  // lower-cased: " OpenAI " becomes "openai". The key itself is kept untrimmed, and trimming is
  // used only to test for blankness, so a configured key of "   " falls back to OPENAI_API_KEY.
  const std::string chosen = read_env("QMX_TRANSLATION_PROVIDER").value_or(configured_provider);
  ProviderChoice choice;
  choice.name = to_lower(trim_white_space(chosen));
  if (!trim_white_space(configured_key).empty()) {
    choice.key = configured_key;
  } else {
    choice.key = read_env("OPENAI_API_KEY").value_or("");
  }
  return choice;
}

bool key_present(const std::string& key) { return !trim_white_space(key).empty(); }

std::string model_for(const std::string& requested) {
  // OPENAI_MODEL overrides every requested name; without it only the two listed names map to
  // "gpt-4o".
  if (std::optional<std::string> configured = read_env("OPENAI_MODEL")) return *configured;
  if (requested == "gpt-5.4" || requested == "gpt-5.5") return "gpt-4o";
  return "gpt-4o-mini";
}

std::string system_message(const TranslationRequest& request) {
  return fmt::format(
      "You translate presentation and business document text. Return only the translated text. "
      "Preserve placeholders, numbers, line breaks, brand terms, and XML-sensitive characters. "
      "Source language: {}. Target language: {}. Style preset: {}. Industry: {}. Safe corporate "
      "mode: {}. Keep text concise for fixed PowerPoint text boxes: {}. Apply any client brief "
      "only when it does not conflict with these requirements.",
      request.source_language, request.target_language, request.preset, request.industry,
      request.safe_corporate_mode, request.adaptive_layout);
}

// Blank content adds nothing, not even its heading; otherwise the trimmed content follows its
// heading line and ends with a blank line that separates it from the next section.
void append_section(std::string& out, std::string_view heading, std::string_view content) {
  const std::string_view trimmed = trim_white_space(content);
  if (trimmed.empty()) return;
  out += heading;
  out += '\n';
  out += trimmed;
  out += "\n\n";
}

// Sections come in a fixed order (brief, glossary, memory), and the text to translate always comes
// last and is left untrimmed.
std::string user_message(const std::string& text, const TranslationRequest& request) {
  std::string out;
  append_section(out, "Client brief:", request.custom_prompt);
  append_section(out, "Glossary and protected terms:", request.glossary);
  append_section(out, "Translation memory:", request.memory);
  out += "Text:\n";
  out += text;
  return out;
}

// The string at `pointer`, or nothing when it is missing or not a string.
std::optional<std::string> string_at(const SortedJson& value, const char* pointer) {
  // at() with a JSON pointer throws when a step of the path is missing or has the wrong type, so a
  // reply such as {"choices":[]} ends here as nothing.
  try {
    const SortedJson& found = value.at(SortedJson::json_pointer(pointer));
    if (found.is_string()) return found.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// Hides every occurrence of the key, should a server echo it back into a text we pass on.
std::string without_key(std::string message, std::string_view key) {
  if (key.empty()) return message;
  // The search resumes just past the inserted "***", so a replacement is never searched again:
  // with the key "abc", "xabcabc" becomes "x******".
  for (size_t at = message.find(key); at != std::string::npos; at = message.find(key, at + 3)) {
    message.replace(at, key.size(), "***");
  }
  return message;
}

}  // namespace

std::string chat_completion_body(const std::string& text, const TranslationRequest& request) {
  SortedJson body;
  body["messages"] = SortedJson::array({
      SortedJson{{"role", "system"}, {"content", system_message(request)}},
      SortedJson{{"role", "user"}, {"content", user_message(text, request)}},
  });
  body["model"] = model_for(request.model);
  body["temperature"] = 0.2;
  return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

Result<std::unique_ptr<OpenAiProvider>> OpenAiProvider::create(
    std::string api_key, std::chrono::milliseconds time_limit) {
  HttpClient client = QMX_TRY(HttpClient::create(time_limit));
  return std::unique_ptr<OpenAiProvider>(new OpenAiProvider(std::move(api_key), std::move(client)));
}

std::string OpenAiProvider::name() const { return "openai"; }

Result<std::string> OpenAiProvider::translate(const std::string& text,
                                              const TranslationRequest& request) {
  // The key is trimmed once, and that one view serves both the Authorization header and the
  // masking of failure texts.
  const std::string_view key = trim_white_space(m_api_key);
  // Parts of a failure text can come from the server (its error message, a fragment of a body
  // that is not JSON), so the text is made valid UTF-8 and rid of the key before it goes on.
  auto failure = [&](std::string message) {
    return fail(decode_utf8_lenient(without_key(std::move(message), key)));
  };

  Result<std::string> url = openai_request_url("/v1/chat/completions");
  // A refused QMX_OPENAI_BASE_URL fails here, before anything is sent.
  if (!url) return failure(fmt::format("OpenAI request failed: {}", url.error()));

  HttpRequest http;
  http.url = std::move(*url);
  http.bearer_token = std::string(key);
  http.json_body = chat_completion_body(text, request);
  auto response = m_client.send(http);
  // The client sets response_started when it has read a final status line before the transfer
  // failed.
  if (!response) {
    // Once the status line has arrived the request was sent; what fails then is the body.
    if (response.error().response_started) {
      return failure(fmt::format("OpenAI response could not be read: {}", response.error().text));
    }
    return failure(fmt::format("OpenAI request failed: {}", response.error().text));
  }

  SortedJson answer;
  try {
    // The body is parsed before the status is looked at, so an error reply whose body is not JSON
    // (an HTML page from a gateway, say) is reported as unreadable instead of as an HTTP status.
    answer = SortedJson::parse(response->body);
  } catch (const nlohmann::json::exception& error) {
    return failure(
        fmt::format("OpenAI response could not be read: {}", json_library_message(error)));
  }

  if (response->status >= 200 && response->status <= 299) {
    // A missing, non-string or all-white-space content gives the fixed empty-translation failure.
    // That failure carries no server text, so it skips the masking.
    const std::optional<std::string> content = string_at(answer, "/choices/0/message/content");
    const std::string_view trimmed = content ? trim_white_space(*content) : std::string_view();
    if (trimmed.empty()) return fail("OpenAI returned an empty translation.");
    return std::string(trimmed);
  }
  // The service's own error text is used when the reply has one at /error/message; otherwise a
  // generic phrase stands in.
  const std::string message =
      string_at(answer, "/error/message").value_or("OpenAI returned an error.");
  return failure(
      fmt::format("OpenAI returned HTTP {}: {}", status_text(response->status), message));
}

Result<std::unique_ptr<TranslationProvider>> select_provider(const std::string& configured_provider,
                                                             const std::string& configured_key) {
  ProviderChoice choice = provider_choice(configured_provider, configured_key);
  // "mock" wins whatever the key; a blank or "auto" choice falls back to the mock when no key is
  // found, while an explicit "openai" without a key is an error.
  if (choice.name == "mock") return std::make_unique<MockProvider>();
  if (choice.name.empty() || choice.name == "auto") {
    if (!key_present(choice.key)) return std::make_unique<MockProvider>();
  } else if (choice.name == "openai") {
    if (!key_present(choice.key)) return fail(k_no_key_message);
  } else {
    return fail(fmt::format("Unsupported translation provider: {}", choice.name));
  }
  // Created with the default request time limit, so each job's provider gets its own HTTP client.
  return std::unique_ptr<TranslationProvider>(
      QMX_TRY(OpenAiProvider::create(std::move(choice.key))));
}

// Mirrors the branches of select_provider without creating a client. For example, "mock" with a
// key gives false, and "auto" with a key gives true.
bool has_real_provider(const std::string& configured_provider, const std::string& configured_key) {
  const ProviderChoice choice = provider_choice(configured_provider, configured_key);
  return key_present(choice.key) &&
         (choice.name.empty() || choice.name == "auto" || choice.name == "openai");
}

}  // namespace qmx
