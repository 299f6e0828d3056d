/*
 * Checks an OpenAI API key by sending one headers-only GET for the model list, with the trimmed
 * key as bearer token, and judging the reply by its status alone. connection_test_json turns the
 * resulting verdict into compact JSON.
 */
#include "openai/connection_test.h"

#include <fmt/format.h>

#include <chrono>

#include "net/http_client.h"
#include "openai/api_address.h"
#include "openai/http_status.h"
#include "support/json.h"
#include "support/text.h"

namespace qmx {

Result<ConnectionTestResult> test_openai_connection(const std::string& api_key) {
  const std::string_view key = trim_white_space(api_key);
  if (key.empty()) return ConnectionTestResult{false, "Add an OpenAI API key first."};

  HttpRequest request;
  request.url = QMX_TRY(openai_request_url("/v1/models"));
  // A zero limit leaves the client with no transfer timeout, because the client sets one only for
  // a positive count.
  HttpClient client = QMX_TRY(HttpClient::create(std::chrono::milliseconds(0)));
  request.bearer_token = std::string(key);
  // The model list can be long and is of no use here: the status line is the whole verdict.
  request.headers_only = true;
  auto response = client.send(request);
  // A send failure is returned as an error rather than a false verdict, and that includes a key
  // holding control characters, which the client refuses before sending.
  if (!response) return fail(response.error().text);

  if (response->status >= 200 && response->status <= 299) {
    return ConnectionTestResult{true, "OpenAI connection successful."};
  }
  return ConnectionTestResult{
      false, fmt::format("OpenAI returned HTTP {}.", status_text(response->status))};
}

std::string connection_test_json(const ConnectionTestResult& result) {
  Json out = Json::object();
  out["ok"] = result.ok;
  out["message"] = result.message;
  return to_compact_json(out);
}

}  // namespace qmx
