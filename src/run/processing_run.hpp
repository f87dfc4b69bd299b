// File: processing_run.hpp
// One processing run: log in to the NAS, export the schedule, submit its jobs, log out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "run/submission.hpp"

namespace vestrel {

// Runs every step in order; the first failure ends the run (without logging out).
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing(const Config& config);

}  // namespace vestrel
