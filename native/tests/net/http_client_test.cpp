/*
 * Checks which request line, headers and body HttpClient sends for each mix of optional bearer
 * token and optional JSON body. Every case runs a real client against a FakeServer that answers
 * 200 with "{}". The test then reads back the single raw request the server recorded, parses it
 * and compares it with the case's expectations. The host header is left out of the comparison and
 * the rest are sorted, so the test fixes the set of headers, not their order.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "openai/fake_server.h"

namespace qmx {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Input and expected output of one case; a missing json_body is expected to give a GET with no
// body, a present one a POST with content headers.
struct HeaderCase {
  const char* name;
  std::optional<std::string> bearer_token;
  std::optional<std::string> json_body;
  std::string request_line;
  Headers headers;  // besides host, sorted by name
};

// gtest calls this to print a failing parameter, so the report shows the case name instead of a
// byte dump of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HttpClientHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HttpClientHeaders, CarryAnAuthorizationOnlyWhenGiven) {
  const HeaderCase& c = GetParam();
  // The server holds one canned response and records every raw request it receives.
  test::FakeServer server(test::http_response(200, "{}"));
  auto client = HttpClient::create(std::chrono::seconds(30));
  ASSERT_TRUE(client) << client.error();
  auto response = client->send(
      HttpRequest{server.base_url() + "/v1/check", c.bearer_token, c.json_body, false});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{}");

  const auto requests = server.requests();
  // Exactly one request must reach the server; a retry or a second connection would fail here.
  ASSERT_EQ(requests.size(), 1u);
  const test::ParsedRequest sent = test::parse_request(requests[0]);
  EXPECT_EQ(sent.request_line, c.request_line);
  Headers headers;
  for (const auto& header : sent.headers) {
    // Host is skipped because its value depends on the server's address, which the cases do not
    // fix.
    if (header.first != "host") headers.push_back(header);
  }
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, c.headers);
  // With no JSON body the request body must be empty.
  EXPECT_EQ(sent.body, c.json_body.value_or(""));
}

// In the POST cases, content-length 7 is the byte count of {"a":1}: brace, quote, a, quote, colon,
// 1 and brace.
INSTANTIATE_TEST_SUITE_P(Cases, HttpClientHeaders,
                         ::testing::Values(HeaderCase{"get_without_token",
                                                      std::nullopt,
                                                      std::nullopt,
                                                      "GET /v1/check HTTP/1.1",
                                                      {{"accept", "*/*"}}},
                                           HeaderCase{"get_with_token",
                                                      "sk-1",
                                                      std::nullopt,
                                                      "GET /v1/check HTTP/1.1",
                                                      {{"accept", "*/*"},
                                                       {"authorization", "Bearer sk-1"}}},
                                           HeaderCase{"post_without_token",
                                                      std::nullopt,
                                                      R"({"a":1})",
                                                      "POST /v1/check HTTP/1.1",
                                                      {{"accept", "*/*"},
                                                       {"content-length", "7"},
                                                       {"content-type", "application/json"}}},
                                           HeaderCase{"post_with_token",
                                                      "sk-2",
                                                      R"({"a":1})",
                                                      "POST /v1/check HTTP/1.1",
                                                      {{"accept", "*/*"},
                                                       {"authorization", "Bearer sk-2"},
                                                       {"content-length", "7"},
                                                       {"content-type", "application/json"}}}),
                         [](const ::testing::TestParamInfo<HeaderCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qmx
