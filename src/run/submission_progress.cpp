/*
 * Turns the submission loop's counts into one line of text and shows it when the logger's status
 * line could be claimed. The constructor claims that line, starts the clock and draws zero
 * progress; each later advance formats the line afresh, unless the last draw is too recent. The
 * rate is the average since construction, not the current speed, so the time left reacts slowly
 * when the server's pace changes.
 */
#include "run/submission_progress.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vestrel {

namespace {

constexpr std::size_t kBarWidth = 20;

std::string time_left(double seconds) {
  // Rounded up before the split into units, so 59.2 seconds becomes 60 and reads "1 min 00 s".
  const auto whole = static_cast<long long>(std::ceil(seconds));
  if (whole < 60) return fmt::format("{} s", whole);
  if (whole < 3600) return fmt::format("{} min {:02} s", whole / 60, whole % 60);
  return fmt::format("{} h {:02} min", whole / 3600, whole % 3600 / 60);
}

}  // namespace

std::string format_progress(std::size_t done,
                            std::size_t total,
                            std::chrono::steady_clock::duration elapsed) {
  if (done > total) done = total;
  const std::size_t filled = total == 0 ? kBarWidth : done * kBarWidth / total;
  std::string bar(filled, '=');
  if (filled < kBarWidth) {
    // The head takes a column of its own: 120 of 390 gives 6 '=', the '>' and 13 spaces.
    bar += '>';
    bar.append(kBarWidth - filled - 1, ' ');
  }
  std::string line = fmt::format("Submitting {}/{} [{}]", done, total, bar);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (done == 0 || seconds <= 0) return line;
  const double rate = static_cast<double>(done) / seconds;
  if (rate >= 10) {
    line += fmt::format(" {:.0f} jobs/s", rate);
  } else {
    line += fmt::format(" {:.1f} jobs/s", rate);
  }
  line += ", " + time_left(static_cast<double>(total - done) / rate) + " left";
  return line;
}

SubmissionProgress::SubmissionProgress(std::size_t total)
    : line_(log::StatusLine::claim()), total_(total), start_(Clock::now()), last_draw_(start_) {
  if (line_) line_->show(format_progress(0, total_, Clock::duration::zero()));
}

SubmissionProgress::~SubmissionProgress() = default;  // the line's holder erases it

void SubmissionProgress::advance(std::size_t done) {
  if (!line_) return;
  const auto now = Clock::now();
  if (now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  line_->show(format_progress(done, total_, now - start_));
}

}  // namespace vestrel
