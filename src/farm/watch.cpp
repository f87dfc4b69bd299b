#include "farm/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "nexrender/attempts.hpp"
#include "nexrender/job_list_json.hpp"
#include "nexrender/job_states.hpp"
#include "render_server/client.hpp"

namespace vestrel::farm {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vestrel::farm";
// A page that asked for the list this recently counts as connected (it refreshes every 60 s).
constexpr auto kPageConnected = 90s;
constexpr auto kForever = std::chrono::hours(24 * 365);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

RenderServer watched_server(const Config& config) {
  RenderServer server = RenderServer::from(config);
  if (!server.timeout) server.timeout = FarmWatch::kListingLimit;
  return server;
}

// Wakes a waiter on its own executor: its timer may be touched only there. The watch holds no
// waiter's timer itself: a timer must go before the io_context it belongs to, and the watch may
// outlast the connections' contexts at the end of the process.
void wake(const std::weak_ptr<asio::steady_timer>& waiting) {
  if (auto timer = waiting.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

// The "changes" event's data: the jobs added, changed and removed from one list to the next.
std::optional<std::string> changes(const Listing& before, const Listing& after) {
  std::unordered_map<std::string_view, const JobSummary*> earlier;
  earlier.reserve(before.jobs.size());
  for (const auto& job : before.jobs) earlier.emplace(job.uid, &job);
  JobListJson added;
  JobListJson changed;
  bool any = false;
  for (const auto& job : after.jobs) {
    const auto it = earlier.find(job.uid);
    if (it == earlier.end()) {
      added.add(job);
      any = true;
      continue;
    }
    if (!(*it->second == job)) {
      changed.add(job);
      any = true;
    }
    earlier.erase(it);
  }
  std::string removed = "[";
  // In the order the earlier list had them.
  for (const auto& job : before.jobs) {
    if (!earlier.contains(job.uid)) continue;
    if (removed.size() > 1) removed.push_back(',');
    append_json_string(removed, job.uid);
    any = true;
  }
  removed.push_back(']');
  if (!any) return std::nullopt;
  return fmt::format(R"({{"added":{},"changed":{},"removed":{}}})", added.take(), changed.take(), removed);
}

}  // namespace

std::string event_frame(std::string_view name, std::string_view data) {
  std::string frame = fmt::format("event: {}\n", name);
  frame.reserve(frame.size() + data.size() + 16);
  // A line break in the data would end its line: each line is a data line of its own. JSON text
  // holds none, but a frame must be right whatever it carries.
  std::size_t at = 0;
  for (;;) {
    const auto end = data.find('\n', at);
    frame += "data: ";
    frame.append(data.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    frame.push_back('\n');
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  frame.push_back('\n');
  return frame;
}

FarmWatch::FarmWatch(asio::any_io_executor executor, const Config& config, ThreadPool* job_list_readers)
    : executor_(std::move(executor)),
      config_(config),
      readers_(job_list_readers),
      policy_({config.farm_stall_after, config.farm_retries, config.farm_retry_delay}) {}

std::shared_ptr<FarmWatch> FarmWatch::create(asio::any_io_executor executor,
                                             const Config& config,
                                             ThreadPool* job_list_readers) {
  return std::make_shared<FarmWatch>(std::move(executor), config, job_list_readers);
}

asio::awaitable<void> FarmWatch::run() {
  const auto self = shared_from_this();  // the task keeps the watch
  // The task's pause, owned by the task: it goes with the task's frame, before its context.
  const auto sleep = std::make_shared<asio::steady_timer>(executor_);
  sleep_ = sleep;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopped_) break;
      listing_wanted_ = false;
    }
    co_await list_once();
    {
      const std::lock_guard lock(mutex_);
      if (stopped_) break;
      if (listing_wanted_) continue;
    }
    const auto pause = period();
    {
      const std::lock_guard lock(mutex_);
      next_due_ = Clock::now() + pause;
    }
    sleep->expires_after(pause);
    co_await sleep->async_wait(use_tuple);
  }
  const std::lock_guard lock(mutex_);
  wake_waiters();
  for (auto* subscription : subscriptions_) {
    wake(subscription->waiting_);
  }
}

void FarmWatch::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_task();
}

std::chrono::seconds FarmWatch::period() const {
  const std::lock_guard lock(mutex_);
  const bool watched = !subscriptions_.empty() || Clock::now() - page_seen_ < kPageConnected;
  return watched || busy_ ? config_.farm_poll_active : config_.farm_poll_idle;
}

