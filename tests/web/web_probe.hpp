// File: web_probe.hpp
// Test support for the dashboard server: a raw HTTP/1.1 connection over loopback (so tests can
// send exactly the bytes they mean, malformed ones included), `vestrel --web` started on a free
// port, and the node peers it talks to.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node_peer.hpp"
#include "process.hpp"

namespace vestrel::web_test {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The first header of that name (lower case), nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port, or to another IPv4 or IPv6 literal; blocking, with a
// receive timeout. Throws when the connection is refused.
class Connection {
 public:
  explicit Connection(int port, std::string_view host = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);
  // Reads one response (the body by Content-Length; none for HEAD, 1xx, 204 and 304). nullopt
  // when the connection ends or times out first.
  std::optional<Answer> read(bool head = false, std::chrono::milliseconds timeout = 10s);
  // Whether the server closes the connection (end of stream or reset) within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout);
  // The bytes up to and including the first `needle`, as they came (the rest stays for the next
  // read). nullopt when the connection ends or times out first.
  std::optional<std::string> read_through(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  // Every byte until the server closes the connection (end of stream or reset); nullopt when it
  // stays open for `timeout`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = 10s);

 private:
  bool fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buffer_;
};

// "METHOD target HTTP/1.1" with Host and the given headers, and the body with its length.
std::string request_text(std::string_view method,
                         std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

// One request on a fresh connection; throws when no answer comes.
Answer fetch(int port,
             std::string_view method,
             std::string_view target,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             std::string_view body = {});

// The Authorization header value of HTTP Basic credentials: "Basic " and base64 of
// "user:password".
std::string basic_authorization(std::string_view user, std::string_view password);

using vestrel::testing::free_port;

// `vestrel --web` on a free port (retried on the rare collision), with a complete configuration
// on top of which `env` is set. Waits until the server accepts connections. Runs in `cwd`, or in
// an empty directory of its own (so that no .env file is picked up).
class WebServer {
 public:
  explicit WebServer(std::map<std::string, std::optional<std::string>> env = {}, std::string cwd = {});
  int port() const { return port_; }
  testing::Process& process() { return *process_; }

 private:
  std::unique_ptr<testing::TempDir> own_cwd_;
  std::unique_ptr<testing::Process> process_;
  int port_ = 0;
};

using NodePeer = vestrel::testing::NodePeer;

}  // namespace vestrel::web_test
