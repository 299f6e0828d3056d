#include "openai/api_address.h"

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

struct AddressCase {
  const char* name;
  std::optional<std::string> configured;
  std::string expected;  // the request's address, or the failure message
  bool ok;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class OpenAiAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(OpenAiAddress, AcceptsHttpsAndLoopbackHttpOnly) {
  const AddressCase& c = GetParam();
  test::ScopedEnv base("QMX_OPENAI_BASE_URL", c.configured);
  auto url = openai_request_url("/v1/models");
  if (c.ok) {
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.expected);
  } else {
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(error_of(url), c.expected);
  }
}

std::string plain_http(const std::string& host) {
  return "QMX_OPENAI_BASE_URL uses plain http for " + host +
         ", which is not a loopback host; use https so that the API key is not sent in the clear";
}
const std::string kOnlyHost =
    "QMX_OPENAI_BASE_URL must hold only a scheme, a host and a port, such as "
    "https://api.openai.com";

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiAddress,
    ::testing::Values(
        AddressCase{"default", std::nullopt, "https://api.openai.com/v1/models", true},
        AddressCase{"https_with_slash", "https://api.openai.com/",
                    "https://api.openai.com/v1/models", true},
        AddressCase{"https_elsewhere", "https://gateway.example.com:8443",
                    "https://gateway.example.com:8443/v1/models", true},
        AddressCase{"loopback_v4", "http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/models",
                    true},
        AddressCase{"loopback_v4_range", "http://127.45.6.7", "http://127.45.6.7/v1/models", true},
        AddressCase{"loopback_name", "http://localhost:9", "http://localhost:9/v1/models", true},
        AddressCase{"loopback_v6", "http://[::1]:9", "http://[::1]:9/v1/models", true},
        AddressCase{"http_remote", "http://example.com", plain_http("example.com"), false},
        AddressCase{"http_next_to_loopback", "http://128.0.0.1", plain_http("128.0.0.1"), false},
        AddressCase{"http_name_starting_like_loopback", "http://127.0.0.1.example.com",
                    plain_http("127.0.0.1.example.com"), false},
        AddressCase{"http_localhost_subdomain", "http://localhost.example.com",
                    plain_http("localhost.example.com"), false},
        AddressCase{"http_v6_other", "http://[::2]", plain_http("[::2]"), false},
        AddressCase{"other_scheme", "ftp://127.0.0.1",
                    "QMX_OPENAI_BASE_URL must be an https address (or http for a loopback host), "
                    "not ftp",
                    false},
        AddressCase{"credentials", "https://user:secret@api.openai.com", kOnlyHost, false},
        AddressCase{"path", "https://api.openai.com/v2", kOnlyHost, false},
        AddressCase{"query", "https://api.openai.com/?a=1", kOnlyHost, false},
        AddressCase{"not_an_address", "api.openai.com",
                    "QMX_OPENAI_BASE_URL is not a valid address: Bad scheme", false},
        AddressCase{"set_but_empty", "", "QMX_OPENAI_BASE_URL is not a valid address: Bad scheme",
                    false}),
    [](const ::testing::TestParamInfo<AddressCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace qmx
