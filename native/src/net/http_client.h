#pragma once

// A small blocking HTTP client on libcurl (TLS through OpenSSL), shared by the OpenAI provider
// and the updater.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/result.h"

namespace qmx {

struct HttpRequest {
  std::string url;  // absolute
  // Sent as "Authorization: Bearer {}" when set; without it the request has no Authorization
  // header at all.
  std::optional<std::string> bearer_token;
  std::optional<std::string> json_body;  // POST with this body when set, GET otherwise
  // Finish as soon as the status line and headers of the final response have arrived; the body
  // is never read.
  bool headers_only = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpError {
  // True when the status line and headers had arrived before the failure (the body could then
  // not be read); false when no response arrived at all.
  bool response_started = false;
  // The kind of failure followed by the address of the request:
  // "Couldn't connect to server (http://127.0.0.1:8080/v1/models)".
  std::string text;
};

// One libcurl handle; connections are reused between the requests of one client.
class HttpClient {
 public:
  // A zero `time_limit` sets none; otherwise each request as a whole must end within it.
  static Result<HttpClient> create(std::chrono::milliseconds time_limit);

  tl::expected<HttpResponse, HttpError> send(const HttpRequest& request);

 private:
  // libcurl's easy handle type CURL is void, so the owner holds a void pointer; only
  // curl_easy_cleanup ever frees it.
  struct EasyCleanup {
    void operator()(void* handle) const;
  };
  using EasyHandle = std::unique_ptr<void, EasyCleanup>;

  HttpClient(EasyHandle handle, std::chrono::milliseconds time_limit)
      : m_handle(std::move(handle)), m_time_limit(time_limit) {}

  EasyHandle m_handle;
  std::chrono::milliseconds m_time_limit{0};
};

}  // namespace qmx
