// File: job_summary.hpp
// What the dashboard shows of a render server job: its uid, output file name, state and times,
// read from one job record or from a whole job list's text. Pure functions over JSON values and
// text; the request that fetches the list is in render_client.hpp.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestrel {

struct JobSummary {
  std::string uid;
  std::string outfile_name;
  std::string state;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// {"uid":...,"outfile_name":...,"state":...,"created_at":...,"updated_at":...} in that order.
boost::json::object to_json(const JobSummary& summary);

// The summary of one job record, or nullopt when it has no string uid or state.
std::optional<JobSummary> summarize_job(const boost::json::value& job);

// The summaries of a job list's text, the records in order, as summarize_job sees each one, read
// in one pass without building JSON values. Fails as list_jobs does: on text that is not JSON
// or not an array.
Result<std::vector<JobSummary>> summarize_job_list(std::string_view text);

// The final component of a Windows or POSIX path, as the render server's jobs name their output.
std::string final_path_component(std::string_view path);

}  // namespace vestrel
