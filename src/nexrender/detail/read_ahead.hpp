// File: read_ahead.hpp
// Records of a long job list read on another thread, ahead of the reader in order. Private to
// src/nexrender.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

#include "nexrender/job_list_json.hpp"
#include "nexrender/job_summary.hpp"

namespace vestrel::nexrender::detail {

// Where a reader ahead may start in [from, end): the "{" of the first record after `from` that
// follows another as the render server writes them, each with its uid first; nullptr when
// there is none. A text cannot hold what it looks for, but a nested list of objects with a uid
// first can: that costs only a wasted read ahead.
const char* next_record_start(const char* from, const char* end);

// The records from what looks like the start of a record, in text that is at hand up to `end`,
// read by RecordScanner. They count only if the reader in order comes to exactly that place,
// between two elements of the list: then they are the summaries that it would have made itself
// (the scanner reads a record alike wherever its reading started), and it goes on from where this
// one stopped. The read stops at the first record the scanner gives up on, at the end of the
// list, at `next` (where the next one starts), or when abandoned.
class ReadAhead {
 public:
  // `as_text`: the summaries are written to a JobListJson (text()) instead of kept.
  ReadAhead(const char* start, const char* next, const char* end, bool as_text)
      : start_(start), stop_(start), next_(next), end_(end), as_text_(as_text) {}

  const char* start() const { return start_; }

  // On another thread: reads the part, unless the reader in order has taken it back first.
  void run() noexcept;

  // By the reader in order, once: true when the part has been read (stop(), summaries() and
  // text() then hold what it gave), after waiting for a read under way; false when no thread had
  // taken it up yet, and none ever will.
  bool finish();
  // finish(), for a part the reader in order has gone past: a read under way stops at its next
  // record.
  void abandon();

  // The end of the last record read (start() when none), and its summaries, to be taken.
  const char* stop() const { return stop_; }
  std::vector<JobSummary>& summaries() { return summaries_; }
  // The summaries as text, once any has been read with `as_text`.
  const JobListJson& text() const { return *text_; }

 private:
  void read() noexcept;

  const char* start_;
  const char* stop_;
  const char* next_;
  const char* end_;
  bool as_text_;
  std::vector<JobSummary> summaries_;
  std::optional<JobListJson> text_;
  std::atomic<int> state_{0};
  std::atomic<bool> abandoned_{false};
};

}  // namespace vestrel::nexrender::detail
