// File: thread_pool.hpp
// Threads that run short tasks handed to them by the rest of the program (the parts of a long
// job list that are read ahead of the reader in order). The program has one such pool, sized
// where its runtime's threads are; its threads are started with start_thread (threads.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vestrel {

class ThreadPool {
 public:
  // Starts `threads` threads, or as many as can be had (threads() says how many).
  explicit ThreadPool(unsigned threads);
  // Waits for the tasks under way; those still queued are dropped unrun.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t threads() const { return threads_.size(); }

  // Runs `task` on the first thread that is free, the tasks in the order they were posted.
  void post(std::function<void()> task);

  // Tasks will come one after another for a while (a long list has started to arrive, and its
  // parts are posted as it does): the threads wake now and look for them, rather than sleep,
  // until as many calls of burst_ended() have come (or, for a burst that stalls, a short while
  // has passed), so that none has to wake for a task: waking a sleeping thread can take longer
  // than such a task.
  void burst_begins();
  void burst_ended();

 private:
  void run(const std::stop_token& stop);
  void look_for_tasks(const std::stop_token& stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};  // tasks_.size(), for looking without the lock
  std::atomic<int> bursts_{0};          // bursts under way
  std::uint64_t begun_ = 0;             // how many bursts have begun
  std::vector<std::jthread> threads_;
};

}  // namespace vestrel
