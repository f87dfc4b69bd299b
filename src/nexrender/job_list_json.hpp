// File: job_list_json.hpp
// The dashboard's job list as JSON text: the one writer of a summary's JSON, which /api/jobs
// answers with.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "nexrender/job_summary.hpp"

namespace vestrel {

// A JSON array of summaries' objects, written straight to text with the bytes that
// json::serialize gives the same values, one summary at a time. A summary's object is
// {"uid":...,"outfile_name":...,"state":...,"active":...,"created_at":...,"updated_at":...} in
// that order ("active": whether the state is an active one, nexrender/job_states.hpp; a missing
// time is null), then "progress", "error", "worker", "started_at", "finished_at", "attempts"
// (above 1) and "attempt_errors",
// each only when the summary has it, and "run", "air_date", "air_time" and "variant" when it has
// its origin (the run journal knew the job).
class JobListJson {
 public:
  JobListJson();
  void add(const JobSummary& summary);
  // The summaries that `more` holds, after these.
  void add_all(const JobListJson& more);
  // The whole array; nothing may be added afterwards.
  std::string take();

 private:
  std::string text_;  // "[" and the summaries so far
};

// JobListJson over `summaries`.
std::string job_list_json(const std::vector<JobSummary>& summaries);

// The object JobListJson writes for `summary`, as a JSON value.
boost::json::object to_json(const JobSummary& summary);

}  // namespace vestrel
