// File: listener_health.hpp
// Whether web mode's listener still takes connections, for the service manager's watchdog: a
// process whose handlers run but whose listener fails every accept (out of descriptors) serves
// nobody, and is better restarted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vestrel::web {

// Thread-safe: the listener records, the watchdog's timer asks.
class ListenerHealth {
 public:
  using Clock = std::chrono::steady_clock;

  void accepted() { last_accept_.store(ticks(Clock::now()), std::memory_order_relaxed); }
  void failed() { last_failure_.store(ticks(Clock::now()), std::memory_order_relaxed); }

  // True unless an accept has failed within `period` with none succeeding since: a listener
  // that waits for connections without an error is taking them.
  bool accepting(Clock::duration period) const {
    const auto failure = last_failure_.load(std::memory_order_relaxed);
    if (failure == kNever) return true;
    if (last_accept_.load(std::memory_order_relaxed) > failure) return true;
    return ticks(Clock::now()) - failure > period.count();
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  static std::int64_t ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

  std::atomic<std::int64_t> last_accept_{kNever};
  std::atomic<std::int64_t> last_failure_{kNever};
};

}  // namespace vestrel::web
