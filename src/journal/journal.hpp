// File: journal.hpp
// The run journal: every processing run that Vestrel makes, how it was started, how it ended and
// the jobs it submitted, kept in one SQLite file across runs and processes. The one-time run of a
// timer and web mode may write the same file at once: the file is in WAL mode, and a writer that
// finds another one at work waits for it (up to 5 s) rather than failing.
//
// Nothing secret is stored: no password, session id or URL with credentials is ever handed in.
// Times are UTC, in milliseconds.
//
// Threads: every member function may be called from any thread; one mutex guards the connection
// and the jobs not yet written, and is held for the call's work on the file (a read of 20 runs
// holds it about as long as the query takes, well under a millisecond).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestrel::journal {

using Time = std::chrono::sys_time<std::chrono::milliseconds>;
using RunId = std::int64_t;  // the run's number: increasing, never used twice in one file

enum class StartedHow : std::uint8_t {
  once,       // a one-time run (the command line, or the timer's service)
  dashboard,  // web mode's Generate
  dry_run,    // writes the job documents instead of submitting them
};

enum class Outcome : std::uint8_t { completed, failed, stopped };

// The names the file stores: "once", "dashboard", "dry_run"; "completed", "failed", "stopped".
std::string_view to_text(StartedHow how);
std::string_view to_text(Outcome outcome);

// One job the run submitted (or, in a dry run, would have: its uid is then empty).
struct JobEntry {
  std::string uid;          // the render server's uid of the job
  std::string output_name;  // the render's file name, without extension
  std::string variant;      // "base", "today" or "tomorrow"
  std::string air_date;     // the DATA text of the schedule row
  std::string air_time;     // the TIME text, "HH:MM"
  std::string sport;
  std::string league;
  std::string home_team;
  std::string away_team;  // empty for a single-team job
  std::string channel;
  std::int64_t sheet_row = 0;  // the row in the schedule sheet, as the sheet numbers it

  bool operator==(const JobEntry&) const = default;
};

struct RunCounts {
  std::int64_t rows_read = 0;
  std::int64_t jobs_planned = 0;
  std::int64_t jobs_submitted = 0;
  std::int64_t jobs_skipped_existing = 0;  // left out as the render server held them already
  std::int64_t teams_without_logo = 0;

  bool operator==(const RunCounts&) const = default;
};

// How a run ended.
struct RunEnd {
  Time ended;
  Outcome outcome = Outcome::completed;
  int exit_status = 0;
  std::string error_report;  // the report as the operator saw it; empty when the run completed
  std::string error_hint;    // what the operator may do about it, or empty
  RunCounts counts;
  std::vector<std::string> teams_without_logo;  // their names, as the run reported them
};

// A run as listed: everything but its jobs and the names of its teams without a logo.
struct RunSummary {
  RunId id = 0;
  StartedHow started_how = StartedHow::once;
  std::string host;
  std::int64_t pid = 0;
  Time started;
  // Empty while the run is going, and for good when its process ended without finishing it (a
  // crash, a kill): host and pid tell which process that was.
  std::optional<RunEnd> end;
  std::int64_t jobs_recorded = 0;  // the jobs of the run the file holds (see record_job)

  bool running() const { return !end.has_value(); }
};

struct RunDetail {
  RunSummary summary;          // summary.end, when present, carries the team names
  std::vector<JobEntry> jobs;  // in the order they were recorded
};

// Where a job of the render server came from: its run and what it showed.
struct JobOrigin {
  std::string uid;
  RunId run = 0;
  std::string air_date;
  std::string air_time;
  std::string variant;
};

class Journal {
 public:
  // Opens the journal file at `path`, creating it when missing and bringing its tables up to
  // this version's in one transaction. Fails, saying what and on which file, on an empty path, a
  // folder, a file this process may not write, a file that is no SQLite database, one written by a
  // newer Vestrel, and a file that another process holds locked for longer than the wait.
  static Result<Journal> open(const std::string& path);

  // A moved-from journal may only be destroyed or assigned to. Assigning to a journal writes its
  // buffered jobs first.
  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Writes the jobs still buffered (see record_job); a failure there is logged as a warning.
  ~Journal();

  const std::string& path() const;

  // Records the start of a run and returns its number. `host` and `pid` name the process.
  Result<RunId> begin_run(StartedHow how, std::string_view host, std::int64_t pid, Time started);

  // Records one job of a run begun by this journal and not yet finished. Jobs are buffered and
  // written together, in one transaction, by finish_run, flush() and the destructor, and as soon as
  // 64 are waiting or the oldest has waited a second: a run's jobs cost one commit rather than one
  // each, and a process that ends abruptly (a crash, SIGKILL) loses at most those last ones. A
  // failure to write them is returned here or by the call that wrote; the jobs stay buffered and
  // the next write tries again.
  Status record_job(RunId run, JobEntry job);

  // Writes the buffered jobs of every run.
  Status flush();

  // Writes the run's buffered jobs and its end, in one transaction. The run must have been begun
  // by this journal; once finished it takes no more jobs.
  Status finish_run(RunId run, const RunEnd& end);

  // Removes the runs, and their jobs, that ended before `cutoff`, and those that never ended and
  // started before it. Returns how many runs went.
  Result<std::int64_t> remove_runs_before(Time cutoff);

  // The `limit` newest runs, newest first.
  Result<std::vector<RunSummary>> recent_runs(std::size_t limit);

  // One run with its jobs; empty when the file has no such run.
  Result<std::optional<RunDetail>> run(RunId id);

  // The runs that submitted the jobs of these uids, with their air date, time and variant: one
  // entry for each uid the journal knows (the newest run's, should two runs name one uid), in no
  // given order. Empty uids, and uids the journal does not know, have none. One query, whatever
  // the number of uids.
  Result<std::vector<JobOrigin>> jobs_by_uids(std::span<const std::string> uids);

 private:
  struct State;
  explicit Journal(std::unique_ptr<State> state);
  void flush_or_warn();
  std::unique_ptr<State> state_;
};

}  // namespace vestrel::journal
