#pragma once

// A scripted HTTP server on loopback for the tests of the OpenAI client: it records the raw
// bytes of every request and answers with the raw bytes it was given.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qmx::test {

enum class Answer {
  reply_and_close,  // send the scripted bytes, then close the connection
  reply_and_stall,  // send the scripted bytes, then keep the connection open without more
  never_answer,     // read the request and send nothing at all
};

class FakeServer {
 public:
  explicit FakeServer(std::string response, Answer answer = Answer::reply_and_close);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return m_port; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::vector<std::string> requests() const;

  // A stalled connection is closed after this long at the latest, so that a client that wrongly
  // waits for more fails instead of hanging the test run.
  static constexpr std::chrono::seconds kStallLimit{5};

 private:
  void serve();
  void handle(int connection);

  std::string m_response;
  Answer m_answer;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

// An HTTP/1.1 response with Content-Length and "Connection: close".
std::string http_response(int status, const std::string& body,
                          const std::string& content_type = "application/json");

// A loopback port on which nothing listens.
int closed_port();

struct ParsedRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
};
ParsedRequest parse_request(const std::string& raw);

}  // namespace qmx::test
