// File: processing_run.hpp
// One processing run: log in to the NAS, export the schedule, submit its jobs, log out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <stop_token>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "run/submission.hpp"

namespace vestrel {

// Runs every step in order; the first failure ends the run, and a run that had logged in logs out
// of the NAS then too. That logout is logged at debug level only (a failed one as a warning),
// except when the render server's job list for SKIP_EXISTING_JOBS cannot be read (nothing has
// been submitted then) and when the run was asked to stop: it ends at its next safe point
// (run/stopping.hpp) with the stop's error, and the logout is logged as after a success. With
// SKIP_EXISTING_JOBS on, a run that submits holds the run lock (run/run_lock.hpp) from before its
// login to its end; a stop while it waits for the lock ends it before it logs in.
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing(const Config& config,
                                                                         std::stop_token stop = {});

// The same run with options: a dry run writes the job documents instead of submitting them.
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing_with(const Config& config,
                                                                              SubmissionOptions options);

}  // namespace vestrel
