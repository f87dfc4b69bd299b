/*
 * Waits for a quiet period after the last connection closes, then frees the job list buffers
 * before trimming the heap, so that their memory can go back too.
 */
#include "web/idle_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <boost/asio/post.hpp>

#include "core/logging.hpp"
#include "nexrender/job_list_summarizer.hpp"

namespace vestrel::web {

namespace {
constexpr std::string_view kTarget = "vestrel::web";
}  // namespace

IdleRelease::IdleRelease(const boost::asio::any_io_executor& executor)
    : strand_(boost::asio::make_strand(executor)), timer_(strand_) {}

void IdleRelease::closed() {
  // fetch_sub returns the count before the decrement, so only the close that takes it from 1 to 0
  // arms the timer.
  if (open_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  boost::asio::post(strand_, [self = shared_from_this()] { self->arm(); });
}

// Runs on the strand, as does the timer's handler. Arming again cancels the wait before.
void IdleRelease::arm() {
  timer_.expires_after(kQuiet);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // Opening a connection does not cancel the wait, so the count is read again here.
    if (ec || self->open_.load(std::memory_order_acquire) != 0) return;
    release_job_list_buffers();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    log::debug(kTarget, "No connection open for {} ms: free memory returned to the system", kQuiet.count());
  });
}

}  // namespace vestrel::web
