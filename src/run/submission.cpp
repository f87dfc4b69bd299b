#include "run/submission.hpp"

#include <boost/asio/this_coro.hpp>

#include <variant>

#include "core/logging.hpp"
#include "http/client.hpp"
#include "jobs/job_plan.hpp"
#include "nexrender/job_document.hpp"
#include "nexrender/render_client.hpp"

namespace vestrel {

namespace {
constexpr std::string_view kTarget = "vestrel::processor";
}  // namespace

boost::asio::awaitable<Result<std::vector<SubmittedJob>>> prepare_and_submit_jobs(
    const std::vector<SheetTable>& tables, const Config& config) {
  // Everything kept across a suspension is copied first: the caller's tables and configuration
  // are only read before the first request.
  auto planned = plan_jobs(tables);
  if (!planned) co_return std::unexpected(planned.error());
  const JobPlan plan = std::move(*planned);
  const auto& jobs = plan.jobs;
  if (jobs.empty()) {
    // Nothing to submit, so the render server is not contacted at all (no clean-up either).
    log::info(kTarget, "No jobs with STATE='FALSE' found");
    co_return std::vector<SubmittedJob>{};
  }
  const Config settings =
      config;  // NOLINT(performance-unnecessary-copy-initialization): kept across suspensions
  const RenderServer server = RenderServer::from(settings);

  if (auto cleaned = co_await cleanup_completed_jobs(server); !cleaned) {
    co_return std::unexpected(cleaned.error());
  }

  // One client for every submission of the run, so they share one kept-alive connection.
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  const nexrender::JobDocumentWriter writer(settings);
  std::vector<SubmittedJob> submitted;
  submitted.reserve(jobs.size());
  for (const auto& job : jobs) {
    const auto& spec = *job.spec;
    const std::string output_name = job.output_name();
    log::info(kTarget, "Submitting job: {}", output_name);
    log::debug(kTarget, "Job details: sport='{}', league='{}', channel='{}', team_a='{}', team_b='{}'",
               spec.sport, spec.league, spec.channel, spec.team_a, spec.team_b);
    // Written just before it is sent: a long run never holds every document at once.
    auto outcome = co_await submit_job(client, server, writer.text(job));
    // No answer, or an accepted job whose answer cannot be read: the run stops here; the jobs
    // already accepted stay queued on the server.
    if (!outcome) co_return std::unexpected(outcome.error());
    if (const auto* accepted = std::get_if<Accepted>(&*outcome)) {
      if (accepted->uid) {
        log::info(kTarget, "Job submitted: {} (UID: {})", output_name, *accepted->uid);
        submitted.push_back({*accepted->uid, output_name});
      }
    } else {
      const auto& rejected = std::get<Rejected>(*outcome);
      log::error(kTarget, "Failed to submit job ({}): {}", http::status_line(rejected.status), rejected.body);
    }
  }
  log::info(kTarget, "Successfully submitted {} jobs to Nexrender", submitted.size());
  co_return submitted;
}

}  // namespace vestrel
