// File: attempts.hpp
// How often a job has been tried, kept on the job's own record on the render server so that
// every controller and every restart sees it: one member of Vestrel's,
// "vestrel": {"attempts": 2, "errors": ["…", "…"]}, written by the PUT that queues the job again.
// A record without it is on its first attempt.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vestrel::nexrender {

inline constexpr std::string_view kAttemptsMember = "vestrel";

struct Attempts {
  int count = 1;  // the attempt the job is on, from 1
  // Each earlier attempt's error, oldest first (the latest ones, each cut to its start).
  std::vector<std::string> errors;
};

// The attempts member's "attempts" number as a count: a whole number from 1 (up to what an int
// holds) counts, anything else is the first attempt.
int attempt_count(double number);

// The record's attempts; a member that is missing or malformed counts as the first attempt.
Attempts attempts_of(const boost::json::value& record);

// What a requeue PUTs to start `next`: the job queued again without its error or progress, and
// the attempts member.
std::string requeue_document(const Attempts& next);

// The attempts after `current` ends with `error` (empty: no error text is known).
Attempts next_attempt(const Attempts& current, std::string error);

}  // namespace vestrel::nexrender
