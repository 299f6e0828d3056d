#include "openai/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "support/c_boundary.h"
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

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// One part of a parsed address, or nothing when the address does not have it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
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
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

Status init_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return fail(fmt::format("Could not set up the HTTP client: {}", curl_easy_strerror(result)));
  }
  return {};
}

// What the callbacks of one transfer learn about the response.
struct Transfer {
  CURL* handle = nullptr;
  bool headers_only = false;
  long status = 0;  // of the response whose header lines are being read
  bool headers_done = false;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (starts_with(line, "HTTP/")) {
    transfer->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    // The status as libcurl itself read it from the status line, so that a headers-only request
    // sees the same status as a full one.
    transfer->status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->status);
    // An informational answer (1xx) is followed by the real one; only that one counts.
    if (transfer->status / 100 != 1) {
      transfer->headers_done = true;
      // Returning less than was given ends the transfer here, before any of the body is read.
      if (transfer->headers_only) return 0;
    }
  }
  return length;
}

// Keeping the body may run out of memory: the transfer then ends as a write error rather than
// the exception unwinding through libcurl.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  return at_c_boundary(
      [&]() -> size_t {
        auto* transfer = static_cast<Transfer*>(user);
        if (transfer->headers_only) return 0;
        transfer->body.append(data, size * count);
        return size * count;
      },
      []() -> size_t { return 0; });
}

// A header value may not hold line breaks or other control characters: they would let the key
// add headers of its own to the request.
bool is_header_safe(std::string_view value) {
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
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

Result<HttpClient> HttpClient::create(std::chrono::milliseconds time_limit) {
  QMX_TRY(init_curl_once());
  EasyHandle handle(curl_easy_init());
  if (handle == nullptr) return fail("Could not set up the HTTP client: out of memory");
  return HttpClient(std::move(handle), time_limit);
}

void HttpClient::EasyCleanup::operator()(void* handle) const { curl_easy_cleanup(handle); }

tl::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  auto failure = [&](bool started, std::string_view kind) {
    return tl::unexpected<HttpError>(HttpError{started, fmt::format("{} ({})", kind, request.url)});
  };
  if (m_handle == nullptr) return failure(false, "The HTTP client is not set up");
  if (!is_header_safe(request.bearer_token)) {
    return failure(false, "The API key holds characters that cannot be sent in an HTTP header");
  }

  CURL* handle = m_handle.get();
  // A reset keeps the handle's open connections, so requests of one client reuse them.
  curl_easy_reset(handle);

  curl_slist* list = nullptr;
  const std::string authorization = "Authorization: Bearer " + request.bearer_token;
  list = curl_slist_append(list, authorization.c_str());
  if (request.json_body && list != nullptr) {
    list = curl_slist_append(list, "Content-Type: application/json");
    // Without this libcurl asks larger bodies for "100 Continue" and waits a second for it.
    if (list != nullptr) list = curl_slist_append(list, "Expect:");
  }
  HeaderList headers(list);
  if (!headers) return failure(false, "Out of memory");

  Transfer transfer;
  transfer.handle = handle;
  transfer.headers_only = request.headers_only;
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT must not be taken for the service's own status line.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (request.json_body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  if (m_time_limit.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(m_time_limit.count()));
  }
  // Plain http is only ever allowed to a loopback host; going there through a proxy would put
  // the key on the network in the clear.
  if (starts_with(request.url, "http://")) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");

  const CURLcode rc = curl_easy_perform(handle);
  if (request.headers_only && transfer.headers_done) {
    return HttpResponse{transfer.status, {}};
  }
  if (rc != CURLE_OK) return failure(transfer.headers_done, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{status, std::move(transfer.body)};
}

}  // namespace qmx
