/*
 * Logs a stop as a warning and returns it as an error of kind Stopped, the mark by which is_stop
 * later tells it from a failure.
 */
#include "run/stopping.hpp"

#include <string_view>

#include "core/logging.hpp"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::processor";
constexpr std::string_view kStopped = "Stopped by signal";

}  // namespace

Error stopped_before_submission() {
  log::warn(kTarget, "Stopped by signal");
  return Error(std::string(kStopped), ErrorKind::Stopped);
}

Error stopped_during_submission(std::size_t done, std::size_t total) {
  log::warn(kTarget, "Stopped by signal after submitting {} of {} jobs", done, total);
  // The counts go to the log only; the error's text is the same as before submission.
  return Error(std::string(kStopped), ErrorKind::Stopped);
}

bool is_stop(const Error& error) {
  return error.kind() == ErrorKind::Stopped;
}

}  // namespace vestrel
