/*
 * Turns the result of a Generate run into what the page is told. generation_end sorts the result
 * into success or failure, generation_end_json adds the message and the time, and generation_ended
 * stores that text and broadcasts it. LastGenerationEnd holds the latest text behind a mutex, so
 * storing and reading may happen on different threads.
 */
#include "web/run_end.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <utility>

#include "farm/watch.hpp"
#include "run/failure_hint.hpp"
#include "run/stopping.hpp"

namespace vestrel::web {

namespace json = boost::json;

namespace {

// The report's first line without "Error: ": the failure itself, without its causes.
std::string first_line(std::string_view report) {
  // For a report without a line break find gives npos, and substr then takes the whole text.
  // "Error: disk full\nCaused by ..." ends up as "disk full".
  std::string_view line = report.substr(0, report.find('\n'));
  if (line.starts_with("Error: ")) line.remove_prefix(7);
  return std::string(line);
}

}  // namespace

// Leaves `run` unset, since neither argument carries the run's number. Until it is filled in, the
// message has no "Run 12" and the JSON has a null "run".
GenerationEnd generation_end(const Result<std::vector<SubmittedJob>>& outcome, const Config& config) {
  GenerationEnd end;
  if (outcome) {
    end.completed = true;
    end.submitted = outcome->size();
    return end;
  }
  end.report = format_error_report(outcome.error());
  // A stop was asked for, so it keeps its report but gets no hint.
  if (!is_stop(outcome.error())) end.hint = failure_hint(outcome.error(), {.config = &config});
  return end;
}

std::string generation_end_message(const GenerationEnd& end) {
  if (end.completed) {
    const std::string submitted = fmt::format("Submitted {} jobs", end.submitted);
    return end.run ? fmt::format("Run {}: {}", *end.run, submitted) : submitted;
  }
  const std::string failure = first_line(end.report);
  return end.run ? fmt::format("Run {} failed: {}", *end.run, failure)
                 : fmt::format("Generation failed: {}", failure);
}

std::string generation_end_json(const GenerationEnd& end, const LocalTime& ended) {
  json::object object;
  if (end.run) {
    object["run"] = *end.run;
  } else {
    object["run"] = nullptr;
  }
  object["completed"] = end.completed;
  object["submitted"] = end.submitted;
  object["message"] = generation_end_message(end);
  object["report"] = end.report;
  if (end.hint) {
    object["hint"] = *end.hint;
  } else {
    object["hint"] = nullptr;
  }
  // Only the instant of a copy is floored; the other parts of the local time stay as they were
  // given.
  LocalTime whole = ended;
  whole.instant = std::chrono::floor<std::chrono::seconds>(whole.instant);
  object["ended_at"] = format_rfc3339(whole);
  return json::serialize(object);
}

void LastGenerationEnd::set(std::string json) {
  const std::lock_guard lock(mutex_);
  json_ = std::move(json);
}

// Returns a copy made under the lock, so the caller can use the text while another run's end
// replaces it.
std::optional<std::string> LastGenerationEnd::json() const {
  const std::lock_guard lock(mutex_);
  return json_;
}

void generation_ended(const std::shared_ptr<LastGenerationEnd>& last,
                      const std::shared_ptr<farm::FarmWatch>& farm,
                      const GenerationEnd& end) {
  // Built once, so the stored text and the event carry the same "ended_at". Either pointer may be
  // null, and that step is then skipped.
  std::string json = generation_end_json(end, local_now());
  // Kept first, so that a page that asks for the status on hearing the event finds it there.
  if (last) last->set(json);
  if (farm) farm->broadcast(farm::event_frame("run", json));
}

}  // namespace vestrel::web
