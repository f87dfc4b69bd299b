#include "web/job_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <exception>
#include <expected>
#include <utility>

#include "core/logging.hpp"
#include "core/secrets.hpp"
#include "nexrender/attempts.hpp"
#include "nexrender/job_list_json.hpp"
#include "nexrender/job_states.hpp"
#include "render_server/client.hpp"
#include "render_server/job_control.hpp"
#include "run/failure_hint.hpp"
#include "run/processing_run.hpp"
#include "run/run_record.hpp"
#include "run/stopping.hpp"

// g++ 12 inlines Asio's coroutine frame allocator and its matching sized delete, then mistakes
// the pair for a mismatch (see connection.cpp). The frame's new and delete are Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel::web {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "vestrel::web";
// How old the watch's list may be for an answer: older, the answer waits for the next one.
constexpr std::chrono::milliseconds kFreshList{1000};

// The job of a per-job route, or the answer that ends the action: 400 for a path that names no
// valid uid, 500 for a list that cannot be read (or that the server refuses: see find_job), 404
// for a uid that is not listed.
asio::awaitable<std::expected<ListedJob, Response>> find_named_job(const Request& request,
                                                                   RenderServer server) {
  auto uid =
      job_uid_from_path(request.path_params.empty() ? std::string_view() : request.path_params.front());
  if (!uid) co_return std::unexpected(Response::text(400, std::string(kInvalidJobId)));
  auto found = co_await find_job(std::move(server), *uid);
  if (!found) co_return std::unexpected(Response::text(500, found.error().message()));
  if (!*found) co_return std::unexpected(Response::text(404, fmt::format("Job not found: {}", *uid)));
  co_return std::move(**found);
}

json::object status_object(const std::optional<LocalTime>& last_generation, std::string_view nexrender_api) {
  json::object body;
  if (last_generation) {
    body["last_generation"] = format_rfc3339(*last_generation);
  } else {
    body["last_generation"] = nullptr;
  }
  body["nexrender_api"] = secrets::mask(nexrender_api);  // user info as "********@"
  return body;
}

// How long a job that a worker holds has gone without an update, when the farm's watch has seen
// it silent for half its stall limit or more (the page marks it so): the operator may queue it
// again as a lost one.
std::optional<std::chrono::minutes> silent_past_half(const farm::FarmWatch& watch, const ListedJob& job) {
  if (!nexrender::is_active_state(job.state) || job.state == nexrender::kQueuedState) return std::nullopt;
  const auto& limit = watch.policy_settings().stall_after;
  const auto silent = watch.silent_for(job.uid);
  if (!limit || !silent || *silent * 2 < *limit) return std::nullopt;
  return silent;
}

// The render server's health as /api/status and the live streams give it.
json::object health_json(const farm::Health& health) {
  json::object object;
  if (health.reachable) {
    object["status"] = "ok";
    return object;
  }
  object["status"] = "unreachable";
  object["error"] = secrets::mask(health.error);
  object["since"] = format_rfc3339(local_time(health.since));
  return object;
}

json::object farm_json(const farm::FarmWatch& watch, const Config& config) {
  json::object object;
  const auto& policy = watch.policy_settings();
  object["retries"] = policy.retries;
  if (policy.stall_after) {
    object["stall_after_minutes"] = policy.stall_after->count();
  } else {
    object["stall_after_minutes"] = nullptr;
  }
  object["live"] = config.web_live;
  return object;
}

// Tells the pages what the long action is at (null once it has ended).
void tell_action(const WebState& state) {
  if (state.farm) state.farm->broadcast(farm::event_frame("action", action_json(state.actions->current())));
}

// The progress callback of a long action: its ticket, and the pages when it is worth it.
ActionProgress progress_of(LongActions::Ticket& ticket, const WebState& state) {
  return [&ticket, &state](std::size_t done, std::size_t total) {
    if (ticket.advance(done, total)) tell_action(state);
  };
}

// Ends a long action: its ticket released, the pages told.
void end_action(const WebState& state, std::optional<LongActions::Ticket>& ticket) {
  ticket.reset();
  tell_action(state);
}

}  // namespace

std::string status_json(const WebState& state) {
  json::object body = status_object(state.last_generation->value(), state.config.nexrender_api_url);
  if (!state.farm) return json::serialize(body);
  body["render_server"] = health_json(state.farm->health());
  body["farm"] = farm_json(*state.farm, state.config);
  body["action"] = action_value(state.actions->current());
  if (const auto last = state.last_end->json()) {
    body["last_run"] = json::parse(*last);
  } else {
    body["last_run"] = nullptr;
  }
  return json::serialize(body);
}

std::optional<std::string> job_uid_from_path(std::string_view segment) {
  const auto encoded = boost::urls::make_pct_string_view(segment);
  if (encoded.has_error()) return std::nullopt;
  std::string uid = encoded->decode();
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (uid.empty() || uid.size() > 128 || !std::all_of(uid.begin(), uid.end(), allowed)) return std::nullopt;
  return uid;
}