asio::awaitable<void> FarmWatch::list_once() {
  auto listing = std::make_shared<Listing>();
  {
    const std::lock_guard lock(mutex_);
    listing->number = ++started_;
    next_due_ = Clock::time_point::max();  // not known until this one is done
  }
  // Without the journal the answer is written while the list arrives; with it, once the jobs
  // have their runs.
  JobListJson answer;
  const bool write_now = !origins_;
  auto outcome = co_await list_job_summaries_to(
      watched_server(config_),
      [&listing, &answer, write_now](const JobSummary& job) {
        if (write_now) answer.add(job);
        listing->jobs.push_back(job);
      },
      readers_);
  listing->taken = Clock::now();
  if (!outcome) {
    listing->outcome = Listing::Outcome::Failed;
    listing->jobs.clear();
    listing->error = outcome.error();
  } else if (*outcome) {
    listing->outcome = Listing::Outcome::Refused;
    listing->jobs.clear();
    listing->error = Error((*outcome)->status_line);
  } else {
    listing->outcome = Listing::Outcome::Listed;
    if (!write_now) {
      co_await origins_->add_to(listing->jobs);
      for (const auto& job : listing->jobs) answer.add(job);
    }
    listing->answer = answer.take();
  }

  std::vector<Requeue> due;
  std::unordered_map<std::string, std::chrono::minutes> silent;
  // Work under way, or a failure waiting for its retry: the short period, so that neither waits
  // for a long one.
  bool busy = false;
  if (listing->outcome == Listing::Outcome::Listed) {
    const int retries = policy_.settings().retries;
    busy = std::any_of(listing->jobs.begin(), listing->jobs.end(), [retries](const JobSummary& job) {
      return nexrender::is_active_state(job.state) ||
             (nexrender::is_failed_state(job.state) && job.attempts <= retries);
    });
    due = policy_.decide(listing->jobs, listing->taken);
    for (const auto& job : listing->jobs) {
      if (const auto minutes = policy_.silent_for(job.uid, listing->taken)) silent.emplace(job.uid, *minutes);
    }
  }

  std::shared_ptr<const Listing> previous;
  bool health_changed = false;
  {
    const std::lock_guard lock(mutex_);
    previous = last_;
    last_ = listing;
    busy_ = busy || !due.empty();
    silent_ = std::move(silent);
    const bool reachable = listing->outcome == Listing::Outcome::Listed;
    if (reachable != health_.reachable || (!reachable && health_.error != listing->error->message())) {
      health_changed = true;
      if (reachable) {
        log::info(kTarget, "Render server reachable again");
      } else if (health_.reachable) {
        log::warn(kTarget, "Render server unreachable: {}", listing->error->message());
      }
      health_ = {reachable, reachable ? std::string() : listing->error->message(),
                 health_.reachable != reachable ? std::chrono::system_clock::now() : health_.since};
    }
    wake_waiters();
  }
  publish(previous, listing);
  if (health_changed && on_health_) on_health_();
  if (!due.empty()) co_await requeue(std::move(due));
}

asio::awaitable<void> FarmWatch::requeue(std::vector<Requeue> due) {
  const RenderServer server = watched_server(config_);
  auto client = make_render_client(executor_, server);
  const int most = 1 + policy_.settings().retries;
  for (auto& job : due) {
    auto done = co_await requeue_job_with(client, server, job.uid, nexrender::requeue_document(job.next));
    if (!done) {
      log::error(kTarget, "Failed to requeue job {}: {}", job.uid, done.error().message());
      continue;
    }
    if (job.reason == Requeue::Reason::Lost) {
      log::warn(kTarget, "Requeued lost job {} ({}): no update for {} min", job.uid, job.output_name,
                job.silent.count());
    } else {
      log::info(kTarget, "Retrying failed job {} ({}): attempt {} of {}", job.uid, job.output_name,
                job.next.count, most);
    }
  }
}

void FarmWatch::publish(const std::shared_ptr<const Listing>& previous,
                        const std::shared_ptr<const Listing>& next) {
  {
    const std::lock_guard lock(mutex_);
    if (subscriptions_.empty()) return;
  }
  // A failed listing says nothing of the jobs: the streams keep what they have.
  if (next->outcome == Listing::Outcome::Failed) return;
  const auto whole = std::make_shared<const std::string>(event_frame("jobs", next->answer));
  Frame changed;
  if (previous != nullptr && previous->outcome != Listing::Outcome::Failed) {
    if (auto data = changes(*previous, *next))
      changed = std::make_shared<const std::string>(event_frame("changes", *data));
  }
  const std::lock_guard lock(mutex_);
  for (auto* subscription : subscriptions_) {
    if (!subscription->has_list_) {
      subscription->has_list_ = true;
      subscription->push(whole);
    } else if (changed) {
      subscription->push(changed);
    }
  }
}

void FarmWatch::wake_task() {
  asio::post(executor_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      if (const auto sleep = self->sleep_.lock()) sleep->cancel();
    }
  });
}

void FarmWatch::wake_waiters() {
  for (const auto& timer : waiters_) wake(timer);
  waiters_.clear();
}

