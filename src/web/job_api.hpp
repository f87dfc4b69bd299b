// File: job_api.hpp
// The dashboard's job-control API: the render server's job list, the start of a generation run
// in the background (with the guard that keeps runs from starting twice in a row), the status,
// stopping every active job and removing completed ones. No handler reads the request's query,
// path parameters or body.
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
#include "web/web_state.hpp"

namespace vestrel::web {

inline constexpr std::string_view kGenerationStarted = "Job generation started";
inline constexpr std::string_view kGenerationRefused = "Generation already in progress or too recent";
inline constexpr std::string_view kShuttingDown = "Server is shutting down";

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

// The answer of GET /api/jobs: a JSON array of the summaries' objects (to_json(JobSummary)),
// written straight to text with the same bytes json::serialize would give them.
std::string job_list_json(const std::vector<JobSummary>& summaries);

// {"last_generation":null or RFC 3339 local time,"nexrender_api":"..."}
std::string status_json(const std::optional<LocalTime>& last_generation, std::string_view nexrender_api);

using ProcessingRun = std::function<boost::asio::awaitable<Result<std::vector<SubmittedJob>>>(const Config&)>;

// The background task of an accepted generation request: one processing run, its outcome
// logged (a run that stopped for the shutdown has logged where itself), then the marker cleared,
// whatever happened (an exception included).
boost::asio::awaitable<void> run_generation_task(Config config,
                                                 std::shared_ptr<GenerationMarker> marker,
                                                 ProcessingRun run);

// The guard and the start together: when the marker allows a start at `now` and the server is not
// shutting down, sets the marker, spawns run_generation_task detached on `executor`, counted in
// the state's work in flight until it ends, and returns true.
bool start_generation(const boost::asio::any_io_executor& executor,
                      const WebState& state,
                      const LocalTime& now,
                      ProcessingRun run);

}  // namespace vestrel::web
