// File: silent_peer.hpp
// Test support: a render server that hangs. It listens on 127.0.0.1 on a port of its own, accepts
// every connection and never answers, and tells how many of them its clients still hold open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vestrel::web_test {

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }
  // The job collection URL of a render server here.
  std::string jobs_url() const;
  std::size_t accepted() const { return accepted_.load(); }
  // Connections accepted whose client has not closed them yet.
  std::size_t open() const { return open_.load(); }
  // Waits until at most `most` connections are open; false when more still are after `timeout`.
  bool open_at_most(std::size_t most, std::chrono::milliseconds timeout) const;
  // Waits until at least `least` connections have been accepted.
  bool accepted_at_least(std::size_t least, std::chrono::milliseconds timeout) const;

 private:
  void run(const std::stop_token& stop);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::jthread thread_;
};

}  // namespace vestrel::web_test
