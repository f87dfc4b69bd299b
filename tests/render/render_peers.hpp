// File: render_peers.hpp
// Test support for the render server client: an io_context that runs one coroutine to its end,
// the real render server and the scriptable stand-in as child processes on loopback, and the
// stand-in's record of what it was sent.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace vestrel::render_test {

// Runs coroutines one at a time on its own io_context, on the test's thread.
class Loop {
 public:
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

 private:
  boost::asio::io_context io_;
};

// A node peer from tests/peers, started with `args`, listening on 127.0.0.1 at port().
// Ended with SIGTERM and awaited, so that the render server launcher removes its database.
class NodePeer {
 public:
  NodePeer(std::string_view script, std::vector<std::string> args = {});
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  testing::Process& process() { return *process_; }

 private:
  std::unique_ptr<testing::Process> process_;
  int port_ = 0;
};

inline constexpr std::string_view kJobsPath = "/api/v1/jobs";

// The real render server (npm @nexrender/server) through tests/peers/nexrender_server.js.
struct RealServer : NodePeer {
  explicit RealServer(std::vector<std::string> args = {"--quiet"})
      : NodePeer("nexrender_server.js", std::move(args)) {}
  std::string jobs_url() const { return url(kJobsPath); }
};

// One request as the stand-in received it.
struct Recorded {
  std::string method;
  std::string url;
  boost::json::object headers;  // lower-case names
  std::string body;
  int connection = 0;  // which TCP connection of the stand-in carried it, counted from 1
};

// tests/peers/render_standin.js, configured with `config` (a JSON object text) from the start.
struct Standin : NodePeer {
  explicit Standin(std::string_view config = "{}")
      : NodePeer("render_standin.js", {"--config", std::string(config)}) {}
  std::string jobs_url() const { return url(kJobsPath); }
  std::vector<Recorded> requests();
  boost::json::value jobs();  // the job list as it stands now
};

// An HTTP exchange for the test's own bookkeeping (marking jobs on the real server, reading the
// stand-in's record); throws when there is no answer.
struct Answer {
  int status = 0;
  std::string body;
};
Answer exchange(std::string method, std::string url, std::string body = {});

// A loopback port on which nothing listens: bound, read back and closed again.
int closed_port();

}  // namespace vestrel::render_test
