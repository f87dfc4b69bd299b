#include "run/submission.hpp"

#include <boost/asio/this_coro.hpp>

#include <variant>

#include "core/logging.hpp"
#include "http/client.hpp"
#include "jobs/job_plan.hpp"
#include "nexrender/job_document.hpp"
#include "nexrender/render_client.hpp"
#include "run/stopping.hpp"
#include "run/submission_progress.hpp"

namespace vestrel {

namespace {
constexpr std::string_view kTarget = "vestrel::processor";
}  // namespace

boost::asio::awaitable<Result<std::vector<SubmittedJob>>> prepare_and_submit_jobs(
    const std::vector<SheetTable>& tables, const Config& config, std::stop_token stop) {
  // Everything kept across a suspension is copied first: the caller's tables and configuration
  // are only read before the first request.
  auto planned = plan_jobs(tables);
  if (!planned) co_return std::unexpected(planned.error());
  const std::vector<nexrender::JobSpec> jobs = std::move(*planned);
  if (jobs.empty()) {
    // Nothing to submit, so the render server is not contacted at all (no clean-up either).
    log::info(kTarget, "No jobs with STATE='FALSE' found");
    co_return std::vector<SubmittedJob>{};
  }
  // Kept across suspensions, unlike the caller's.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const Config settings = config;
  const RenderServer server = RenderServer::from(settings);

  if (stop.stop_requested()) co_return std::unexpected(stopped_before_submission());
  if (auto cleaned = co_await cleanup_completed_jobs(server); !cleaned) {
    co_return std::unexpected(cleaned.error());
  }

  // One client for every submission of the run, so they share one kept-alive connection.
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  std::vector<SubmittedJob> submitted;
  submitted.reserve(jobs.size());
  SubmissionProgress progress(jobs.size());
  std::size_t sent = 0;
  for (const auto& job : jobs) {
    // Between two jobs is the loop's safe point: the job before has its answer, none is in flight.
    if (stop.stop_requested()) co_return std::unexpected(stopped_during_submission(sent, jobs.size()));
    // Built just before it is sent: a long run never holds every document at once.
    const nexrender::NexrenderJob document = nexrender::build_job_document(job, settings);
    log::info(kTarget, "Submitting job: {}", job.output_name);
    log::debug(kTarget, "Job details: sport='{}', league='{}', channel='{}', team_a='{}', team_b='{}'",
               job.sport, job.league, job.channel, job.team_a, job.team_b);
    auto outcome = co_await submit_job(client, server, document);
    // No answer, or an accepted job whose answer cannot be read: the run stops here; the jobs
    // already accepted stay queued on the server.
    if (!outcome) co_return std::unexpected(outcome.error());
    if (const auto* accepted = std::get_if<Accepted>(&*outcome)) {
      if (accepted->uid) {
        log::info(kTarget, "Job submitted: {} (UID: {})", job.output_name, *accepted->uid);
        submitted.push_back({*accepted->uid, job.output_name});
      }
    } else {
      const auto& rejected = std::get<Rejected>(*outcome);
      log::error(kTarget, "Failed to submit job ({}): {}", http::status_line(rejected.status), rejected.body);
    }
    progress.advance(++sent);
  }
  log::info(kTarget, "Successfully submitted {} jobs to Nexrender", submitted.size());
  co_return submitted;
}

}  // namespace vestrel
