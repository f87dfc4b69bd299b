#include "farm/farm_policy.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "nexrender/job_states.hpp"
#include "nexrender/job_summary.hpp"

namespace vestrel::farm {

using std::chrono::duration_cast;
using std::chrono::minutes;

namespace {

// The longest doubling of the retry delay: past it the pause stops growing.
constexpr int kMaxDoublings = 16;

bool held_by_a_worker(std::string_view state) {
  return nexrender::is_active_state(state) && state != nexrender::kQueuedState;
}

}  // namespace

FarmPolicy::FarmPolicy(FarmPolicySettings settings) : settings_(settings) {}

std::vector<Requeue> FarmPolicy::decide(std::span<const JobSummary> jobs, Clock::time_point now) {
  std::vector<Requeue> due;
  std::unordered_set<std::string_view> listed;
  for (const auto& job : jobs) {
    const std::string_view updated_at =
        job.updated_at ? std::string_view(*job.updated_at) : std::string_view();
    auto [it, fresh] = seen_.try_emplace(job.uid, Seen{job.state, std::string(updated_at), now});
    Seen& seen = it->second;
    listed.insert(it->first);
    if (!fresh && (seen.state != job.state || seen.updated_at != updated_at)) {
      seen = Seen{job.state, std::string(updated_at), now};
    }
    const nexrender::Attempts attempts{job.attempts, job.attempt_errors};
    const auto waited = now - seen.since;
    if (held_by_a_worker(job.state) && settings_.stall_after && waited >= *settings_.stall_after) {
      const auto silent = duration_cast<minutes>(waited);
      due.push_back({job.uid, job.outfile_name, Requeue::Reason::Lost,
                     nexrender::next_attempt(attempts, fmt::format("no update for {} min", silent.count())),
                     silent});
      seen.since = now;
      continue;
    }
    if (nexrender::is_failed_state(job.state) && settings_.retries > 0 && job.attempts <= settings_.retries) {
      const int doublings = std::min(job.attempts - 1, kMaxDoublings);
      if (waited < settings_.retry_delay * (1 << doublings)) continue;
      due.push_back({job.uid, job.outfile_name, Requeue::Reason::Failed,
                     nexrender::next_attempt(attempts, job.error.value_or(std::string())), minutes(0)});
      seen.since = now;
    }
  }
  // Jobs no longer listed are forgotten, so the table stays the size of the list.
  std::erase_if(seen_, [&](const auto& entry) { return !listed.contains(entry.first); });
  return due;
}

std::optional<minutes> FarmPolicy::silent_for(std::string_view uid, Clock::time_point now) const {
  const auto it = seen_.find(std::string(uid));
  if (it == seen_.end() || !held_by_a_worker(it->second.state)) return std::nullopt;
  return duration_cast<minutes>(now - it->second.since);
}

}  // namespace vestrel::farm
