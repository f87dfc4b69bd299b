#include "node_peer.hpp"

#include <signal.h>

#include <stdexcept>

namespace vestrel::testing {

NodePeer::NodePeer(std::string_view script, std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {"node", (peers_dir() / script).string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  process_ = std::make_unique<Process>(std::move(options));
  port_ = process_->wait_for_port();
  if (port_ == 0) throw std::runtime_error(std::string(script) + " did not start: " + process_->err());
}

NodePeer::~NodePeer() {
  process_->signal(SIGTERM);
  process_->wait(10s);
}

std::string NodePeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace vestrel::testing
