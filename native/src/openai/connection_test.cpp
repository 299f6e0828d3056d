#include "openai/connection_test.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "openai/http_client.h"
#include "openai/http_status.h"
#include "support/text.h"

namespace qmx {

Result<ConnectionTestResult> test_openai_connection(const std::string& api_key) {
  const std::string_view key = trim_white_space(api_key);
  if (key.empty()) return ConnectionTestResult{false, "Add an OpenAI API key first."};

  Result<std::string> url = openai_request_url("/v1/models");
  if (!url) return fail(url.error());
  Result<HttpClient> client = HttpClient::create(std::chrono::milliseconds(0));
  if (!client) return fail(client.error());

  HttpRequest request;
  request.url = std::move(*url);
  request.bearer_token = std::string(key);
  // The model list can be long and is of no use here: the status line is the whole verdict.
  request.headers_only = true;
  auto response = client->send(request);
  if (!response) return fail(response.error().text);

  if (response->status >= 200 && response->status <= 299) {
    return ConnectionTestResult{true, "OpenAI connection successful."};
  }
  return ConnectionTestResult{
      false, fmt::format("OpenAI returned HTTP {}.", status_text(response->status))};
}

std::string connection_test_json(const ConnectionTestResult& result) {
  nlohmann::ordered_json out;
  out["ok"] = result.ok;
  out["message"] = result.message;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qmx
