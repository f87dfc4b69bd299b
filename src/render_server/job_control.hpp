// File: job_control.hpp
// The operator's actions over the render server's job list: find one job, stop every active one,
// requeue every failed one, remove the completed ones. Each reads the list itself and then
// changes the jobs it picks one after another, over one client (one kept-alive connection), in
// list order. Each returns what it did, or the error that kept it from reading the list; the
// caller turns that into its answer. Which states count is nexrender/job_states.hpp's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/error.hpp"
#include "nexrender/attempts.hpp"
#include "render_server/client.hpp"

namespace vestrel {

// A job as the render server lists it.
struct ListedJob {
  std::string uid;
  std::string state;  // empty when the record has none
  // The attempt it is on, and its error's text (empty when none): what queueing it again
  // writes as its next attempt (nexrender/attempts.hpp). Every requeue is an attempt, the
  // operator's too.
  nexrender::Attempts attempts;
  std::string error;
};

// The listed job whose uid is `uid`, or nullopt when none is. The list is read as
// list_jobs_or_fail reads it: a refused list is an error, not an empty one, so that a job on a
// server that briefly refuses is not reported as gone.
boost::asio::awaitable<Result<std::optional<ListedJob>>> find_job(RenderServer server, std::string uid);

// What an action over several jobs did.
struct JobsChanged {
  std::size_t attempted = 0;  // the jobs it sent a request for
  std::size_t done = 0;       // of those, the ones the server took
  // The first job the server refused or left unanswered, and why. The others were still tried:
  // the jobs are independent.
  struct Failure {
    std::string uid;
    Error error;
  };
  std::optional<Failure> first_failure;
};

// Told, after each job an action over several jobs has sent for, how many it has done of how
// many it picked (a long one takes minutes: the render server rewrites its database per change).
using ActionProgress = std::function<void(std::size_t done, std::size_t total)>;

// Sends a delete for every active job of the list (list_jobs: a refused list is an empty one).
// Its answers are not looked at, so every job sent for counts as done. Logs "Stopped job: {uid}"
// for each and "Stopped {n} active jobs" at the end, at info under `log_target`.
boost::asio::awaitable<Result<JobsChanged>> stop_active_jobs(RenderServer server,
                                                             std::string log_target,
                                                             ActionProgress progress = {});

// Requeues every failed job of the list, each as its next attempt (requeue_job_with and
// ListedJob::requeue_document; the list read as by find_job). Logs
// "Requeued job: {uid}" (info) or "Failed to requeue job {uid}: {error}" (error) for each, and
// "Requeued {n} failed jobs" (info) at the end, under `log_target`.
boost::asio::awaitable<Result<JobsChanged>> requeue_failed_jobs(RenderServer server,
                                                                std::string log_target,
                                                                ActionProgress progress = {});

// Finished jobs a clean-up leaves on the server, by uid.
using KeptJobs = std::set<std::string, std::less<>>;

// Deletes every completed job ("finished" and "error"); but a finished job whose uid is in
// `keep_finished` stays (a failed one goes all the same). A refused list leaves everything as it
// is. Each delete is best effort (delete_job) and logged as "Cleaned up completed job: {uid}" at
// info under "vestrel::processor", whoever asks: the clean-up is a step of every run.
boost::asio::awaitable<Status> cleanup_completed_jobs(RenderServer server,
                                                      KeptJobs keep_finished = {},
                                                      ActionProgress progress = {});

}  // namespace vestrel
