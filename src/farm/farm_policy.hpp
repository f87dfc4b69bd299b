// File: farm_policy.hpp
// What the farm's controller does on its own, decided from the render server's job lists as they
// are read one after another: a job whose worker has gone silent is lost and queued again, and a
// failed job is queued again after a pause, while it has attempts left. Makes no request: the
// watch (farm/watch.hpp) lists, hands each list here and sends what comes back.
//
// Lost: an active job other than "queued" (a worker holds it: picked, started, processing or at
// a render step) whose "updatedAt" has not changed for `stall_after`, counted from when this
// controller first saw that value (its own clock, so a render server whose clock is off does not
// matter; after a restart the count starts again).
// Retried: a job in "error" with fewer than 1 + `retries` attempts, once it has been seen failed
// for `retry_delay`, doubled for each attempt it has had (1, 2, 4, … minutes by default).
// Every requeue is an attempt: the record's attempts member is written with it.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nexrender/attempts.hpp"
#include "nexrender/job_summary.hpp"

namespace vestrel::farm {

struct FarmPolicySettings {
  std::optional<std::chrono::minutes> stall_after = std::chrono::minutes(30);  // none: never lost
  int retries = 0;
  std::chrono::seconds retry_delay = std::chrono::seconds(60);
};

struct Requeue {
  enum class Reason { Lost, Failed };
  std::string uid;
  std::string output_name;
  Reason reason = Reason::Failed;
  nexrender::Attempts next;        // what the requeue writes
  std::chrono::minutes silent{0};  // Lost: how long no update came
};

class FarmPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FarmPolicy(FarmPolicySettings settings);

  // The jobs of `jobs` (the whole list, as listed at `now`) to queue again now. A job handed
  // back starts its wait again, so a requeue that the server refused is tried once more only
  // after another full period.
  std::vector<Requeue> decide(std::span<const JobSummary> jobs, Clock::time_point now);

  // How long an active job has had no update, as this controller has seen it; nullopt for a
  // job that is not active or not known.
  std::optional<std::chrono::minutes> silent_for(std::string_view uid, Clock::time_point now) const;

  const FarmPolicySettings& settings() const { return settings_; }

 private:
  struct Seen {
    std::string state;
    std::string updated_at;
    Clock::time_point since;  // when this state and updatedAt were first seen
  };
  FarmPolicySettings settings_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace vestrel::farm
