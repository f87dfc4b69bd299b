// File: test_server.hpp
// A scriptable HTTP/1.1 server for the client's tests: it listens on 127.0.0.1, port 0, runs on a
// thread of its own, records every request it reads and answers each with the raw bytes a
// handler returns, so a test can stall, cut a message short or drop a kept-alive connection.
// Optionally it speaks TLS with a given certificate chain and key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace vestrel::testing {

struct SeenRequest {
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  std::string method;
  std::string target;
  std::vector<http::Header> headers;
  std::string body;
  std::string server_name;  // the TLS SNI name, empty when none was sent

  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Reply {
  std::string raw;     // written as it is
  bool close = false;  // close the connection after writing (without saying so in a header)
  bool stall = false;  // after writing, keep the connection open and never answer again
};

// A complete answer with Content-Length; `extra` lines such as "Location: /x" go into the header.
Reply reply(int status, std::string_view body = {}, const std::vector<std::string>& extra = {});

struct TlsFiles {
  std::filesystem::path chain;  // PEM: the server certificate, then intermediates
  std::filesystem::path key;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit TestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::vector<SeenRequest> seen() const;
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The test's side of the wire: an io_context run on the test's thread, and clients on it.
class ClientRig {
 public:
  ClientRig();
  ~ClientRig();
  http::Client make(http::ClientOptions options = {});
  // Runs one request to its end.
  Result<http::Response> send(http::Client& client, http::Request request);
  // The same, with the body of a 2xx answer going to `sink`.
  Result<http::Response> send(http::Client& client, http::Request request, http::Client::BodySink sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::testing
