/*
 * Indexes listed jobs by a hash of three members, so that a new job document can be matched to the
 * uids of equal jobs without comparing it to the whole list. The constructor fills the index,
 * leaving out failed jobs; both lookups hash the document the same way, then confirm each
 * candidate by full comparison. The index holds pointers and views into the listed values, so
 * these must outlive it and stay unchanged, as must the uids handed out.
 */
#include "nexrender/existing_jobs.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <functional>

#include "nexrender/detail/json_members.hpp"
#include "nexrender/job_states.hpp"

namespace vestrel::nexrender {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 3> kCompared = {"template", "assets", "actions"};

// A missing member hashes and compares apart from every value, null included.
std::size_t hash_of(const json::object& job) {
  std::size_t seed = 0;
  for (const auto key : kCompared) {
    const auto* value = job.if_contains(key);
    const std::size_t h = value != nullptr ? std::hash<json::value>{}(*value) : 0x9e3779b9u;
    // Mixing in the running seed makes order count: swapping the values of two members generally
    // changes the hash.
    seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}

bool same_job(const json::object& a, const json::object& b) {
  for (const auto key : kCompared) {
    const auto* x = a.if_contains(key);
    const auto* y = b.if_contains(key);
    if ((x == nullptr) != (y == nullptr)) return false;
    // Past the check above, x and y are both null or both set, so y can be dereferenced here.
    if (x != nullptr && *x != *y) return false;
  }
  return true;
}

}  // namespace

ExistingJobs::ExistingJobs(std::span<const json::value> listed) {
  by_hash_.reserve(listed.size());
  for (std::size_t position = 0; position < listed.size(); ++position) {
    const auto* job = listed[position].if_object();
    if (job == nullptr) continue;
    const auto* uid = detail::string_member(*job, "uid");
    if (uid == nullptr) continue;
    // Any state but "error" counts, a missing one included: only a failed render is redone.
    if (const auto* state = detail::string_member(*job, "state");
        state != nullptr && is_failed_state(*state)) {
      continue;
    }
    // The position counts skipped entries too, so it is the index in the list.
    by_hash_.emplace(hash_of(*job), Listed{job, std::string_view(*uid), position});
  }
}

std::optional<std::string_view> ExistingJobs::find(const json::value& document) const {
  const auto* wanted = document.if_object();
  if (wanted == nullptr) return std::nullopt;
  // The order of equal keys in the map is unspecified: the earliest listed job is looked for.
  const Listed* found = nullptr;
  const auto [first, last] = by_hash_.equal_range(hash_of(*wanted));
  for (auto it = first; it != last; ++it) {
    const Listed& candidate = it->second;
    // The cheap position test comes first: with equal jobs met at positions 5, 2, 7, the last is
    // never compared in depth.
    if ((found == nullptr || candidate.position < found->position) && same_job(*candidate.job, *wanted)) {
      found = &candidate;
    }
  }
  if (found == nullptr) return std::nullopt;
  return found->uid;
}

std::vector<std::string_view> ExistingJobs::find_all(const json::value& document) const {
  const auto* wanted = document.if_object();
  if (wanted == nullptr) return {};
  std::vector<const Listed*> found;
  const auto [first, last] = by_hash_.equal_range(hash_of(*wanted));
  for (auto it = first; it != last; ++it) {
    if (same_job(*it->second.job, *wanted)) found.push_back(&it->second);
  }
  // List order puts the uid that find returns first.
  std::sort(found.begin(), found.end(),
            [](const Listed* a, const Listed* b) { return a->position < b->position; });
  std::vector<std::string_view> uids;
  uids.reserve(found.size());
  for (const Listed* listed : found) uids.push_back(listed->uid);
  return uids;
}

}  // namespace vestrel::nexrender
