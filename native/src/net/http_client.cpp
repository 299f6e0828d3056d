#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "support/c_boundary.h"
#include "support/text.h"

namespace qmx {

namespace {

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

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
  if (request.bearer_token && !is_header_safe(*request.bearer_token)) {
    return failure(false, "The API key holds characters that cannot be sent in an HTTP header");
  }

  CURL* handle = m_handle.get();
  // A reset keeps the handle's open connections, so requests of one client reuse them.
  curl_easy_reset(handle);

  // Each append is made on the list owned so far, so a failed one frees what was built.
  HeaderList headers;
  bool out_of_memory = false;
  auto add_header = [&](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) {
      out_of_memory = true;
      return;
    }
    static_cast<void>(headers.release());
    headers.reset(list);
  };
  if (request.bearer_token) add_header("Authorization: Bearer " + *request.bearer_token);
  if (request.json_body) {
    add_header("Content-Type: application/json");
    // Without this libcurl asks larger bodies for "100 Continue" and waits a second for it.
    add_header("Expect:");
  }
  if (out_of_memory) return failure(false, "Out of memory");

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
