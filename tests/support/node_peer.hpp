// File: node_peer.hpp
// Test support: a peer server of tests/peers (the real render server's launcher, the render
// server stand-in, the fake NAS) run by node as a child process on loopback, and a loopback port
// on which nothing listens.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace vestrel::testing {

// tests/peers/<script> started with `args`; ready once it has printed "PORT n". Ended with
// SIGTERM and awaited, so that a peer that keeps files (the render server's database) removes them.
class NodePeer {
 public:
  explicit NodePeer(std::string_view script, std::vector<std::string> args = {});
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The render server's job collection, where Vestrel is pointed (NEXRENDER_API_URL).
inline constexpr std::string_view kRenderJobsPath = "/api/v1/jobs";

// A loopback port on which nothing listens: bound to 0 to learn a free number, then released.
// For refused connections, and for a server that must be told its port before it starts.
int free_port();

}  // namespace vestrel::testing
