#include "openai/fake_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qmx::test {

namespace {

int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

bool readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) > 0;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The Content-Length of a request head, or 0.
size_t content_length(const std::string& head) {
  const std::string lowered = lower(head);
  const size_t at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(head.substr(at + 17));
}

}  // namespace

FakeServer::FakeServer(std::string response, Answer answer)
    : m_response(std::move(response)), m_answer(answer) {
  m_listener = bind_loopback(m_port);
  ::listen(m_listener, 8);
  m_thread = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  m_stop = true;
  m_thread.join();
  ::close(m_listener);
}

std::vector<std::string> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void FakeServer::serve() {
  while (!m_stop) {
    if (!readable(m_listener, 20)) continue;
    const int connection = ::accept(m_listener, nullptr, nullptr);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
}

void FakeServer::handle(int connection) {
  const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  auto in_time = [&] { return !m_stop && std::chrono::steady_clock::now() < deadline; };

  std::string raw;
  char buffer[4096];
  size_t head_end = std::string::npos;
  while (in_time()) {
    if (head_end != std::string::npos && raw.size() >= head_end + 4 + content_length(raw)) break;
    if (!readable(connection, 20)) continue;
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    raw.append(buffer, static_cast<size_t>(got));
    if (head_end == std::string::npos) head_end = raw.find("\r\n\r\n");
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(raw);
  }
  if (m_answer != Answer::never_answer) {
    ::send(connection, m_response.data(), m_response.size(), MSG_NOSIGNAL);
  }
  if (m_answer == Answer::reply_and_close) return;
  while (in_time()) {
    if (readable(connection, 20)) {
      if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;  // the client hung up
    }
  }
}

std::string http_response(int status, const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

int closed_port() {
  int port = 0;
  ::close(bind_loopback(port));
  return port;
}

ParsedRequest parse_request(const std::string& raw) {
  ParsedRequest parsed;
  const size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  parsed.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    if (first) {
      parsed.request_line = line;
      first = false;
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      parsed.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    start = end + 2;
  }
  return parsed;
}

}  // namespace qmx::test
