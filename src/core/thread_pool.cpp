#include "core/thread_pool.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "core/threads.hpp"

namespace vestrel {

namespace {

// How long a thread looks for the next task of a burst before it sleeps all the same (a list
// that stalls). Waking a sleeping thread took 50 to 400 microseconds on a virtual machine.
constexpr auto kLookFor = std::chrono::milliseconds(20);
// Looks for a task before sleeping, outside a burst too: a millisecond or two at most. Each look
// gives way to any other thread that is ready to run on this processor, such as the one
// receiving the list.
constexpr int kSpins = 1500;

}  // namespace

ThreadPool::ThreadPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.push_back(start_thread("vestrel-reader", [this](const std::stop_token& stop) { run(stop); }));
    } catch (const std::system_error&) {
      break;  // fewer threads
    }
  }
}

ThreadPool::~ThreadPool() {
  // Each jthread asks its thread to stop, which wakes it from its wait, and joins it.
  threads_.clear();
}

void ThreadPool::post(std::function<void()> task) {
  {
    const std::scoped_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
  }
  ready_.notify_one();
}

void ThreadPool::burst_begins() {
  bursts_.fetch_add(1, std::memory_order_relaxed);
  {
    const std::scoped_lock lock(mutex_);
    ++begun_;
  }
  ready_.notify_all();
}

void ThreadPool::burst_ended() {
  bursts_.fetch_sub(1, std::memory_order_relaxed);
}

void ThreadPool::run(const std::stop_token& stop) {
  std::uint64_t seen = 0;  // of begun_
  bool look = false;       // look for a task before sleeping
  while (!stop.stop_requested()) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (!look && !ready_.wait(lock, stop, [&] { return !tasks_.empty() || begun_ != seen; })) return;
      seen = begun_;
      if (tasks_.empty()) {
        lock.unlock();
        look_for_tasks(stop);
        lock.lock();
      }
      look = false;
      if (tasks_.empty()) continue;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    task();
    // The next task of a burst is on its way: sleeping now would mean waking for it.
    look = bursts_.load(std::memory_order_relaxed) > 0;
  }
}

// Until a task is queued: for a moment, or while a burst is under way (kLookFor at most).
void ThreadPool::look_for_tasks(const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + kLookFor;
  for (int spins = 0; queued_.load(std::memory_order_acquire) == 0 && !stop.stop_requested(); ++spins) {
    if (spins >= kSpins &&
        (bursts_.load(std::memory_order_relaxed) == 0 || std::chrono::steady_clock::now() > until))
      return;
    std::this_thread::yield();
  }
}

}  // namespace vestrel
