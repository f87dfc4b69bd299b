// File: long_actions.hpp
// The dashboard's actions over many jobs (stop-all, cleanup, retry-failed) run one at a time, and
// say how far they have come: over thousands of jobs one takes minutes, since the render server
// rewrites its database after each change. Shared by every connection's thread.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vestrel::web {

inline constexpr std::string_view kActionInProgress = "Another action is in progress";

struct ActionState {
  std::string name;  // "stop-all", "cleanup" or "retry-failed"
  std::size_t done = 0;
  std::size_t total = 0;
};

class LongActions : public std::enable_shared_from_this<LongActions> {
 public:
  // The running action's hold: while it lives no other may begin; gone, the action has ended.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : actions_(std::move(other.actions_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // How far the action has come; true when that is worth telling the pages now (a few times a
    // second at most, and the last step always).
    bool advance(std::size_t done, std::size_t total);

   private:
    friend class LongActions;
    explicit Ticket(std::shared_ptr<LongActions> actions) : actions_(std::move(actions)) {}
    std::shared_ptr<LongActions> actions_;
  };

  // The ticket for `name`, or nullopt while another action runs.
  std::optional<Ticket> try_begin(std::string name);
  std::optional<ActionState> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ActionState> running_;
  std::chrono::steady_clock::time_point told_{};
};

// {"name":...,"done":N,"total":M}, or null; and as text.
boost::json::value action_value(const std::optional<ActionState>& action);
std::string action_json(const std::optional<ActionState>& action);

}  // namespace vestrel::web
