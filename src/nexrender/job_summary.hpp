// File: job_summary.hpp
// What the dashboard shows of a render server job: its uid, output file name, state and times,
// read from one job record or from a whole job list's text. Pure functions over JSON values and
// text; the request that fetches the list is in render_client.hpp.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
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

// summarize_job_list over a text that comes in pieces, such as a body while it is received:
// write() each piece in order, then finish(). However the text is cut, the outcome is that of
// summarize_job_list on the whole of it: the same summaries, or a failure with the same message
// and cause. One exception: Boost.JSON 1.81 reads a \u escape one way when at least 11 bytes of
// its buffer follow it and another way when fewer do, and the two name a malformed surrogate
// differently; so where a piece ends close after one, the cause may be "illegal leading
// surrogate", "illegal trailing surrogate" or "expected hex digit" where the whole text gives
// another of these three (the message stays "error decoding response body"). write() fails as
// soon as the text so far cannot begin a JSON document (or something follows the document); once
// it has failed it fails again, with the same error, and so does finish(). Memory is that of the
// summaries and the open containers, not of the text.
class JobListSummarizer {
 public:
  JobListSummarizer();
  ~JobListSummarizer();
  JobListSummarizer(JobListSummarizer&&) noexcept;
  JobListSummarizer& operator=(JobListSummarizer&&) noexcept;

  Status write(std::string_view piece);
  Result<std::vector<JobSummary>> finish();

 private:
  struct Impl;  // the parser and its event handler stay out of this header
  std::unique_ptr<Impl> impl_;
};

// The final component of a Windows or POSIX path, as the render server's jobs name their output.
std::string final_path_component(std::string_view path);

}  // namespace vestrel
