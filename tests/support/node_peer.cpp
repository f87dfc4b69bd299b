/*
 * Starts a node script as a child process, blocks until it reports its port, and builds loopback
 * URLs from that port. Destruction asks the child to end and waits for it. A separate helper gets
 * a free port number from the kernel.
 */
#include "node_peer.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vestrel::testing {

NodePeer::NodePeer(std::string_view script, std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {"node", (peers_dir() / script).string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  process_ = std::make_unique<Process>(std::move(options));
  port_ = process_->wait_for_port();
  // After this throw ~NodePeer does not run, but the process_ member is still destroyed, and its
  // destructor kills the child.
  if (port_ == 0) throw std::runtime_error(std::string(script) + " did not start: " + process_->err());
}

NodePeer::~NodePeer() {
  process_->signal(SIGTERM);
  process_->wait(10s);
}

std::string NodePeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so the kernel chooses one; getsockname then writes it back
  // into address.
  const bool found = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!found) throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

}  // namespace vestrel::testing
