#include "farm/farm_policy.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "nexrender/job_states.hpp"
#include "nexrender/job_summary.hpp"

namespace vestrel::farm {

namespace json = boost::json;
using std::chrono::duration_cast;
using std::chrono::minutes;

namespace {

// The longest doubling of the retry delay: past it the pause stops growing.
constexpr int kMaxDoublings = 16;

std::string_view text_member(const json::object& record, std::string_view key) {
  const auto* value = record.if_contains(key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

bool held_by_a_worker(std::string_view state) {
  return nexrender::is_active_state(state) && state != nexrender::kQueuedState;
}

}  // namespace

FarmPolicy::FarmPolicy(FarmPolicySettings settings) : settings_(std::move(settings)) {}

std::vector<Requeue> FarmPolicy::decide(std::span<const json::value> records, Clock::time_point now) {
  std::vector<Requeue> due;
  std::unordered_set<std::string_view> listed;
  for (const auto& value : records) {
    const auto* record = value.if_object();
    if (record == nullptr) continue;
    const auto uid = text_member(*record, "uid");
    const auto state = text_member(*record, "state");
    if (uid.empty()) continue;
    const auto updated_at = text_member(*record, "updatedAt");
    auto [it, fresh] =
        seen_.try_emplace(std::string(uid), Seen{std::string(state), std::string(updated_at), now});
    Seen& seen = it->second;
    listed.insert(it->first);
    if (!fresh && (seen.state != state || seen.updated_at != updated_at)) {
      seen = Seen{std::string(state), std::string(updated_at), now};
    }

    const auto waited = now - seen.since;
    if (held_by_a_worker(state) && settings_.stall_after && waited >= *settings_.stall_after) {
      const auto silent = duration_cast<minutes>(waited);
      const auto summary = summarize_job(value);
      due.push_back({std::string(uid), summary ? summary->outfile_name : std::string(uid),
                     Requeue::Reason::Lost,
                     nexrender::next_attempt(nexrender::attempts_of(value),
                                             fmt::format("no update for {} min", silent.count())),
                     silent});
      seen.since = now;
      continue;
    }
    if (nexrender::is_failed_state(state) && settings_.retries > 0) {
      const auto attempts = nexrender::attempts_of(value);
      if (attempts.count > settings_.retries) continue;
      const int doublings = std::min(attempts.count - 1, kMaxDoublings);
      if (waited < settings_.retry_delay * (1 << doublings)) continue;
      const auto* error = record->if_contains("error");
      const auto summary = summarize_job(value);
      due.push_back(
          {std::string(uid), summary ? summary->outfile_name : std::string(uid), Requeue::Reason::Failed,
           nexrender::next_attempt(attempts, error != nullptr ? job_error_text(*error) : std::string()),
           minutes(0)});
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
