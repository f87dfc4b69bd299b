// File: idle_release.hpp
// Web mode's memory at rest: free memory goes back to the system once no connection is open.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace vestrel::web {

// A burst of requests leaves the memory it freed in glibc's per-thread arenas, spread thinly
// enough that little of it ever goes back to the system: resident memory at rest would creep
// towards the peak of the busiest burst so far. Once no connection has been open for a moment,
// the free pages of every arena are handed back, with the buffers long job lists keep for the
// next ones; a steady stream of clients never pays for it.
class IdleRelease : public std::enable_shared_from_this<IdleRelease> {
 public:
  static constexpr std::chrono::milliseconds kQuiet{500};

  explicit IdleRelease(const boost::asio::any_io_executor& executor);

  void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed();

 private:
  void arm();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  std::atomic<std::size_t> open_{0};
};

// Counts a connection as open for as long as its coroutine (which owns this) runs.
class OpenConnection {
 public:
  explicit OpenConnection(std::shared_ptr<IdleRelease> release) : release_(std::move(release)) {
    release_->opened();
  }
  OpenConnection(OpenConnection&&) noexcept = default;
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    if (release_) release_->closed();
  }

 private:
  std::shared_ptr<IdleRelease> release_;
};

}  // namespace vestrel::web
