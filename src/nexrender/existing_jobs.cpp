/*
 * Finds the listed jobs that contain a given job document. The constructor filters the list into
 * listed_ and files each kept record in by_output_ under the outputs of its copy steps. matches()
 * uses that index to narrow the candidates and then compares each one in full through
 * holds_members() and holds(), which call each other down the JSON tree. find() and find_all()
 * only turn its result into uids.
 */
#include "nexrender/existing_jobs.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <set>

#include "nexrender/detail/json_members.hpp"
#include "nexrender/job_states.hpp"

namespace vestrel::nexrender {

namespace json = boost::json;

namespace {

constexpr std::string_view kCopyModule = "@nexrender/action-copy";

// The outputs of a record's or document's copy steps, in step order.
std::vector<std::string_view> copy_outputs(const json::object& job) {
  // The views point into `job`, and an output named by two steps appears twice. Steps of another
  // shape are passed over, so a malformed record yields fewer outputs, not an error.
  std::vector<std::string_view> outputs;
  const auto* actions = job.if_contains("actions");
  if (actions == nullptr || !actions->is_object()) return outputs;
  const auto* postrender = actions->get_object().if_contains("postrender");
  if (postrender == nullptr || !postrender->is_array()) return outputs;
  for (const auto& step : postrender->get_array()) {
    if (!step.is_object()) continue;
    const auto* module = detail::string_member(step.get_object(), "module");
    const auto* output = detail::string_member(step.get_object(), "output");
    if (module != nullptr && *module == kCopyModule && output != nullptr) outputs.emplace_back(*output);
  }
  return outputs;
}

// Members that only the record has are not looked at, and an empty `wanted` is held by any object.
bool holds_members(const json::object& record, const json::object& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const json::key_value_pair& member) {
    const auto* value = record.if_contains(member.key());
    return value != nullptr && holds(*value, member.value());
  });
}

}  // namespace

// The test runs one way: {"src":"a","dest":"b"} holds {"src":"a"}, but not the reverse. Objects
// inside arrays may have extra members too, though the arrays themselves must be equally long.
bool holds(const json::value& record, const json::value& wanted) {
  if (const auto* members = wanted.if_object()) {
    const auto* object = record.if_object();
    return object != nullptr && holds_members(*object, *members);
  }
  if (const auto* elements = wanted.if_array()) {
    const auto* array = record.if_array();
    if (array == nullptr || array->size() != elements->size()) return false;
    for (std::size_t i = 0; i < elements->size(); ++i) {
      if (!holds((*array)[i], (*elements)[i])) return false;
    }
    return true;
  }
  return record == wanted;
}

ExistingJobs::ExistingJobs(std::span<const json::value> listed) {
  listed_.reserve(listed.size());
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
    // `position` counts the records left out as well, so it can differ from the entry's index in
    // listed_; by_output_ stores that index, and `position` serves to restore list order.
    listed_.push_back({job, std::string_view(*uid), position});
  }
  by_output_.reserve(listed_.size());
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    // Each output once, so that a record with two copy steps to one file is found once.
    const auto outputs = copy_outputs(*listed_[i].job);
    for (const auto output : std::set<std::string_view>(outputs.begin(), outputs.end())) {
      by_output_.emplace(output, i);
    }
  }
}

std::vector<const ExistingJobs::Listed*> ExistingJobs::matches(const json::object& document) const {
  std::vector<const Listed*> found;
  // The record holds the document's steps element by element, so it has the document's first
  // copy output at the same step, and is filed under it.
  const auto outputs = copy_outputs(document);
  if (outputs.empty()) {
    for (const auto& candidate : listed_) {
      // listed_ is walked in list order here, so the result needs no sorting.
      if (holds_members(*candidate.job, document)) found.push_back(&candidate);
    }
    return found;
  }
  // The first output only narrows the search; any further copy steps are compared by
  // holds_members() along with the rest of the document.
  const auto [first, last] = by_output_.equal_range(outputs.front());
  for (auto it = first; it != last; ++it) {
    const Listed& candidate = listed_[it->second];
    if (holds_members(*candidate.job, document)) found.push_back(&candidate);
  }
  // An unordered_multimap promises no list order among equal keys, and find() takes the front as
  // the first listed job.
  std::sort(found.begin(), found.end(),
            [](const Listed* a, const Listed* b) { return a->position < b->position; });
  return found;
}

// The view returned points into the list given to the constructor, not into `document`. A document
// that is not an object matches nothing.
std::optional<std::string_view> ExistingJobs::find(const json::value& document) const {
  const auto* wanted = document.if_object();
  if (wanted == nullptr) return std::nullopt;
  const auto found = matches(*wanted);
  if (found.empty()) return std::nullopt;
  return found.front()->uid;
}

std::vector<std::string_view> ExistingJobs::find_all(const json::value& document) const {
  const auto* wanted = document.if_object();
  if (wanted == nullptr) return {};
  std::vector<std::string_view> uids;
  for (const Listed* listed : matches(*wanted)) uids.push_back(listed->uid);
  return uids;
}

}  // namespace vestrel::nexrender
