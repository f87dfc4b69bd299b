// File: submission_progress.hpp
// The submission loop's progress on a terminal: one status line below the log records,
//   Submitting 120/390 [======>             ] 31 jobs/s, 9 s left
// drawn through the logger's status line, so it appears only where that exists: standard error
// is a terminal and VESTREL_PROGRESS is not "off". Elsewhere it costs a clock read per job.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/logging.hpp"

namespace vestrel {

// The line after `done` of `total` jobs in `elapsed`: the count, a bar of 20 columns, and once a
// job is done the rate (whole jobs a second from 10 on, one decimal below) and the time left at
// that rate, rounded up ("9 s", "4 min 05 s", "1 h 02 min").
std::string format_progress(std::size_t done, std::size_t total, std::chrono::steady_clock::duration elapsed);

// One loop's line: drawn at 0 of `total` on construction, erased on destruction, however the loop
// ends. When another run holds the terminal's line (two runs of web mode), this one shows nothing.
class SubmissionProgress {
 public:
  explicit SubmissionProgress(std::size_t total);
  ~SubmissionProgress();
  SubmissionProgress(const SubmissionProgress&) = delete;
  SubmissionProgress& operator=(const SubmissionProgress&) = delete;

  // After each job. Redrawn at most ten times a second; the jobs between two draws show at the next.
  void advance(std::size_t done);

  static constexpr std::chrono::milliseconds kRedrawInterval{100};

 private:
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<log::StatusLine> line_;
  std::size_t total_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace vestrel
