// File: run_end.hpp
// How a Generate run of the dashboard ended, as the page is told of it: on the live streams (the
// "run" event) within a moment of its end, and in /api/status's "last_run" for pages that poll.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "journal/journal.hpp"
#include "run/submission.hpp"
#include "web/generation_marker.hpp"

namespace vestrel::farm {
class FarmWatch;  // farm/watch.hpp
}

namespace vestrel::web {

struct GenerationEnd {
  std::optional<journal::RunId> run;  // the run's number in the journal, when it is known
  bool completed = false;
  std::size_t submitted = 0;
  std::string report;               // the failure's report as the operator sees it; empty on success
  std::optional<std::string> hint;  // what the operator may do about the failure
};

// The end of a run from what the processing run returned: the jobs it submitted, or the error's
// report (core/error.hpp's format_error_report) and hint (run/failure_hint.hpp). A run stopped
// for the shutdown did not complete; its report says it stopped.
GenerationEnd generation_end(const Result<std::vector<SubmittedJob>>& outcome, const Config& config);

// What the page shows of an end: "Run 12: Submitted 39 jobs", "Submitted 39 jobs" when the run's
// number is not known, "Run 12 failed: {the report's first line}" or "Generation failed: ...".
std::string generation_end_message(const GenerationEnd& end);

// {"run":12 or null,"completed":...,"submitted":...,"message":...,"report":...,"hint":... or null,
// "ended_at":RFC 3339 local time, in whole seconds}
std::string generation_end_json(const GenerationEnd& end, const LocalTime& ended);

// The last end of this server's Generate runs. Thread-safe; the lock is held only to read or write.
class LastGenerationEnd {
 public:
  void set(std::string json);
  // The end's JSON text, or nullopt before the first run has ended.
  std::optional<std::string> json() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> json_;
};

// Web mode calls this once when a Generate run has ended: the end is kept for /api/status and
// sent to the live streams as a "run" event (when there is a watch).
void generation_ended(const std::shared_ptr<LastGenerationEnd>& last,
                      const std::shared_ptr<farm::FarmWatch>& farm,
                      const GenerationEnd& end);

}  // namespace vestrel::web
