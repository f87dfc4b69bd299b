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

// Runs every step in order; the first failure ends the run (without logging out). A stop request
// ends it at its next safe point (run/stopping.hpp) with the stop's error, and then, as after a
// failure met while stopping, the NAS session is logged out.
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> run_processing(const Config& config,
                                                                         std::stop_token stop = {});

}  // namespace vestrel