asio::awaitable<Response> handle_list_jobs(const Request& request, const WebState& state) {
  // "Cache-Control: no-cache" or "max-age=0" (what the page's fetch sends) asks for the render
  // server as it is now: the watch's listing under way, or one that starts now. Any other request
  // takes the watch's list, at most a second old. Either way, any number of requests at once
  // share one request to the render server and one answer: a stalled server holds one socket,
  // and a long list is in memory once, not once a request.
  const std::string_view cache = request.header("Cache-Control");
  const bool uncached =
      cache.find("no-cache") != std::string_view::npos || cache.find("max-age=0") != std::string_view::npos;
  if (state.farm) {
    const auto listing = co_await state.farm->listing(uncached ? std::chrono::milliseconds(0) : kFreshList);
    if (listing->outcome == farm::Listing::Outcome::Failed) {
      co_return Response::text(500, listing->error ? listing->error->message() : std::string());
    }
    co_return Response::shared_json(200, listing, listing->answer);
  }
  // Without the watch (tests of the routes alone), each request lists for itself. The answer is
  // written while the list arrives, so that it is ready when the last record is; with the
  // journal, once the jobs have their runs.
  if (state.journal) {
    std::vector<JobSummary> jobs;
    const auto listed = co_await list_job_summaries_to(
        RenderServer::from(state.config), [&jobs](const JobSummary& job) { jobs.push_back(job); },
        state.job_list_readers);
    if (!listed) co_return Response::text(500, listed.error().message());
    if (!*listed) co_await farm::JobOrigins(state.journal_file(), state.job_list_readers).add_to(jobs);
    co_return Response::json(200, job_list_json(jobs));
  }
  JobListJson answer;
  const auto listed =
      co_await list_job_summaries(RenderServer::from(state.config), answer, state.job_list_readers);
  if (!listed) co_return Response::text(500, listed.error().message());
  co_return Response::json(200, answer.take());
}

asio::awaitable<Response> handle_generate(const Request&, const WebState& state) {
  const auto executor = co_await asio::this_coro::executor;
  if (state.in_flight->shutting_down()) co_return Response::text(503, std::string(kShuttingDown));
  // A run now would fail at its first request to the render server, after the NAS's export.
  if (state.farm) {
    if (const auto health = state.farm->health(); !health.reachable) {
      co_return Response::text(503, fmt::format("Render server unreachable: {}", health.error));
    }
  }
  // The run watches the server's shutdown: it stops at its next safe point and logs out.
  // The run's number in the journal, which the run sets as it ends, for the pages to show.
  auto number = std::make_shared<std::optional<journal::RunId>>();
  ProcessingRun run = [stop = state.in_flight->stop_token(), journal = state.journal,
                       number](const Config& config) {
    SubmissionOptions options;
    options.stop = stop;
    // Named before the call: g++ 12 frees a temporary std::function argument of a coroutine too
    // early.
    std::function<void(const RunEnding&)> ended = [number](const RunEnding& ending) { *number = ending.id; };
    return run_recorded(config, std::move(options), journal, journal::StartedHow::dashboard,
                        std::move(ended));
  };
  if (!start_generation(executor, state, local_now(), std::move(run), number)) {
    co_return Response::text(429, std::string(kGenerationRefused));
  }
  co_return Response::text(202, std::string(kGenerationStarted));
}

std::string status_json(const std::optional<LocalTime>& last_generation, std::string_view nexrender_api) {
  return json::serialize(status_object(last_generation, nexrender_api));
}

asio::awaitable<Response> handle_status(const Request&, const WebState& state) {
  co_return Response::json(200, status_json(state));
}

asio::awaitable<Response> handle_stop_all(const Request&, const WebState& state) {
  // The count is of delete requests sent: the render server's answer to each is not looked at.
  auto ticket = state.actions->try_begin("stop-all");
  if (!ticket) co_return Response::text(409, std::string(kActionInProgress));
  auto stopped = co_await stop_active_jobs(RenderServer::from(state.config), std::string(kTarget),
                                           progress_of(*ticket, state));
  end_action(state, ticket);
  if (!stopped) co_return Response::text(500, stopped.error().message());
  if (state.farm) state.farm->invalidate();
  co_return Response::text(200, fmt::format("Stopped {} jobs", stopped->done));
}

asio::awaitable<Response> handle_cleanup(const Request&, const WebState& state) {
  auto ticket = state.actions->try_begin("cleanup");
  if (!ticket) co_return Response::text(409, std::string(kActionInProgress));
  auto outcome =
      co_await cleanup_completed_jobs(RenderServer::from(state.config), {}, progress_of(*ticket, state));
  end_action(state, ticket);
  if (state.farm) state.farm->invalidate();
  if (!outcome) co_return Response::text(500, outcome.error().message());
  co_return Response::text(200, "Cleanup completed");
}

