// File: job_summary.hpp
// What the dashboard shows of a render server job: its uid, output file name, state and times,
// and what a worker reported (its progress, its error, its own name), read from one job record or
// from a whole job list's text. Pure functions over JSON values and text; the request that fetches
// the list is in render_client.hpp.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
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
  // The record's "renderProgress" as a whole percent, 0 to 100 (a fraction dropped): only for an
  // active job (nexrender/job_states.hpp) whose record holds a number there.
  std::optional<int> progress;
  // The worker's error as one text, only for a job in "error": see job_error_text.
  std::optional<std::string> error;
  // The record's "executor", when it is a text that is not empty: the worker that took the job
  // (the server writes the worker's address there when it hands the job over).
  std::optional<std::string> worker;
};

// {"uid":...,"outfile_name":...,"state":...,"created_at":...,"updated_at":...} in that order,
// then "progress", "error" and "worker", each only when the summary has it.
boost::json::object to_json(const JobSummary& summary);

// A JSON array of summaries' objects (to_json), written straight to text with the bytes that
// json::serialize gives them, one summary at a time: the dashboard's job list.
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

// The summary of one job record, or nullopt when it has no string uid or state.
std::optional<JobSummary> summarize_job(const boost::json::value& job);

// A failed job's "error" member as one text, empty when it gives none. Workers store it in three
// shapes: a text as it is; an array of texts (one per failed attempt), the texts that are not
// empty joined by a blank line; or an error object as Node.js serialises it, which loses its
// message: its "message" when that is a text that is not empty, else its "code", "syscall" and
// "path" (or "hostname" when there is no path), those that are texts and not empty, joined by
// spaces: {"errno":-2,"code":"ENOENT","syscall":"open","path":"//nas/x.png"} gives
// "ENOENT open //nas/x.png". A value of any other type gives nothing.
std::string job_error_text(const boost::json::value& error);

// A "renderProgress" number as the whole percent the summary shows: below 0 is 0, above 100 is
// 100, and a fraction is dropped (99.9 is 99, so that 100 means done).
int progress_percent(double render_progress);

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
// another of these three (the message stays "error decoding response body").
//
// Pieces are read as they come until 16 KiB have been: write() fails as soon as the text so
// far cannot begin a JSON document (or something follows the document); once it has failed it
// fails again, with the same error, and so does finish(). Where the process may use more than
// one processor, the rest of the text is kept: its parts are read on a pool of up to three
// threads while the rest arrives, and finish() reads it in order, taking what they read where
// it meets their starts (a part that began at what only looked like a record's start is
// dropped). A fault there is then finish()'s. Memory is that of the summaries and the open
// containers, and of the kept text, whose buffer is kept for the next long list until
// release_job_list_buffers().
//
// A summarizer made with a consumer hands it each summary as soon as its record ends, in order,
// instead of keeping them (the summary is valid only during the call), and finish() then returns
// none. A failure may come after summaries have been handed on: the consumer's caller drops them.
// One made with a JobListJson writes each summary there in the same way, and the parts read on
// other threads are written there as text too, on those threads: what is left at the end is
// to copy their texts, not to write their summaries.
class JobListSummarizer {
 public:
  using Consumer = std::function<void(const JobSummary&)>;

  JobListSummarizer();
  explicit JobListSummarizer(Consumer consumer);
  explicit JobListSummarizer(JobListJson& answer);
  ~JobListSummarizer();
  JobListSummarizer(JobListSummarizer&&) noexcept;
  JobListSummarizer& operator=(JobListSummarizer&&) noexcept;

  Status write(std::string_view piece);
  Result<std::vector<JobSummary>> finish();

 private:
  struct Impl;  // the parser and its event handler stay out of this header
  std::unique_ptr<Impl> impl_;
};

// Frees the buffers that long job lists left for the next ones.
void release_job_list_buffers();

// The final component of a Windows or POSIX path, as the render server's jobs name their output.
std::string final_path_component(std::string_view path);

}  // namespace vestrel
