// File: run_lock.hpp
// The lock that keeps two generation runs on one host from overlapping when SKIP_EXISTING_JOBS is
// on: each run lists the render queue and then submits what it did not find, so two runs side by
// side would both submit everything. The lock is flock(2) on a file (VESTREL_LOCK_FILE), shared by
// every process that uses the same file: one-time runs, web mode's background runs, the timer's.
// The kernel releases it when the holder's descriptor closes, however the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <stop_token>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace vestrel {

// The held lock; released when destroyed.
class RunLock {
 public:
  RunLock() = default;
  explicit RunLock(int fd) : fd_(fd) {}
  ~RunLock();
  RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RunLock& operator=(RunLock&& other) noexcept;

 private:
  int fd_ = -1;
};

// Takes the exclusive lock on `path`, creating the file when it is missing. When another run
// holds it, logs "Waiting for the run in progress to finish" once and waits for it, looking at
// `stop` all the while: a stop ends the wait at once with stopped_before_submission's error.
// Fails with "Failed to open the lock file {path}" or "Failed to lock {path}", the system's
// reason as the cause.
boost::asio::awaitable<Result<RunLock>> acquire_run_lock(std::string path, std::stop_token stop);

}  // namespace vestrel
