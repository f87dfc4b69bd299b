/*
 * Fills in the origin of listed jobs from the run journal without letting a slow journal hold up
 * the list. add_to copies the uids, passes one lookup to read_off_thread, which starts it through
 * run_elsewhere, and waits at most kLimit. Two flags in the shared state carry over between calls:
 * one turns a call away while a lookup is still going, the other holds back repeated warnings.
 * Each early return leaves the jobs unchanged.
 */
#include "farm/journal_reads.hpp"

#include <unordered_map>
#include <utility>

#include "core/logging.hpp"
#include "core/thread_pool.hpp"
#include "core/threads.hpp"

// g++ 12 inlines Asio's coroutine frame allocator and its matching sized delete, then mistakes
// the pair for a mismatch (see web/connection.cpp). The frame's new and delete are Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel::farm {

namespace {
constexpr std::string_view kTarget = "vestrel::farm";
}

void detail::run_elsewhere(ThreadPool* pool, std::function<void()> task) {
  if (pool != nullptr) {
    pool->post(std::move(task));
    return;
  }
  start_thread("journal-read", [task = std::move(task)](const std::stop_token&) { task(); }).detach();
}

JobOrigins::JobOrigins(std::shared_ptr<journal::Journal> journal, ThreadPool* pool)
    : journal_(std::move(journal)), pool_(pool) {}

boost::asio::awaitable<void> JobOrigins::add_to(std::vector<JobSummary>& jobs) const {
  if (!journal_ || jobs.empty()) co_return;
  const auto state = state_;
  const auto warn = [&state](std::string_view why) {
    if (!state->warned.exchange(true)) log::warn(kTarget, "Job list without the runs of its jobs: {}", why);
  };
  // A lookup still going would queue this one behind it on the journal's lock.
  if (state->reading.exchange(true)) {
    warn("the run journal has not answered the last lookup yet");
    co_return;
  }
  auto uids = std::make_shared<std::vector<std::string>>();
  uids->reserve(jobs.size());
  for (const auto& job : jobs) uids->push_back(job.uid);
  // Owns the journal, the uids and the state, since it may still be running after this coroutine
  // has given up and ended.
  std::function<Result<std::vector<journal::JobOrigin>>()> read = [journal = journal_, uids, state] {
    auto found = journal->jobs_by_uids(*uids);
    // Cleared by the lookup, not the waiter: if it takes 2 s, the caller leaves after 250 ms and
    // later calls are turned away until it finishes.
    state->reading = false;
    return found;
  };
  auto found =
      co_await read_off_thread<Result<std::vector<journal::JobOrigin>>>(pool_, std::move(read), kLimit);
  if (!found) {
    warn(fmt::format("the run journal took longer than {} ms", kLimit.count()));
    co_return;
  }
  if (!*found) {
    warn(found->error().message());
    co_return;
  }
  state->warned = false;
  // Keys and pointers refer into `found`, which must stay unchanged while the map is used.
  std::unordered_map<std::string_view, const journal::JobOrigin*> by_uid;
  by_uid.reserve((*found)->size());
  for (const auto& origin : **found) by_uid.emplace(origin.uid, &origin);
  for (auto& job : jobs) {
    const auto it = by_uid.find(job.uid);
    if (it == by_uid.end()) continue;
    job.origin =
        SubmittingRun{it->second->run, it->second->air_date, it->second->air_time, it->second->variant};
  }
}

}  // namespace vestrel::farm
