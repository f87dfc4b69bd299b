// File: job_api.hpp
// The dashboard's job-control API: the render server's job list, the start of a generation run
// in the background (with the guard that keeps runs from starting twice in a row), the status,
// stopping every active job or one of them, requeueing failed jobs and removing completed ones.
// The per-job handlers read the job's uid from the path; no handler reads the query or the body.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "nexrender/job_summary.hpp"
#include "run/submission.hpp"
#include "web/generation_marker.hpp"
#include "web/message.hpp"
#include "web/run_end.hpp"
#include "web/web_state.hpp"

namespace vestrel::web {

inline constexpr std::string_view kGenerationStarted = "Job generation started";
inline constexpr std::string_view kGenerationRefused = "Generation already in progress or too recent";
inline constexpr std::string_view kShuttingDown = "Server is shutting down";
inline constexpr std::string_view kInvalidJobId = "Invalid job id";

// GET /api/jobs: 200 with the summaries in the render server's order, or 500 with the error.
boost::asio::awaitable<Response> handle_list_jobs(const Request& request, const WebState& state);
// POST /api/generate: 202 and a background run, 429 while the guard refuses, 503 once the server
// is shutting down.
boost::asio::awaitable<Response> handle_generate(const Request& request, const WebState& state);
// GET /api/status: the marker and the render server's address.
boost::asio::awaitable<Response> handle_status(const Request& request, const WebState& state);
// POST /api/jobs/stop-all: deletes every active job (nexrender/job_states.hpp), one after another.
boost::asio::awaitable<Response> handle_stop_all(const Request& request, const WebState& state);
// POST /api/cleanup: removes the finished and failed jobs.
boost::asio::awaitable<Response> handle_cleanup(const Request& request, const WebState& state);

// The per-job actions find the job in the render server's list first. A list that cannot be read,
// or that the server refuses, gives 500 with the error text; a uid that is not listed 404
// "Job not found: {uid}"; a request the render server refuses or leaves unanswered 502 with the
// error text (its status line and body). A path's uid that job_uid_from_path refuses gives 400
// "Invalid job id" before anything is asked.
//
// POST /api/jobs/{uid}/stop: deletes an active job, 200 "Stopped job {uid}"; any other gets 409
// "Job is not active: {uid}".
boost::asio::awaitable<Response> handle_stop_job(const Request& request, const WebState& state);
// POST /api/jobs/{uid}/retry: queues a failed job again (render_server/client.hpp's
// requeue_job), 200 "Requeued job {uid}"; any other gets 409 "Job has not failed: {uid}".
boost::asio::awaitable<Response> handle_retry_job(const Request& request, const WebState& state);
// POST /api/jobs/retry-failed: requeues every failed job in list order, one after another: 200
// "Requeued {n} jobs". When the server refuses or leaves one unanswered, the others are still
// requeued, and the answer is 502 "Requeued {n} of {m} jobs; {uid}: {error}" naming the first.
boost::asio::awaitable<Response> handle_retry_failed(const Request& request, const WebState& state);

// A job's uid as the dashboard sends it in a path segment: percent-decoded, it must be 1 to 128
// letters, digits, "-" and "_" (what the render server's own uids are made of); nullopt else.
std::optional<std::string> job_uid_from_path(std::string_view segment);

// {"last_generation":null or RFC 3339 local time,"nexrender_api":"..."}
std::string status_json(const std::optional<LocalTime>& last_generation, std::string_view nexrender_api);
// The same, and in web mode, where the farm's watch runs, "render_server" ({"status":"ok"}, or
// "unreachable" with its "error" and "since"), "farm" ({"retries","stall_after_minutes","live"})
// "action" (the long action under way, or null) and "last_run" (how this server's last Generate
// run ended, run_end.hpp's generation_end_json, or null before one has).
std::string status_json(const WebState& state);

using ProcessingRun = std::function<boost::asio::awaitable<Result<std::vector<SubmittedJob>>>(const Config&)>;

// The background task of an accepted generation request: one processing run, its outcome
// logged (a run that stopped for the shutdown has logged where itself) and handed to `ended`
// (start_generation's reports it with generation_ended), then the marker cleared, whatever
// happened (an exception included).
boost::asio::awaitable<void> run_generation_task(Config config,
                                                 std::shared_ptr<GenerationMarker> marker,
                                                 ProcessingRun run,
                                                 std::function<void(const GenerationEnd&)> ended = {});

// The guard and the start together: when the marker allows a start at `now` (with
// SKIP_EXISTING_JOBS on, only when no run of this server is going) and the server is not
// shutting down, sets the marker, spawns run_generation_task detached on `executor`, counted in
// the state's work in flight until it ends, and returns true. `number`, when given, holds the
// run's number in the journal once the run has ended (the run sets it), for the pages' report.
bool start_generation(const boost::asio::any_io_executor& executor,
                      const WebState& state,
                      const LocalTime& now,
                      ProcessingRun run,
                      std::shared_ptr<const std::optional<journal::RunId>> number = nullptr);

}  // namespace vestrel::web
