#include "render_server/job_control.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <string_view>
#include <vector>

#include "core/logging.hpp"
#include "nexrender/job_record.hpp"
#include "nexrender/job_states.hpp"
#include "render_server/detail/job_list.hpp"

namespace vestrel {

namespace {

using render_server::detail::fetch_job_list;

constexpr std::string_view kCleanupTarget = "vestrel::processor";

// The uids of the listed jobs that `picked(uid, state)` accepts, in list order; records without a
// string uid are never picked.
template <class Picked>
std::vector<std::string> picked_uids(const boost::json::array& list, Picked picked) {
  std::vector<std::string> uids;
  for (const auto& job : list) {
    const auto record = nexrender::read_job_record(job);
    if (record && picked(record->uid, record->state)) uids.emplace_back(record->uid);
  }
  return uids;
}

bool active(std::string_view, std::string_view state) {
  return nexrender::is_active_state(state);
}

bool failed(std::string_view, std::string_view state) {
  return nexrender::is_failed_state(state);
}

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
  const auto uids = picked_uids(*list, active);
  JobsChanged stopped;
  for (const auto& uid : uids) {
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
  const auto uids = picked_uids(*list, failed);
  JobsChanged requeued;
  for (const auto& uid : uids) {
    ++requeued.attempted;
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
  const auto completed = [&keep_finished](std::string_view uid, std::string_view state) {
    return nexrender::is_completed_state(state) &&
           !(nexrender::is_finished_state(state) && keep_finished.contains(uid));
  };
  const auto uids = picked_uids(*list, completed);
  for (const auto& uid : uids) {
    co_await delete_job(client, server, uid);
    log::info(kCleanupTarget, "Cleaned up completed job: {}", uid);
  }
  co_return Status{};
}

}  // namespace vestrel
