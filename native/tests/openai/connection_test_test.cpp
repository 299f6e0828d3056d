#include "openai/connection_test.h"

#include <gtest/gtest.h>

#include <chrono>

#include "openai/fake_server.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::Answer;
using test::error_of;
using test::FakeServer;
using test::http_response;
using test::ScopedEnv;

TEST(ConnectionTest, BlankKeySendsNothing) {
  FakeServer server(http_response(200, "{}"));
  ScopedEnv base("QMX_OPENAI_BASE_URL", server.base_url());
  for (const char* key : {"", "  \t\n\u3000"}) {
    auto result = test_openai_connection(key);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->message, "Add an OpenAI API key first.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ConnectionTest, SendsOnlyTheTrimmedKey) {
  FakeServer server(http_response(200, R"({"data":[]})"));
  ScopedEnv base("QMX_OPENAI_BASE_URL", server.base_url());
  auto result = test_openai_connection(" sk-conn-1\n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->message, "OpenAI connection successful.");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::ParsedRequest sent = test::parse_request(requests[0]);
  EXPECT_EQ(sent.request_line, "GET /v1/models HTTP/1.1");
  auto headers = sent.headers;
  std::sort(headers.begin(), headers.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accept", "*/*"},
      {"authorization", "Bearer sk-conn-1"},
      {"host", "127.0.0.1:" + std::to_string(server.port())},
  };
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(sent.body, "");
}

struct VerdictCase {
  const char* name;
  std::string response;
  Answer answer;
  bool ok;
  std::string message;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class ConnectionVerdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ConnectionVerdicts, ComeFromTheStatusLine) {
  const VerdictCase& c = GetParam();
  FakeServer server(c.response, c.answer);
  ScopedEnv base("QMX_OPENAI_BASE_URL", server.base_url());
  const auto started = std::chrono::steady_clock::now();
  auto result = test_openai_connection("sk-test");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->ok, c.ok);
  EXPECT_EQ(result->message, c.message);
  // A body that never ends is not waited for: the stalled server would hold out for seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, FakeServer::kStallLimit);
}

const std::string kSuccess = "OpenAI connection successful.";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionVerdicts,
    ::testing::Values(
        VerdictCase{"ok_empty_body", http_response(200, ""), Answer::reply_and_close, true,
                    kSuccess},
        VerdictCase{"ok_malformed_body", http_response(200, "{\"data\": [", "text/plain"),
                    Answer::reply_and_close, true, kSuccess},
        VerdictCase{"ok_body_never_read",
                    "HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\n{\"data\":[",
                    Answer::reply_and_stall, true, kSuccess},
        VerdictCase{"no_content", "HTTP/1.1 204 No Content\r\n\r\n", Answer::reply_and_stall, true,
                    kSuccess},
        VerdictCase{"unauthorized",
                    http_response(401, R"({"error":{"message":"Incorrect API key provided"}})"),
                    Answer::reply_and_close, false, "OpenAI returned HTTP 401 Unauthorized."},
        VerdictCase{"too_many_requests", http_response(429, "{}"), Answer::reply_and_close, false,
                    "OpenAI returned HTTP 429 Too Many Requests."},
        VerdictCase{"unknown_status", http_response(599, "{}"), Answer::reply_and_close, false,
                    "OpenAI returned HTTP 599 <unknown status code>."},
        VerdictCase{"informational_then_final",
                    "HTTP/1.1 100 Continue\r\n\r\n" + http_response(403, "{}"),
                    Answer::reply_and_close, false, "OpenAI returned HTTP 403 Forbidden."},
        // The verdict takes the status as the HTTP client reads it, as translation does.
        VerdictCase{"status_line_with_two_blanks",
                    "HTTP/1.1  401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
                    Answer::reply_and_close, false, "OpenAI returned HTTP 401 Unauthorized."},
        VerdictCase{"redirect_not_followed",
                    "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: "
                    "0\r\n\r\n",
                    Answer::reply_and_close, false, "OpenAI returned HTTP 301 Moved Permanently."}),
    [](const ::testing::TestParamInfo<VerdictCase>& param) {
      return std::string(param.param.name);
    });

TEST(ConnectionTest, NoResponseRejectsWithTheClientText) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  {
    ScopedEnv base("QMX_OPENAI_BASE_URL", closed);
    auto result = test_openai_connection("sk-test");
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), "Couldn't connect to server (" + closed + "/v1/models)");
  }
  {
    FakeServer hang_up("");
    ScopedEnv base("QMX_OPENAI_BASE_URL", hang_up.base_url());
    auto result = test_openai_connection("sk-test");
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), "Server returned nothing (no headers, no data) (" +
                                    hang_up.base_url() + "/v1/models)");
  }
}

TEST(ConnectionTest, PlainHttpElsewhereIsRefusedBeforeSending) {
  ScopedEnv base("QMX_OPENAI_BASE_URL", "http://api.example.com");
  auto result = test_openai_connection("sk-test");
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result),
            "QMX_OPENAI_BASE_URL uses plain http for api.example.com, which is not a loopback "
            "host; use https so that the API key is not sent in the clear");
}

TEST(ConnectionTest, ResultIsCompactJson) {
  EXPECT_EQ(connection_test_json({true, "OpenAI connection successful."}),
            R"({"ok":true,"message":"OpenAI connection successful."})");
  EXPECT_EQ(connection_test_json({false, "OpenAI returned HTTP 401 Unauthorized."}),
            R"({"ok":false,"message":"OpenAI returned HTTP 401 Unauthorized."})");
}

}  // namespace
}  // namespace qmx
