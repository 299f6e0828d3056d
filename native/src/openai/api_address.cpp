/*
 * Builds the full request URL for an API path from a base address, taken from the environment
 * variable or else the default. The base is parsed with libcurl's URL API and refused unless it
 * holds only a scheme, a host and a port. It must use https, or plain http to a loopback host. The
 * path is then set and the whole URL rendered. Each failure message names the variable.
 */
#include "openai/api_address.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "support/env.h"
#include "support/text.h"

namespace qmx {

namespace {

constexpr const char* k_default_address = "https://api.openai.com";
constexpr const char* k_address_variable = "QMX_OPENAI_BASE_URL";

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed address, or nothing when the address does not have it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // On success the libcurl-allocated text is copied and then released with curl_free.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

bool is_loopback_host(const std::string& host) {
  if (equals_ignore_ascii_case(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // An IPv6 host is tested only in its bracketed form, such as "[::1]", with the brackets stripped
  // before parsing.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

Result<std::string> openai_request_url(std::string_view path) {
  const std::optional<std::string> configured = read_env(k_address_variable);
  const std::string base = configured ? *configured : std::string(k_default_address);

  UrlHandle url(curl_url());
  if (!url) return fail("Could not set up the HTTP client: out of memory");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(
        fmt::format("{} is not a valid address: {}", k_address_variable, curl_url_strerror(rc)));
  }
  // Only scheme, host and port: a path would be dropped silently, and credentials in the
  // address would show in every failure message that names it.
  const std::optional<std::string> base_path = url_part(url.get(), CURLUPART_PATH);
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
      url_part(url.get(), CURLUPART_OPTIONS) || url_part(url.get(), CURLUPART_QUERY) ||
      url_part(url.get(), CURLUPART_FRAGMENT) || (base_path && *base_path != "/")) {
    return fail(
        fmt::format("{} must hold only a scheme, a host and a port, such as https://api.openai.com",
                    k_address_variable));
  }
  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  const std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (scheme == "http") {
    if (!is_loopback_host(host)) {
      return fail(fmt::format(
          "{} uses plain http for {}, which is not a loopback host; use https so that the API "
          "key is not sent in the clear",
          k_address_variable, host));
    }
  } else if (scheme != "https") {
    return fail(fmt::format("{} must be an https address (or http for a loopback host), not {}",
                            k_address_variable, scheme));
  }

  // Copied so that c_str() gives a NUL-terminated string, which a string_view need not end with.
  const std::string request_path(path);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, request_path.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(
        fmt::format("{} is not a valid address: {}", k_address_variable, curl_url_strerror(rc)));
  }
  std::optional<std::string> full = url_part(url.get(), CURLUPART_URL);
  if (!full) return fail(fmt::format("{} is not a valid address", k_address_variable));
  return *full;
}

}  // namespace qmx
