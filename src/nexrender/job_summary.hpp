// File: job_summary.hpp
// What the dashboard shows of a render server job: its uid, output file name, state and times,
// and what a worker reported (its progress, its error, its own name), and the rules that make it
// of a job record. Two readers gather records: summarize_job from a parsed record, and the job
// list's reader (job_list_summarizer.hpp) from the list's text; both gather a JobRecord and leave
// the rest to summarize(). Pure functions; no HTTP.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

// The run that submitted a job, as the run journal has it, and what the job shows.
struct SubmittingRun {
  std::int64_t run = 0;  // the run's number
  std::string air_date;  // the schedule row's date text
  std::string air_time;  // "HH:MM"
  std::string variant;   // "base", "today" or "tomorrow"

  friend bool operator==(const SubmittingRun&, const SubmittingRun&) = default;
};

struct JobSummary {
  std::string uid;
  std::string outfile_name;
  std::string state;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  // The record's "renderProgress" as a whole percent, 0 to 100 (a fraction dropped): only for an
  // active job (nexrender/job_states.hpp) whose record holds a number there.
  std::optional<int> progress;
  // The worker's error as one text, only for a job in "error": see job_error_text; cut as
  // shown_error cuts it.
  std::optional<std::string> error;
  // The record's "executor", when it is a text that is not empty: the worker that took the job
  // (the server writes the worker's address there when it hands the job over).
  std::optional<std::string> worker;
  // The record's "startedAt" and "finishedAt", when it holds them as texts: when a worker began
  // and ended the render (render servers that record them; others never do).
  std::optional<std::string> started_at{};
  std::optional<std::string> finished_at{};
  // The attempt the job is on, and each earlier attempt's error, from the record's attempts
  // member (nexrender/attempts.hpp): 1 and none for a job never queued again.
  int attempts = 1;
  std::vector<std::string> attempt_errors{};  // each cut as shown_error cuts it
  // Set by web mode from the run journal, when it knows the uid; never from the record.
  std::optional<SubmittingRun> origin{};

  friend bool operator==(const JobSummary&, const JobSummary&) = default;
};

// A text of a job record that may be missing. Emptied, it keeps its buffer, so that a reader of
// a long list reuses the same few buffers for all its records.
class RecordText {
 public:
  explicit operator bool() const { return set_; }
  const std::string& operator*() const { return text_; }
  void assign(std::string_view text) { assign(text, text.size()); }
  // The start of a longer text, `whole` bytes in all.
  void assign(std::string_view start, std::size_t whole) {
    text_.assign(start);
    whole_ = whole;
    set_ = true;
  }
  std::size_t whole_size() const { return whole_; }
  void reset() { set_ = false; }
  bool operator==(std::string_view text) const { return set_ && text_ == text; }

 private:
  std::string text_;
  std::size_t whole_ = 0;
  bool set_ = false;
};

// The longest error text a summary shows: a worker may store a whole log as its error.
inline constexpr std::size_t kShownErrorSize = std::size_t{64} * 1024;

// An error text as a summary shows it: as it is up to kShownErrorSize bytes, else its first
// kShownErrorSize bytes or fewer (a whole UTF-8 character at the end) and a note of its whole
// size, "… (95.0 MiB in all)" ("… (70.3 KiB in all)" below a MiB). `text` may be only the start
// of the text, of `whole` bytes in all.
std::string shown_error(std::string_view text, std::size_t whole);

// What a job record gives its summary, as a reader gathers it: each member from the record's
// member of that name when that is a text ("createdAt", "updatedAt", "startedAt", "finishedAt",
// "executor") or a number
// ("renderProgress"), the output paths from the steps of "actions"."postrender", and the error's
// text as job_error_text reads "error".
struct JobRecord {
  RecordText uid, state, created_at, updated_at, started_at, finished_at, executor;
  std::optional<double> render_progress;
  std::string error;           // empty when the record gives none; it may hold only the error's start
  std::size_t error_size = 0;  // then the whole error's size
  // The attempts member's "attempts" when it is a whole number from 1, and its "errors" texts.
  std::optional<double> attempts;
  std::vector<std::string> attempt_errors{};

  // A postrender step, in order, that has an output path.
  void add_step_output(std::string_view module, std::string_view output);
  // The output path that names the job's file: the first copy step's
  // ("@nexrender/action-copy"), else the first step's; nullptr when no step has one (the
  // render server keeps no output path of its own for our jobs).
  const std::string* output_path() const;
  // No step seen (the record's "actions" or their "postrender" start again).
  void reset_outputs();
  // Nothing gathered: the next record starts.
  void reset();

 private:
  RecordText copy_output_, any_output_;
};

// The summary of `record` into `summary`, reusing the buffers it has; false, and `summary` left
// as it is, when the record has no uid or state. The output file name is the final path
// component of its output path (output_name.hpp), or "job_<uid>" without one; the progress only
// for an active state, the error only for a failed one.
bool summarize(const JobRecord& record, JobSummary& summary);

// The summary of one job record, or nullopt when it has no string uid or state.
std::optional<JobSummary> summarize_job(const boost::json::value& job);

// A failed job's "error" member as one text, empty when it gives none. Workers store it in three
// shapes: a text as it is; an array of texts (one per failed attempt), the texts that are not
// empty joined by a blank line (append_error_text); or an error object as Node.js serialises it,
// which loses its message: see error_object_text. A value of any other type gives nothing.
std::string job_error_text(const boost::json::value& error);

// The next text of an error array onto `error`, what the texts before it gave.
void append_error_text(std::string& error, std::string_view text);

// The members of an error object that are texts; empty for one that is missing or is not a text.
struct ErrorObjectTexts {
  std::string_view message, code, syscall, path, hostname;
};
// Its "message" when that is not empty, else its "code", "syscall" and "path" (or "hostname"
// when there is no path), those that are not empty, joined by spaces:
// {"errno":-2,"code":"ENOENT","syscall":"open","path":"//nas/x.png"} gives "ENOENT open //nas/x.png".
std::string error_object_text(const ErrorObjectTexts& texts);

// A "renderProgress" number as the whole percent the summary shows: below 0 is 0, above 100 is
// 100, and a fraction is dropped (99.9 is 99, so that 100 means done).
int progress_percent(double render_progress);

}  // namespace vestrel
