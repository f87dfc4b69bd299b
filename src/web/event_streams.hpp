// File: event_streams.hpp
// Web mode's bound on event streams: each open stream holds a slot for as long as it runs, and
// the process has only so many.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace vestrel::web {

// How many event streams may be open at once in the process. Each holds a connection and a
// handler's wait for as long as a dashboard stays open, so a page opened in many tabs, or a
// client that reconnects without closing, must not take the server's connections one by one.
inline constexpr std::size_t kMaxEventStreams = 64;
// The text of the 503 answer to a stream asked for beyond the limit (as Response::text sends it).
inline constexpr std::string_view kTooManyEventStreams = "Too many event streams";

// Thread-safe: connections on every worker take and release slots; a lock-free count that never
// goes above the limit, even when many take the last slot at once.
// Made by std::make_shared only: each slot keeps it alive.
class EventStreams : public std::enable_shared_from_this<EventStreams> {
 public:
  // One stream's place under the limit. Copies share it (a stream body is copied with its
  // response); it is released when the last copy is gone, however the stream ended.
  class Slot {
   public:
    Slot(const Slot&) = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(const Slot&) = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot() = default;

   private:
    friend class EventStreams;
    struct Held;
    explicit Slot(std::shared_ptr<const Held> held) : held_(std::move(held)) {}
    std::shared_ptr<const Held> held_;
  };

  explicit EventStreams(std::size_t limit) : limit_(limit) {}
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // A slot, or nullopt when `limit` streams hold one: the handler then answers 503 with
  // kTooManyEventStreams before it starts anything.
  std::optional<Slot> try_take();
  std::size_t in_use() const { return in_use_.load(std::memory_order_acquire); }
  std::size_t limit() const { return limit_; }

 private:
  friend struct Slot::Held;
  void release() { in_use_.fetch_sub(1, std::memory_order_acq_rel); }

  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace vestrel::web
