/*
 * Tickets register work under an id, and dropping one removes its entry. try_enter and
 * begin_shutdown take the same lock, so work is either refused or has its callback collected.
 */
#include "web/in_flight.hpp"

#include <vector>

namespace vestrel::web {

InFlight::Ticket::~Ticket() {
  // A moved-from ticket has no owner, so one entry is not left twice.
  if (owner_ != nullptr) owner_->leave(id_);
}

std::optional<InFlight::Ticket> InFlight::try_enter(std::function<void()> on_shutdown) {
  std::lock_guard lock(mutex_);
  if (shutting_down_.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t id = next_id_++;
  members_.emplace(id, std::move(on_shutdown));
  return Ticket(shared_from_this(), id);
}

void InFlight::leave(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own what it posts to
  std::lock_guard lock(mutex_);
  if (const auto it = members_.find(id); it != members_.end()) {
    dropped = std::move(it->second);
    members_.erase(it);
  }
}

void InFlight::begin_shutdown() {
  // Copies, called once the lock is released: a callback that drops a ticket enters leave(), which
  // locks mutex_ again.
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_.load(std::memory_order_relaxed)) return;
    shutting_down_.store(true, std::memory_order_release);
    for (const auto& [id, call] : members_) {
      if (call) calls.push_back(call);
    }
  }
  stop_.request_stop();
  for (const auto& call : calls) call();
}

std::size_t InFlight::count() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace vestrel::web
