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

#include "coroutine_loop.hpp"
#include "node_peer.hpp"
#include "process.hpp"

namespace vestrel::render_test {

using Loop = vestrel::testing::Loop;

using NodePeer = vestrel::testing::NodePeer;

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

using vestrel::testing::free_port;

}  // namespace vestrel::render_test
