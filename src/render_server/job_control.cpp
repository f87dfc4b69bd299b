#include "render_server/job_control.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

#include "core/logging.hpp"
#include "nexrender/attempts.hpp"
#include "nexrender/job_record.hpp"
#include "nexrender/job_states.hpp"
#include "nexrender/job_summary.hpp"
#include "render_server/detail/job_list.hpp"

// g++ 12 inlines Asio's coroutine frame allocator and its matching sized delete, then mistakes
// the pair for a mismatch (see web/connection.cpp). The frame's new and delete are Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel {

namespace {

using render_server::detail::fetch_job_list;

constexpr std::string_view kCleanupTarget = "vestrel::processor";

// The uids of the listed jobs that `picked(uid, state)` accepts, in list order; records without a
// string uid are never picked.
template <class Picked>
std::vector<std::string> picked_uids(const std::vector<boost::json::value>& list, Picked picked) {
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

// The text of a record's error, empty when it gives none.
std::string error_of(const boost::json::value& record) {
  const auto* object = record.if_object();
  const auto* error = object != nullptr ? object->if_contains("error") : nullptr;
  return error != nullptr ? job_error_text(*error) : std::string();
}

}  // namespace

boost::asio::awaitable<Result<std::optional<ListedJob>>> find_job(RenderServer server, std::string uid) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  auto list = co_await fetch_job_list(client, std::move(server), true);
  if (!list) co_return std::unexpected(list.error());
  for (const auto& job : *list) {
    const auto record = nexrender::read_job_record(job);
    if (record && record->uid == uid) {
      co_return ListedJob{std::move(uid), std::string(record->state), nexrender::attempts_of(job),
                          error_of(job)};
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Result<JobsChanged>> stop_active_jobs(RenderServer server,
                                                             std::string log_target,
                                                             ActionProgress progress) {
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
    if (progress) progress(stopped.attempted, uids.size());
  }
  log::info(log_target, "Stopped {} active jobs", stopped.done);
  co_return stopped;
}

boost::asio::awaitable<Result<JobsChanged>> requeue_failed_jobs(RenderServer server,
                                                                std::string log_target,
                                                                ActionProgress progress) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  auto list = co_await fetch_job_list(client, server, true);
  if (!list) co_return std::unexpected(list.error());
  std::vector<std::pair<std::string, std::string>> picked;  // uid, requeue document
  for (const auto& job : *list) {
    const auto record = nexrender::read_job_record(job);
    if (record && failed(record->uid, record->state)) {
      picked.emplace_back(record->uid, nexrender::requeue_document(nexrender::next_attempt(
                                           nexrender::attempts_of(job), error_of(job))));
    }
  }
  JobsChanged requeued;
  for (auto& [uid, document] : picked) {
    ++requeued.attempted;
    auto done = co_await requeue_job_with(client, server, uid, std::move(document));
    if (progress) progress(requeued.attempted, picked.size());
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

boost::asio::awaitable<Status> cleanup_completed_jobs(RenderServer server,
                                                      KeptJobs keep_finished,
                                                      ActionProgress progress) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  auto list = co_await fetch_job_list(client, server, false);
  if (!list) co_return std::unexpected(list.error());
  const auto completed = [&keep_finished](std::string_view uid, std::string_view state) {
    return nexrender::is_completed_state(state) &&
           !(nexrender::is_finished_state(state) && keep_finished.contains(uid));
  };
  const auto uids = picked_uids(*list, completed);
  std::size_t done = 0;
  for (const auto& uid : uids) {
    co_await delete_job(client, server, uid);
    log::info(kCleanupTarget, "Cleaned up completed job: {}", uid);
    if (progress) progress(++done, uids.size());
  }
  co_return Status{};
}

}  // namespace vestrel
