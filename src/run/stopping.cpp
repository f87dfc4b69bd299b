#include "run/stopping.hpp"

#include <string_view>

#include "core/logging.hpp"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::processor";
// The message of a stop's error. A failure's message is a peer's or a step's text, never this.
constexpr std::string_view kStopped = "Stopped by signal";

}  // namespace

Error stopped_before_submission() {
  log::warn(kTarget, "Stopped by signal");
  return Error(std::string(kStopped));
}

Error stopped_during_submission(std::size_t done, std::size_t total) {
  log::warn(kTarget, "Stopped by signal after submitting {} of {} jobs", done, total);
  return Error(std::string(kStopped));
}

bool is_stop(const Error& error) {
  return error.cause() == nullptr && error.message() == kStopped;
}

}  // namespace vestrel
