// File: submission.hpp
// The generation run as a whole: from the workbook's tables to the jobs the render server took.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <stop_token>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "jobs/workbook_tables.hpp"

namespace vestrel {

struct SubmittedJob {
  std::string uid;
  std::string output_name;
};

// Loads the reference sheets, reads the schedule, sorts the jobs, removes the render server's
// completed jobs and submits the new ones in order. Returns the accepted jobs. A stop request
// (run/stopping.hpp) ends it before the clean-up or before the next job. On a terminal the loop
// shows its progress below the log (run/submission_progress.hpp).
boost::asio::awaitable<Result<std::vector<SubmittedJob>>> prepare_and_submit_jobs(
    const std::vector<SheetTable>& tables, const Config& config, std::stop_token stop = {});

}  // namespace vestrel
