// File: in_process_server.hpp
// Test support: the dashboard server inside the test's own process, for checks that need its
// limits set short or many connections from the same process.
#pragma once

#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

#include "web/server.hpp"

namespace vestrel::web_test {

// The dashboard server in the test's own process, on an ephemeral port with the given limits, run
// by two threads of an io_context of its own (so connections share threads, as under load).
class InProcessServer {
 public:
  explicit InProcessServer(web::ServerLimits limits);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
  int port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::vector<std::jthread> threads_;
  int port_ = 0;
};

}  // namespace vestrel::web_test
