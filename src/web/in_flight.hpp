// File: in_flight.hpp
// Web mode's orderly stop: the work in flight (connections, background generation runs), the
// moment the shutdown begins, and the stop request that the runs honour at their safe points.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vestrel::web {

// Thread-safe: connections on every worker enter and leave it, the server's own task begins the
// shutdown and waits. The lock is held only to read or change the set, never while a callback
// runs.
class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // While alive, counts one piece of work; dropping it ends the count.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class InFlight;
    Ticket(std::shared_ptr<InFlight> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<InFlight> owner_;
    std::uint64_t id_;
  };

  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Counts a piece of work until its ticket is dropped; nothing (and the work should not start)
  // once the shutdown has begun. `on_shutdown`, if set, is called once when it begins, on the
  // thread that begins it: it must only hand itself to the work's own executor (post).
  // Made by std::make_shared only: each ticket keeps it alive.
  std::optional<Ticket> try_enter(std::function<void()> on_shutdown = {});

  // Marks the shutdown, requests the runs' stop, and calls every on_shutdown. Once; later calls
  // do nothing.
  void begin_shutdown();
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  // The token the background runs watch.
  std::stop_token stop_token() const { return stop_.get_token(); }
  // How many pieces of work hold a ticket.
  std::size_t count() const;

 private:
  void leave(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> members_;
  std::uint64_t next_id_ = 0;
  std::atomic<bool> shutting_down_{false};  // written under the lock; read without it
  std::stop_source stop_;
};

}  // namespace vestrel::web
