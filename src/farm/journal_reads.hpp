// File: journal_reads.hpp
// Reads of the run journal for web mode, off the runtime's threads: a journal file that another
// process holds locked makes a read wait (up to the journal's own 5 s), and a runtime thread
// that waited would hold every connection it serves. So a read runs on the program's pool (or a
// thread of its own without one) and the caller waits for it as long as it may: the job list's
// members from the journal, for instance, are left out rather than held up.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "nexrender/job_summary.hpp"

namespace vestrel {
class ThreadPool;  // core/thread_pool.hpp
}

namespace vestrel::farm {

namespace detail {
// Runs `task` on the pool, or on a detached thread of its own when there is none.
void run_elsewhere(ThreadPool* pool, std::function<void()> task);
}  // namespace detail

// The value `read` returns, read on another thread; nullopt when it has taken longer than
// `limit` (it goes on, and what it returns is dropped). `read` must own what it uses.
template <class T>
boost::asio::awaitable<std::optional<T>> read_off_thread(ThreadPool* pool,
                                                         std::function<T()> read,
                                                         std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  struct Shared {
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;
    std::weak_ptr<asio::steady_timer> waiting;
  };
  const auto shared = std::make_shared<Shared>();
  const auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_after(limit);
  shared->waiting = timer;
  std::function<void()> task = [shared, read = std::move(read)] {
    std::optional<T> value(read());
    const std::lock_guard lock(shared->mutex);
    shared->value = std::move(value);
    shared->done = true;
    // The timer is touched only on its own executor, and only while the waiter has it: once the
    // waiter has let go (under this lock), its executor may be gone too.
    if (const auto waiting = shared->waiting.lock()) {
      asio::post(waiting->get_executor(), [weak = shared->waiting] {
        if (const auto timer = weak.lock()) timer->cancel();
      });
    }
  };
  detail::run_elsewhere(pool, std::move(task));
  {
    const std::lock_guard lock(shared->mutex);
    if (shared->done) {
      shared->waiting.reset();
      co_return std::move(shared->value);
    }
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  const std::lock_guard lock(shared->mutex);
  shared->waiting.reset();
  co_return std::move(shared->value);
}

// The job list's members from the journal: each job's run, air date and time and variant.
class JobOrigins {
 public:
  // How long a listing waits for the journal's answer.
  static constexpr std::chrono::milliseconds kLimit{250};

  JobOrigins(std::shared_ptr<journal::Journal> journal, ThreadPool* pool);

  // Sets the origin of every job whose uid the journal knows, with one lookup. When the journal
  // fails or is late, or the last lookup is still going, the jobs are left as they are and one
  // warning is logged (then none until the journal answers again).
  boost::asio::awaitable<void> add_to(std::vector<JobSummary>& jobs) const;

 private:
  struct State {
    std::atomic<bool> reading{false};
    std::atomic<bool> warned{false};
  };
  std::shared_ptr<journal::Journal> journal_;
  ThreadPool* pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vestrel::farm
