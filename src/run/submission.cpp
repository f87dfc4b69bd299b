#include "run/submission.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <variant>

#include "core/logging.hpp"
#include "http/client.hpp"
#include "jobs/job_plan.hpp"
#include "nexrender/existing_jobs.hpp"
#include "nexrender/job_document.hpp"
#include "render_server/client.hpp"
#include "render_server/job_control.hpp"
#include "run/stopping.hpp"
#include "run/submission_progress.hpp"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::processor";

std::unexpected<SubmissionFailure> failed(Error error, bool close_session = false) {
  return std::unexpected(SubmissionFailure{std::move(error), close_session});
}

// The jobs whose documents the render server does not hold yet, in their order; each one left
// out is logged with the uid of the job that holds it. `held` gets the uids of every listed job
// that holds one of the run's jobs.
std::vector<nexrender::RenderJob> leave_out_existing(const std::vector<nexrender::RenderJob>& jobs,
                                                     const std::vector<boost::json::value>& listed,
                                                     const nexrender::JobDocumentWriter& writer,
                                                     std::size_t& skipped,
                                                     KeptJobs& held) {
  const nexrender::ExistingJobs existing(listed);
  std::vector<nexrender::RenderJob> fresh;
  fresh.reserve(jobs.size());
  for (const auto& job : jobs) {
    // Compared as the server will see it: the posted text, read back as a JSON value.
    const auto holders = existing.find_all(writer.value(job));
    if (!holders.empty()) {
      log::info(kTarget, "Skipping job already on the render server: {} (UID: {})", job.output_name(),
                holders.front());
      ++skipped;
      held.insert(holders.begin(), holders.end());
      continue;
    }
    fresh.push_back(job);
  }
  return fresh;
}

void log_skipped(std::size_t skipped) {
  if (skipped > 0) log::info(kTarget, "Skipped {} jobs already on the render server", skipped);
}

std::string_view variant_text(nexrender::JobVariant variant) {
  switch (variant) {
    case nexrender::JobVariant::today:
      return "today";
    case nexrender::JobVariant::tomorrow:
      return "tomorrow";
    case nexrender::JobVariant::base:
      break;
  }
  return "base";
}

// The job as the run journal keeps it.
journal::JobEntry job_entry(const nexrender::RenderJob& job, std::string uid, std::string output_name) {
  const auto& spec = *job.spec;
  return {
      .uid = std::move(uid),
      .output_name = std::move(output_name),
      .variant = std::string(variant_text(job.variant)),
      .air_date = std::string(spec.date_text),
      .air_time = std::string(spec.time_text),
      .sport = std::string(spec.sport),
      .league = std::string(spec.league),
      .home_team = std::string(spec.team_a),
      .away_team = std::string(spec.team_b),
      .channel = std::string(spec.channel),
      .sheet_row = spec.sheet_row,
  };
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<SubmittedJob>, SubmissionFailure>> prepare_and_submit_jobs(
    const std::vector<SheetTable>& tables, const Config& config, SubmissionOptions options) {
  // Everything kept across a suspension is copied first: the caller's tables and configuration
  // are only read before the first request.
  RunObserver* const observer = options.observer;
  PlanFacts facts;
  auto planned = plan_jobs(tables, observer != nullptr ? &facts : nullptr);
  if (!planned) co_return failed(planned.error());
  // The plan owns the rows' specs; the jobs point into it and are narrowed below.
  const JobPlan plan = std::move(*planned);
  std::vector<nexrender::RenderJob> jobs = plan.jobs;
  if (observer != nullptr) observer->planned(facts, jobs.size());
  if (jobs.empty()) {
    // Nothing to submit, so the render server is not contacted at all (no clean-up either).
    log::info(kTarget, "No jobs with STATE='FALSE' found");
    co_return std::vector<SubmittedJob>{};
  }
  // The copy is the point: `config` is the caller's, and the loop below suspends many times.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const Config settings = config;
  const RenderServer server = RenderServer::from(settings);
  const nexrender::JobDocumentWriter writer(settings);

  // Listed before the clean-up, so that finished jobs count as held too. A list that cannot be
  // read stops the run: going on would submit the duplicates the setting is there to prevent.
  const std::stop_token& stop = options.stop;
  std::size_t skipped = 0;
  // The jobs left out because they are held. Those that are finished stand for work that is done,
  // so the clean-up below keeps them: the next run must find them too, not render them again.
  KeptJobs held;
  if (settings.skip_existing_jobs) {
    if (stop.stop_requested()) co_return failed(stopped_before_submission());
    auto listed = co_await list_jobs_to_match(server);
    if (!listed) {
      const Error& cause = listed.error();
      co_return failed(Error(fmt::format("Failed to list render server jobs: {}", cause.message()), cause),
                       true);
    }
    jobs = leave_out_existing(jobs, *listed, writer, skipped, held);
    if (observer != nullptr) observer->skipped_existing(skipped);
  }

  std::vector<SubmittedJob> submitted;
  submitted.reserve(jobs.size());
  if (options.dry_run) {
    std::string text;
    for (const auto& job : jobs) {
      text.clear();
      writer.append(text, job);
      options.dry_run(text);
      submitted.push_back({{}, job.output_name()});
      if (observer != nullptr) observer->submitted(job_entry(job, {}, submitted.back().output_name));
    }
    log_skipped(skipped);
    co_return submitted;
  }

  if (stop.stop_requested()) co_return failed(stopped_before_submission());
  if (auto cleaned = co_await cleanup_completed_jobs(server, std::move(held)); !cleaned) {
    co_return failed(cleaned.error());
  }

  // One client for every submission of the run, so they share one kept-alive connection.
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  SubmissionProgress progress(jobs.size());
  std::size_t sent = 0;
  for (const auto& job : jobs) {
    // Between two jobs is the loop's safe point: the job before has its answer, none is in flight.
    if (stop.stop_requested()) co_return failed(stopped_during_submission(sent, jobs.size()));
    const auto& spec = *job.spec;
    const std::string output_name = job.output_name();
    log::info(kTarget, "Submitting job: {}", output_name);
    log::debug(kTarget, "Job details: sport='{}', league='{}', channel='{}', team_a='{}', team_b='{}'",
               spec.sport, spec.league, spec.channel, spec.team_a, spec.team_b);
    // Written just before it is sent: a long run never holds every document at once.
    auto outcome = co_await submit_job(client, server, writer.text(job));
    // No answer, or an accepted job whose answer cannot be read: the run stops here; the jobs
    // already accepted stay queued on the server.
    if (!outcome) co_return failed(outcome.error());
    if (const auto* accepted = std::get_if<Accepted>(&*outcome)) {
      if (accepted->uid) {
        log::info(kTarget, "Job submitted: {} (UID: {})", output_name, *accepted->uid);
        submitted.push_back({*accepted->uid, output_name});
        if (observer != nullptr) observer->submitted(job_entry(job, *accepted->uid, output_name));
      }
    } else {
      const auto& rejected = std::get<Rejected>(*outcome);
      log::error(kTarget, "Failed to submit job ({}): {}", http::status_line(rejected.status), rejected.body);
    }
    progress.advance(++sent);
  }
  log_skipped(skipped);
  log::info(kTarget, "Successfully submitted {} jobs to Nexrender", submitted.size());
  co_return submitted;
}

}  // namespace vestrel
