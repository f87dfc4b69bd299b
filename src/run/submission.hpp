// File: submission.hpp
// The generation run as a whole: from the workbook's tables to the jobs the render server took.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "jobs/workbook_tables.hpp"
#include "run/run_observer.hpp"

namespace vestrel {

struct SubmittedJob {
  std::string uid;  // empty in a dry run, which submits nothing
  std::string output_name;
};

struct SubmissionOptions {
  // Set: a dry run. Each job document that would be submitted is handed over here instead, as the
  // compact JSON text a submission posts, in submission order. Nothing is submitted and nothing
  // cleaned up: the render server hears nothing, or only the listing of SKIP_EXISTING_JOBS.
  std::function<void(std::string_view document)> dry_run;
  // A stop request (run/stopping.hpp) ends the run before the listing, before the clean-up or
  // before the next job: never while a request is in flight.
  std::stop_token stop;
  // Set: told of the run's plan and of each job it submits (run/run_observer.hpp). Not owned; it
  // outlives the run.
  RunObserver* observer = nullptr;
};

// Why a generation run ended without its result.
struct SubmissionFailure {
  Error error;
  // The run refused to go on before changing anything on the render server (its job list could
  // not be read for SKIP_EXISTING_JOBS), so the caller still closes the NAS session. Any other
  // failure leaves the session open, as a failure part-way through a run always has.
  bool close_session = false;
};

// Loads the reference sheets, reads the schedule and sorts the jobs. With SKIP_EXISTING_JOBS it
// lists the render server's jobs and leaves out those it already holds. Then it removes the
// server's completed jobs (but, with SKIP_EXISTING_JOBS, not the finished jobs it left out) and
// submits the rest in order. Returns the accepted jobs, or in a dry
// run the jobs that would be submitted. On a terminal the loop shows its progress below the log
// (run/submission_progress.hpp).
boost::asio::awaitable<std::expected<std::vector<SubmittedJob>, SubmissionFailure>> prepare_and_submit_jobs(
    const std::vector<SheetTable>& tables, const Config& config, SubmissionOptions options = {});

}  // namespace vestrel
