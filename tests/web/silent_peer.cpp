/*
 * Runs a listening socket on the loopback address whose clients get a connection but no answer.
 * The constructor binds it and starts one thread, which accepts, drops what clients send, and
 * counts in two atomics how many connections came and how many are still open. The waiting methods
 * poll these counters from the test's thread until a deadline, so no lock is needed.
 */
#include "silent_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vestrel::web_test {

using namespace std::chrono_literals;

SilentPeer::SilentPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is 0 in the zeroed address, so bind() lets the system pick a free one and
  // getsockname() reads back which.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1024) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

SilentPeer::~SilentPeer() {
  // The thread uses the listener, so it must have ended before the descriptor is closed. An idle
  // poll wakes after 20 ms to notice the stop.
  thread_.request_stop();
  thread_.join();
  ::close(listener_);
}

std::string SilentPeer::jobs_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/jobs";
}

bool SilentPeer::open_at_most(std::size_t most, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (open_.load() > most) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool SilentPeer::accepted_at_least(std::size_t least, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (accepted_.load() < least) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One thread polls the listener and every accepted socket. What a client sends is read and
// dropped; its end of stream (or a reset) closes our side too.
void SilentPeer::run(const std::stop_token& stop) {
  std::vector<pollfd> fds{{listener_, POLLIN, 0}};
  char discard[4096];
  while (!stop.stop_requested()) {
    if (::poll(fds.data(), fds.size(), 20) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        fds.push_back({fd, POLLIN, 0});
        ++accepted_;
        ++open_;
      }
    }
    for (std::size_t i = 1; i < fds.size();) {
      bool closed = false;
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const auto n = ::recv(fds[i].fd, discard, sizeof discard, 0);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (closed) {
        ::close(fds[i].fd);
        // The last entry fills the gap and i stays, so the moved entry is looked at next: closing
        // 1 of 1, 2, 3 puts 3 in its place.
        fds[i] = fds.back();
        fds.pop_back();
        --open_;
      } else {
        fds[i].revents = 0;
        ++i;
      }
    }
    fds[0].revents = 0;
  }
  for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace vestrel::web_test
