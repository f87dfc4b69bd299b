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

// Where a reader ahead may start: the render server writes each record with its uid first, so
// this is how one record ends and the next begins ("{" is at offset 2). A text cannot hold these
// bytes, its quote would end it; in a nested list of objects they cost only a wasted read ahead.
inline constexpr std::string_view kRecordBoundary = R"(},{"uid":)";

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
