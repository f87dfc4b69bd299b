/*
 * Lets one action over many jobs run at a time and keeps its progress where other threads can read
 * it. try_begin fills the running state and gives out a Ticket that shares ownership of the
 * LongActions; advance updates the counts through that ticket, and its destruction clears the
 * state so the next action can begin. One mutex guards all of it.
 */
#include "web/long_actions.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace vestrel::web {

namespace {

// How often the pages hear of an action's progress at most.
constexpr auto kTellEvery = std::chrono::milliseconds(250);

}  // namespace

LongActions::Ticket::~Ticket() {
  // A ticket that was moved from holds no pointer, so only the final holder ends the action.
  if (!actions_) return;
  const std::lock_guard lock(actions_->mutex_);
  actions_->running_.reset();
}

bool LongActions::Ticket::advance(std::size_t done, std::size_t total) {
  const std::lock_guard lock(actions_->mutex_);
  actions_->running_->done = done;
  actions_->running_->total = total;
  const auto now = std::chrono::steady_clock::now();
  // At 3 of 10, 100 ms after the last telling, this gives false, though the counts are already
  // stored; 10 of 10 gives true at once.
  if (done < total && now - actions_->told_ < kTellEvery) return false;
  actions_->told_ = now;
  return true;
}

std::optional<LongActions::Ticket> LongActions::try_begin(std::string name) {
  const std::lock_guard lock(mutex_);
  if (running_) return std::nullopt;
  running_ = ActionState{std::move(name), 0, 0};
  told_ = {};
  return Ticket(shared_from_this());
}

std::optional<ActionState> LongActions::current() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

boost::json::value action_value(const std::optional<ActionState>& action) {
  if (!action) return nullptr;
  boost::json::object object;
  object["name"] = action->name;
  object["done"] = action->done;
  object["total"] = action->total;
  return object;
}

std::string action_json(const std::optional<ActionState>& action) {
  return boost::json::serialize(action_value(action));
}

}  // namespace vestrel::web
