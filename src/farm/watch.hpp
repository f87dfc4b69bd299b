// File: watch.hpp
// Web mode's one watch over the render server: a task that lists the jobs on its own schedule,
// every `FARM_POLL_ACTIVE` seconds while a page is connected or a job is active and every
// `FARM_POLL_IDLE` seconds otherwise, and that every page, live stream and handler reads, so
// that any number of pages cost the render server one list request per period. With each list
// it decides what the farm's controller does on its own (farm_policy.hpp: lost jobs and failures
// queued again), keeps the render server's health, and tells the live streams what changed.
//
// The task runs on one executor; every other member may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "farm/farm_policy.hpp"
#include "farm/journal_reads.hpp"
#include "nexrender/job_summary.hpp"

namespace vestrel {
class ThreadPool;  // core/thread_pool.hpp
}

namespace vestrel::farm {

// One listing of the render server's jobs.
struct Listing {
  enum class Outcome {
    Listed,   // the jobs as the server listed them
    Refused,  // an answer outside 2xx: no jobs (the dashboard shows none, as it always has)
    Failed,   // no answer, or one that is not a job list
  };
  Outcome outcome = Outcome::Failed;
  std::uint64_t number = 0;  // 1 for the watch's first listing, then counting up
  std::chrono::steady_clock::time_point taken;
  std::vector<JobSummary> jobs;
  std::string answer = "[]";   // the jobs as the dashboard's JSON array
  std::optional<Error> error;  // Refused: the status line; Failed: why
};

// Whether the render server answers the watch's listings, and since when it does not.
struct Health {
  bool reachable = true;
  std::string error;  // the last listing's failure while not reachable
  std::chrono::system_clock::time_point since;
};

// What a live stream is sent: events in the text/event-stream format, each a whole frame.
using Frame = std::shared_ptr<const std::string>;

class FarmWatch : public std::enable_shared_from_this<FarmWatch> {
 public:
  // A live stream's place in the watch; dropping it ends the subscription.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The frames sent since the last call (the whole list first), or none once `wait` has
    // passed without any; from the subscriber's own executor.
    boost::asio::awaitable<std::vector<Frame>> next(std::chrono::milliseconds wait);
    // The watch has stopped: nothing more will come.
    bool ended() const;

   private:
    friend class FarmWatch;
    explicit Subscription(std::shared_ptr<FarmWatch> watch) : watch_(std::move(watch)) {}
    void push(Frame frame);  // under the watch's lock

    std::shared_ptr<FarmWatch> watch_;
    std::vector<Frame> pending_;
    std::weak_ptr<boost::asio::steady_timer> waiting_;  // while next() waits
    bool has_list_ = false;                             // the whole list has been sent
  };

  // The longest a listing may take when NEXRENDER_TIMEOUT sets no limit: a server that hangs must
  // not hold every page's list for ever.
  static constexpr std::chrono::seconds kListingLimit{30};

  static std::shared_ptr<FarmWatch> create(boost::asio::any_io_executor executor,
                                           const Config& config,
                                           ThreadPool* job_list_readers);

  // Lists, decides and sleeps until stop(); run on executor().
  boost::asio::awaitable<void> run();
  const boost::asio::any_io_executor& executor() const { return executor_; }
  void stop();

  // A listing at most `max_age` old: the last one when it is young enough, else the one under
  // way, or the next one, which starts now unless it is due within `max_age`. From any executor.
  boost::asio::awaitable<std::shared_ptr<const Listing>> listing(std::chrono::milliseconds max_age);
  // The last listing, or nullptr before the first.
  std::shared_ptr<const Listing> last() const;
  Health health() const;
  const FarmPolicySettings& policy_settings() const { return policy_.settings(); }

  // How long the watch has seen the active job `uid` without an update (see farm_policy.hpp).
  std::optional<std::chrono::minutes> silent_for(std::string_view uid) const;

  // The jobs were changed through Vestrel (an operator's action, a run's submissions): the lists
  // asked for from now on come from a listing that starts after this call.
  void invalidate();

  // A page asked for the list: the watch keeps its short period for a while.
  void page_seen();

  // The run journal, from which each listing takes its jobs' runs (journal_reads.hpp's
  // JobOrigins); set before run(). Without it the jobs have none.
  void use_journal(std::shared_ptr<journal::Journal> journal);

  // Called on the watch's executor whenever the health changes (web mode tells the live
  // streams); set before run().
  void on_health(std::function<void()> changed);

  // A live stream: its first frame is the whole list ("event: jobs"), then the changes.
  std::shared_ptr<Subscription> subscribe();
  // Sends `frame` to every live stream (the status and actions of web mode).
  void broadcast(const std::string& frame);
  std::size_t streams() const;

  FarmWatch(boost::asio::any_io_executor executor, const Config& config, ThreadPool* job_list_readers);

 private:
  boost::asio::awaitable<void> list_once();
  boost::asio::awaitable<void> requeue(std::vector<Requeue> due);
  void publish(const std::shared_ptr<const Listing>& previous, const std::shared_ptr<const Listing>& next);
  void wake_waiters();  // under mutex_
  void wake_task();     // ends the task's pause now; from any thread
  std::chrono::seconds period() const;

  boost::asio::any_io_executor executor_;
  Config config_;
  ThreadPool* readers_;
  FarmPolicy policy_;                               // only on the watch's executor
  std::optional<JobOrigins> origins_;               // set before run()
  std::weak_ptr<boost::asio::steady_timer> sleep_;  // the task's pause; only on executor_

  mutable std::mutex mutex_;  // guards what follows
  std::shared_ptr<const Listing> last_;
  Health health_;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;  // of listing()
  std::vector<Subscription*> subscriptions_;
  std::chrono::steady_clock::time_point page_seen_{};
  std::unordered_map<std::string, std::chrono::minutes> silent_;
  bool stopped_ = false;
  bool listing_wanted_ = false;
  std::uint64_t started_ = 0;  // listings begun, the one under way included
  // When the next listing starts, while the task sleeps; max() while it lists.
  std::chrono::steady_clock::time_point next_due_ = std::chrono::steady_clock::time_point::max();
  bool busy_ = false;           // the last listing had work under way or a retry to come
  std::uint64_t required_ = 0;  // the first listing that answers for what Vestrel changed
  std::function<void()> on_health_;
};

// The text/event-stream frame of one event: "event: {name}" and one "data:" line per line of
// `data`, then a blank line.
std::string event_frame(std::string_view name, std::string_view data);

}  // namespace vestrel::farm
