// File: in_process_server.hpp
// Test support: the dashboard server inside the test's own process, for checks that need its
// limits set short or many connections from the same process.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "web/server.hpp"

namespace vestrel::web_test {

// The dashboard server in the test's own process, on an ephemeral port with the given limits, run
// by two threads of an io_context of its own (so connections share threads, as under load).
// `more_routes` adds the test's own routes after the dashboard's; `configure` changes the
// configuration (a render server on 127.0.0.1:9, where nothing listens, unless it says otherwise).
class InProcessServer {
 public:
  explicit InProcessServer(web::ServerLimits limits,
                           std::function<void(web::Router&)> more_routes = {},
                           const std::function<void(Config&)>& configure = {});
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
  int port() const { return port_; }

  // Begins the server's shutdown, as a signal does for the program.
  void stop() { stop_.request_stop(); }
  // Whether the server has finished its shutdown (its last line, "Web server stopped", logged)
  // within `timeout`.
  bool stopped_within(std::chrono::milliseconds timeout) {
    return served_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::stop_source stop_;
  std::future<Status> served_;
  boost::asio::io_context io_;
  std::vector<std::jthread> threads_;
  int port_ = 0;
};

}  // namespace vestrel::web_test
