// File: run_record.hpp
// Every processing run in the run journal (src/journal, VESTREL_JOURNAL): how it was started, by
// which process, when, how it ended (with the report and hint the operator saw), its counts and
// each job it submitted.
//
// The journal never fails a run. A journal that cannot be opened, or a write that fails, gets one
// warning under "vestrel::journal" that says why and that the run is not recorded (or that its
// record is incomplete), and the run goes on as it would without a journal: same log lines
// otherwise, same outcome, same exit status. Nothing secret reaches the journal: the reports are
// those the operator sees, in which the NAS's password and session are masked.
//
// One-time mode opens the journal for its run and records it with a RunRecord. Web mode opens it
// once at its start and shares the handle (web::WebState::journal); every Generate run goes
// through run_recorded, which records it as started from the dashboard and tells the caller, once
// the record is finished, how the run ended and under which number it was recorded.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "journal/journal.hpp"
#include "run/failure_hint.hpp"
#include "run/run_observer.hpp"
#include "run/submission.hpp"

namespace vestrel {

// The journal a process records its runs in, opened once and shared by its runs.
struct RunJournal {
  journal::Journal journal;
  std::chrono::days keep{90};  // VESTREL_JOURNAL_DAYS: older runs are removed at a run's start
  std::chrono::steady_clock::duration open_time{};  // how long opening the file took
};

// Opens the journal that `config` names (Config::journal). nullptr when it is off, silently, and
// when the file cannot be opened, after one warning: the journal's reason, then "; " and
// `unrecorded` ("this run is not recorded").
std::shared_ptr<RunJournal> open_run_journal(const Config& config, std::string_view unrecorded);

// How a recorded run ended, as the one who started it learns it.
struct RunEnding {
  std::optional<journal::RunId> id;  // the run's number in the journal; empty when it is not in one
  journal::Outcome outcome = journal::Outcome::completed;
  std::size_t submitted = 0;  // the jobs the render server accepted (none in a dry run)
  // For a failed run: FailureReport's report and hint, as recorded; both empty otherwise (a stop
  // is reported by its log lines alone).
  std::string error_report;
  std::string error_hint;
};

// The outcome of a run that ended with `status`: completed, stopped (the run honoured a stop
// request, run/stopping.hpp) or failed.
journal::Outcome outcome_of(const Status& status);

// The record of one run. Hand it to the run as SubmissionOptions::observer, then finish it.
// Not thread-safe: a record belongs to its run's coroutine.
class RunRecord final : public RunObserver {
 public:
  // Begins the record of a run started `how` by this process: first removes the runs that ended
  // more than RunJournal::keep ago, then records the start. With a null journal nothing is
  // recorded; a failure warns once and leaves the run unrecorded.
  RunRecord(std::shared_ptr<RunJournal> journal, journal::StartedHow how);
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;
  ~RunRecord() override = default;

  void planned(const PlanFacts& facts, std::size_t planned) override;
  void skipped_existing(std::size_t count) override;
  void submitted(journal::JobEntry job) override;

  // Records the run's end: it ended with `status`, and its process with `exit_status` (for a run
  // of web mode, which ends no process: 1 when it failed, else 0). The failure's report is made
  // with `context`, as the operator sees it. Call it once.
  RunEnding finish(const Status& status, int exit_status, const HintContext& context);

  // Lets go of the journal: the last holder closes the file (and folds its log into it).
  void close();

  // The time spent on this run's journal work so far: opening the file (when the record is its
  // only holder), removing old runs, every record, and the close.
  std::chrono::steady_clock::duration journal_time() const { return spent_; }

 private:
  // Warns once of `error`, saying what it means for the run's record.
  void warn(const Error& error, std::string_view consequence);

  std::shared_ptr<RunJournal> journal_;
  std::optional<journal::RunId> id_;
  bool warned_ = false;
  bool retried_ = false;  // a write of its jobs failed, and they stayed buffered
  bool dry_run_ = false;
  journal::RunCounts counts_;
  std::vector<std::string> teams_without_logo_;
  std::chrono::steady_clock::duration spent_{};
};

// One processing run (run_processing_with, with `options`) recorded in `journal` (null: not
// recorded) as started `how`. `ended`, when set, is called once the record is finished, with how
// the run ended; it is called for an unrecorded run too, with an empty id, and for a run that
// throws (recorded as failed with the exception's text) before the exception goes on. Web mode starts its
// Generate runs through this, with StartedHow::dashboard.
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_recorded(
    const Config& config,
    SubmissionOptions options,
    std::shared_ptr<RunJournal> journal,
    journal::StartedHow how,
    std::function<void(const RunEnding&)> ended = {});

}  // namespace vestrel