asio::awaitable<std::shared_ptr<const Listing>> FarmWatch::listing(std::chrono::milliseconds max_age) {
  const auto executor = co_await asio::this_coro::executor;
  bool waited = false;
  std::uint64_t after = 0;  // once waited: a listing later than this one will do
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(executor);
    {
      const std::lock_guard lock(mutex_);
      page_seen_ = Clock::now();
      if (last_ != nullptr && last_->number >= required_ &&
          (waited ? last_->number > after : Clock::now() - last_->taken <= max_age)) {
        co_return last_;
      }
      if (stopped_) {
        if (last_ != nullptr) co_return last_;
        auto none = std::make_shared<Listing>();
        none->error = Error("the render server's watch has stopped");
        co_return none;
      }
      after = last_ != nullptr ? last_->number : 0;
      timer->expires_after(kForever);
      waiters_.push_back(timer);
      // The listing under way, or the one due within the age asked for, will do, unless it
      // started before what was asked for: then one is started now.
      const std::uint64_t need = required_;
      const bool under_way = started_ > after && started_ >= need;
      const bool due_soon =
          started_ >= need && next_due_ != Clock::time_point::max() && next_due_ - Clock::now() <= max_age;
      if (!under_way && !due_soon && !listing_wanted_) {
        listing_wanted_ = true;
        wake_task();
      }
    }
    // Registered and waiting in one stretch: the wake is posted to this executor, so it comes
    // after the wait has begun.
    co_await timer->async_wait(use_tuple);
    waited = true;
  }
}

std::shared_ptr<const Listing> FarmWatch::last() const {
  const std::lock_guard lock(mutex_);
  return last_;
}

Health FarmWatch::health() const {
  const std::lock_guard lock(mutex_);
  return health_;
}

std::optional<std::chrono::minutes> FarmWatch::silent_for(std::string_view uid) const {
  const std::lock_guard lock(mutex_);
  const auto it = silent_.find(std::string(uid));
  if (it == silent_.end()) return std::nullopt;
  return it->second;
}

void FarmWatch::invalidate() {
  {
    const std::lock_guard lock(mutex_);
    required_ = started_ + 1;
    if (listing_wanted_) return;
    listing_wanted_ = true;
  }
  wake_task();
}

void FarmWatch::page_seen() {
  const std::lock_guard lock(mutex_);
  page_seen_ = Clock::now();
}

void FarmWatch::on_health(std::function<void()> changed) {
  on_health_ = std::move(changed);
}

std::shared_ptr<FarmWatch::Subscription> FarmWatch::subscribe() {
  std::shared_ptr<Subscription> subscription(new Subscription(shared_from_this()));
  bool was_idle = false;
  {
    const std::lock_guard lock(mutex_);
    was_idle = subscriptions_.empty();
    subscriptions_.push_back(subscription.get());
    if (last_ != nullptr && last_->outcome != Listing::Outcome::Failed) {
      subscription->has_list_ = true;
      subscription->push(std::make_shared<const std::string>(event_frame("jobs", last_->answer)));
    }
  }
  // The first page turns the long period into the short one now, not at the end of it.
  if (was_idle) wake_task();
  return subscription;
}

void FarmWatch::use_journal(std::shared_ptr<journal::Journal> journal) {
  if (journal) {
    origins_.emplace(std::move(journal), readers_);
  } else {
    origins_.reset();
  }
}

void FarmWatch::broadcast(const std::string& frame) {
  const auto shared = std::make_shared<const std::string>(frame);
  const std::lock_guard lock(mutex_);
  for (auto* subscription : subscriptions_) subscription->push(shared);
}

std::size_t FarmWatch::streams() const {
  const std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

FarmWatch::Subscription::~Subscription() {
  const std::lock_guard lock(watch_->mutex_);
  std::erase(watch_->subscriptions_, this);
}

void FarmWatch::Subscription::push(Frame frame) {
  pending_.push_back(std::move(frame));
  wake(waiting_);
}

bool FarmWatch::Subscription::ended() const {
  const std::lock_guard lock(watch_->mutex_);
  return watch_->stopped_ && pending_.empty();
}

asio::awaitable<std::vector<Frame>> FarmWatch::Subscription::next(std::chrono::milliseconds wait) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  {
    const std::lock_guard lock(watch_->mutex_);
    if (!pending_.empty() || watch_->stopped_) co_return std::exchange(pending_, {});
    timer = std::make_shared<asio::steady_timer>(executor);
    timer->expires_after(wait);
    waiting_ = timer;
  }
  co_await timer->async_wait(use_tuple);
  const std::lock_guard lock(watch_->mutex_);
  waiting_.reset();
  co_return std::exchange(pending_, {});
}

}  // namespace vestrel::farm
