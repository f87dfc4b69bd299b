#include "render_server/job_control.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "core/logging.hpp"
#include "nexrender/job_record.hpp"
#include "nexrender/job_states.hpp"
#include "render_server/detail/job_list.hpp"

namespace vestrel {

namespace {

using render_server::detail::fetch_job_list;

constexpr std::string_view kCleanupTarget = "vestrel::processor";

}  // namespace

boost::asio::awaitable<Result<std::optional<ListedJob>>> find_job(RenderServer server, std::string uid) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  auto list = co_await fetch_job_list(client, std::move(server), true);
  if (!list) co_return std::unexpected(list.error());
  for (const auto& job : *list) {
    const auto record = nexrender::read_job_record(job);
    if (record && record->uid == uid) co_return ListedJob{std::move(uid), std::string(record->state)};
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Result<JobsChanged>> stop_active_jobs(RenderServer server, std::string log_target) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  auto list = co_await fetch_job_list(client, server, false);
  if (!list) co_return std::unexpected(list.error());
  JobsChanged stopped;
  for (const auto& job : *list) {
    const auto record = nexrender::read_job_record(job);
    if (!record || !nexrender::is_active_state(record->state)) continue;
    std::string uid(record->uid);
    co_await delete_job(client, server, uid);
    ++stopped.attempted;
    ++stopped.done;
    log::info(log_target, "Stopped job: {}", uid);
  }
  log::info(log_target, "Stopped {} active jobs", stopped.done);
  co_return stopped;
}

boost::asio::awaitable<Result<JobsChanged>> requeue_failed_jobs(RenderServer server, std::string log_target) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  auto list = co_await fetch_job_list(client, server, true);
  if (!list) co_return std::unexpected(list.error());
  JobsChanged requeued;
  for (const auto& job : *list) {
    const auto record = nexrender::read_job_record(job);
    if (!record || !nexrender::is_failed_state(record->state)) continue;
    ++requeued.attempted;
    std::string uid(record->uid);
    auto done = co_await requeue_job(client, server, uid);
    if (!done) {
      log::error(log_target, "Failed to requeue job {}: {}", uid, done.error().message());
      if (!requeued.first_failure) requeued.first_failure = JobsChanged::Failure{uid, done.error()};
      continue;
    }
    ++requeued.done;
    log::info(log_target, "Requeued job: {}", uid);
  }
  log::info(log_target, "Requeued {} failed jobs", requeued.done);
  co_return requeued;
}

boost::asio::awaitable<Status> cleanup_completed_jobs(RenderServer server, KeptJobs keep_finished) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  auto list = co_await fetch_job_list(client, server, false);
  if (!list) co_return std::unexpected(list.error());
  for (const auto& job : *list) {
    const auto record = nexrender::read_job_record(job);
    if (!record || !nexrender::is_completed_state(record->state)) continue;
    if (nexrender::is_finished_state(record->state) && keep_finished.contains(record->uid)) continue;
    std::string uid(record->uid);
    co_await delete_job(client, server, uid);
    log::info(kCleanupTarget, "Cleaned up completed job: {}", uid);
  }
  co_return Status{};
}

}  // namespace vestrel
