// File: processing_run.hpp
// One processing run: log in to the NAS, export the schedule, submit its jobs, log out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "run/submission.hpp"

namespace vestrel {

// Runs every step in order; the first failure ends the run (without logging out, except when
// the render server's job list for SKIP_EXISTING_JOBS cannot be read: nothing has been submitted
// then, and the NAS session is closed before the failure is returned).
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing(const Config& config);

// The same run with options: a dry run writes the job documents instead of submitting them.
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing_with(const Config& config,
                                                                              SubmissionOptions options);

}  // namespace vestrel
