/*
 * Counts open streams in an atomic that try_take() raises and the destructor of the shared Held
 * object lowers.
 */
#include "web/event_streams.hpp"

namespace vestrel::web {

struct EventStreams::Slot::Held {
  explicit Held(std::shared_ptr<EventStreams> owner) : owner(std::move(owner)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { owner->release(); }
  std::shared_ptr<EventStreams> owner;
};

std::optional<EventStreams::Slot> EventStreams::try_take() {
  std::size_t taken = in_use_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads taken, so the limit is checked again before every retry.
    if (taken >= limit_) return std::nullopt;
  } while (
      !in_use_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  return Slot(std::make_shared<const Slot::Held>(shared_from_this()));
}

}  // namespace vestrel::web