asio::awaitable<Response> handle_stop_job(const Request& request, const WebState& state) {
  const RenderServer server = RenderServer::from(state.config);
  auto job = co_await find_named_job(request, server);
  if (!job) co_return std::move(job.error());
  if (!nexrender::is_active_state(job->state)) {
    co_return Response::text(409, fmt::format("Job is not active: {}", job->uid));
  }
  auto client = make_render_client(co_await asio::this_coro::executor, server);
  auto stopped = co_await stop_job(client, server, job->uid);
  if (!stopped) co_return Response::text(502, stopped.error().message());
  log::info(kTarget, "Stopped job: {}", job->uid);
  if (state.farm) state.farm->invalidate();
  co_return Response::text(200, fmt::format("Stopped job {}", job->uid));
}

asio::awaitable<Response> handle_retry_job(const Request& request, const WebState& state) {
  const RenderServer server = RenderServer::from(state.config);
  auto job = co_await find_named_job(request, server);
  if (!job) co_return std::move(job.error());
  const bool failed = nexrender::is_failed_state(job->state);
  const auto silent = state.farm ? silent_past_half(*state.farm, *job) : std::nullopt;
  if (!failed && !silent) co_return Response::text(409, fmt::format("Job has not failed: {}", job->uid));
  // A retry is an attempt like the farm's own, never refused for their count.
  const std::string ended = failed ? job->error : fmt::format("no update for {} min", silent->count());
  auto client = make_render_client(co_await asio::this_coro::executor, server);
  auto requeued = co_await requeue_job_with(
      client, server, job->uid, nexrender::requeue_document(nexrender::next_attempt(job->attempts, ended)));
  if (!requeued) co_return Response::text(502, requeued.error().message());
  log::info(kTarget, "Requeued job: {}", job->uid);
  if (state.farm) state.farm->invalidate();
  co_return Response::text(200, fmt::format("Requeued job {}", job->uid));
}

asio::awaitable<Response> handle_retry_failed(const Request&, const WebState& state) {
  auto ticket = state.actions->try_begin("retry-failed");
  if (!ticket) co_return Response::text(409, std::string(kActionInProgress));
  auto requeued = co_await requeue_failed_jobs(RenderServer::from(state.config), std::string(kTarget),
                                               progress_of(*ticket, state));
  end_action(state, ticket);
  if (!requeued) co_return Response::text(500, requeued.error().message());
  if (state.farm) state.farm->invalidate();
  if (const auto& failure = requeued->first_failure) {
    co_return Response::text(502, fmt::format("Requeued {} of {} jobs; {}: {}", requeued->done,
                                              requeued->attempted, failure->uid, failure->error.message()));
  }
  co_return Response::text(200, fmt::format("Requeued {} jobs", requeued->done));
}

asio::awaitable<void> run_generation_task(Config config,
                                          std::shared_ptr<GenerationMarker> marker,
                                          ProcessingRun run,
                                          std::function<void(const GenerationEnd&)> ended) {
  Result<std::vector<SubmittedJob>> outcome = fail("generation did not run");
  try {
    outcome = co_await run(config);
  } catch (const std::exception& e) {
    // Nothing waits for this task, so nobody else could report it; and the marker must not stay
    // set for ever.
    outcome = fail(e.what());
  }
  if (ended) {
    // The pages hear of the end before the marker lets another run start.
    try {
      ended(generation_end(outcome, config));
    } catch (const std::exception& e) {
      log::error(kTarget, "Failed to report the end of the generation: {}", e.what());
    }
  }
  marker->clear();
  // Logged once another run may start, so that whoever reads the line may start one at once.
  if (outcome) {
    log::info(kTarget, "Generation completed, {} jobs submitted", outcome->size());
  } else if (!is_stop(outcome.error())) {
    // A run that stopped for the shutdown has said where; nothing failed.
    log::error(kTarget, "Generation failed: {}", outcome.error().message());
    if (const auto hint = failure_hint(outcome.error(), {.config = &config}))
      log::error(kTarget, "Hint: {}", *hint);
  }
}

namespace {

// Keeps the run counted as in flight, so that the server's shutdown waits for it to stop; then
// the pages' list is one made after the run's submissions.
asio::awaitable<void> counted_run([[maybe_unused]] InFlight::Ticket ticket,
                                  asio::awaitable<void> task,
                                  std::shared_ptr<farm::FarmWatch> watch) {
  co_await std::move(task);
  if (watch) watch->invalidate();
}

}  // namespace

bool start_generation(const asio::any_io_executor& executor,
                      const WebState& state,
                      const LocalTime& now,
                      ProcessingRun run,
                      std::shared_ptr<const std::optional<journal::RunId>> number) {
  // The ticket first: a run refused by the shutdown must not leave the marker set.
  auto ticket = state.in_flight->try_enter();
  if (!ticket || !state.last_generation->try_start(now, state.config.skip_existing_jobs)) return false;
  asio::co_spawn(executor,
                 counted_run(std::move(*ticket),
                             run_generation_task(state.config, state.last_generation, std::move(run),
                                                 [last = state.last_end, farm = state.farm,
                                                  number = std::move(number)](GenerationEnd end) {
                                                   if (number && !end.run) end.run = *number;
                                                   generation_ended(last, farm, end);
                                                 }),
                             state.farm),
                 asio::detached);
  return true;
}

}  // namespace vestrel::web
