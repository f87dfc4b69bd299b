/*
 * Talks to a web server over plain sockets, so that tests control the bytes sent and see what
 * happens to the connection itself. A Connection collects received bytes in one buffer; the reads
 * that return data cut their part off its front and leave the rest for the next call, which is how
 * pipelined answers come out one by one. fetch() makes one request on a connection of its own, and
 * WebServer starts the real program as a child process on a free port.
 */
#include "web_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/ascii.hpp"

namespace vestrel::web_test {

// Names are compared exactly, so the caller must pass them in lower case, which is how read()
// stores them. Of a repeated header the first value is returned.
std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Connection::Connection(int port, std::string_view host) {
  const std::string literal(host);
  sockaddr_storage address{};
  socklen_t length = 0;
  // A colon marks an IPv6 address such as ::1. Host names aren't resolved, so "localhost" throws.
  if (literal.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr) != 1)
      throw std::runtime_error("bad host " + literal);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, literal.c_str(), &v4.sin_addr) != 1)
      throw std::runtime_error("bad host " + literal);
    length = sizeof v4;
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // The reason is taken before close(), which may overwrite errno. A constructor that throws
    // gets no destructor call, so the socket has to be closed here.
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + reason);
  }
}

Connection::~Connection() {
  ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send just shortens what is left.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Adds the bytes of one recv() to the buffer. False means a timeout, the end of the stream or an
// error, without telling which.
bool Connection::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[65536];
  const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Takes one answer off the connection, with one deadline for head and body together. head must be
// true for the answer to a HEAD request: its Content-Length announces a body that doesn't come,
// and the call would otherwise wait for it or eat the next answer.
std::optional<Answer> Connection::read(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
  };
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left())) return std::nullopt;
  }
  const std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  Answer answer;
  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // Twelve characters hold "HTTP/1.1 200": eight for the version, a space, and three digits from
  // position 9.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
  answer.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const auto start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line =
        head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(ascii::lower(line.substr(0, colon)), value);
  }
  const bool bodiless = head || answer.status < 200 || answer.status == 204 || answer.status == 304;
  const auto length = answer.header("content-length");
  // With no Content-Length the body stays empty, and any bytes after the head wait in the buffer.
  if (!bodiless && length) {
    const auto n = std::stoull(*length);
    while (buffer_.size() < n) {
      if (!fill(left())) return std::nullopt;
    }
    answer.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  }
  return answer;
}

// Bytes that arrive meanwhile are dropped, not put in buffer_, so a later read() can't see them. A
// reset counts as closed too.
bool Connection::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max(ms.count(), 1L))) <= 0) continue;
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;  // end of stream, or reset
  }
  return false;
}

// Returns everything up to and including the needle. When it gives up, the bytes received so far
// stay in the buffer.
std::optional<std::string> Connection::read_through(std::string_view needle,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t at;
  while ((at = buffer_.find(needle)) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !fill(left)) return std::nullopt;
  }
  std::string text = buffer_.substr(0, at + needle.size());
  buffer_.erase(0, at + needle.size());
  return text;
}

// The text starts with what earlier reads left in the buffer. If the deadline passes before the
// stream ends, the result is empty but the buffer keeps its bytes.
std::optional<std::string> Connection::read_to_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 1L))) <= 0) continue;
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, or reset
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string text = std::move(buffer_);
  buffer_.clear();
  return text;
}

std::string request_text(std::string_view method,
                         std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host = has_host || ascii::iequals(k, "host");
  if (!has_host) text += "Host: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  // A POST states its length even with an empty body, as "Content-Length: 0"; a GET without a body
  // gets no such header.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

Answer fetch(int port,
             std::string_view method,
             std::string_view target,
             const std::vector<std::pair<std::string, std::string>>& headers,
             std::string_view body) {
  Connection c(port);
  c.send(request_text(method, target, headers, body));
  auto answer = c.read(method == "HEAD", 60s);
  if (!answer) throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
  return *answer;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string plain = std::string(user) + ":" + std::string(password);
  std::string out = "Basic ";
  // Three bytes make one 24-bit group and four characters of 6 bits each: "a:b" is 0x613A62, which
  // splits into 24, 19, 41 and 34, or "YTpi". A last group of n bytes gives n + 1 characters and
  // is filled up with =, so a single byte ends in "==".
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, plain.size() - i);
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(plain[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

WebServer::WebServer(std::map<std::string, std::optional<std::string>> env, std::string cwd) {
  if (cwd.empty()) {
    own_cwd_ = std::make_unique<testing::TempDir>("vestrel-web");
    cwd = own_cwd_->path().string();
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    testing::ProcessOptions options;
    options.argv = {testing::vestrel_binary(), "--web"};
    options.env = testing::full_config_env();
    // The line after the bind is the readiness signal; it is a debug line of the server's own.
    options.env["VESTREL_LOG"] = "info,vestrel::web=debug";
    // The caller's values replace the defaults, VESTREL_LOG included, so a caller that changes it
    // must keep the debug line waited for below. WEB_PORT is set afterwards and can't be
    // overridden.
    for (auto& [k, v] : env) options.env[k] = v;
    port_ = free_port();
    options.env["WEB_PORT"] = std::to_string(port_);
    options.cwd = cwd;
    process_ = std::make_unique<testing::Process>(std::move(options));
    if (process_->wait_for_stderr("Accepting connections on port", 30s)) return;
    // Somebody took the port between free_port() and the bind: try another one.
    process_->wait(10s);
  }
  throw std::runtime_error("vestrel --web did not start: " + process_->err());
}

}  // namespace vestrel::web_test
