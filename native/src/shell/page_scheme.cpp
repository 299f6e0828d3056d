// The app's own URI scheme "qmx": the page's files, held compressed in the executable, served
// with the content security policy as a response header.

#include <memory>
#include <string>

#include "shell/embedded.h"
#include "shell/gtk_shell.h"
#include "support/c_boundary.h"

namespace qmx {
namespace {

constexpr const char* k_scheme = "qmx";
constexpr std::string_view k_page_prefix = "qmx://app/";
constexpr std::string_view k_page_file_failed = "The page file could not be served";

const char* mime_type(std::string_view key) {
  auto ends = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
}

void serve_page_file(const ShellApp& app, WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string key = webkit_uri_scheme_request_get_path(request);
  if (key.empty() || key == "/") key = "/index.html";
  // An address outside the page's own holds no page file.
  const auto files =
      uri.rfind(k_page_prefix, 0) == 0 ? page_files() : std::span<const EmbeddedFile>();
  auto bytes = read_embedded(files, key);
  if (!bytes) return finish_with_error(request, bytes.error());
  auto held = std::make_unique<std::string>(std::move(*bytes));
  const auto size = static_cast<gssize>(held->size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(held->data(), size, nullptr);
  // The stream owns the bytes it reads from.
  g_object_set_data_full(G_OBJECT(stream), "qmx-bytes", held.release(),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_type(key));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own, content type included: without it here, WebKit
  // takes the type as unknown and, under nosniff, refuses the page's scripts and style sheets.
  soup_message_headers_append(headers, "Content-Type", mime_type(key));
  soup_message_headers_append(headers, "Content-Security-Policy", app.config.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The request is finished before anything that can throw has run to its end, or not at all.
  at_c_boundary([&]() { serve_page_file(shell_of(data), request); },
                [&]() { finish_with_error(request, std::string(k_page_file_failed)); });
}

}  // namespace

bool is_page_address(std::string_view uri) {
  // Not even a blank or inline document: the top frame sent there would stay empty, with no way
  // back, and a navigation does not tell which frame it is for. A frame that page script makes
  // keeps the empty document it began with.
  return uri.rfind(k_page_prefix, 0) == 0;
}

std::string page_address(std::string_view name) {
  return std::string(k_page_prefix) + std::string(name);
}

void register_page_scheme(ShellApp& app, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, k_scheme, on_scheme_request, &app, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), k_scheme);
}

}  // namespace qmx
