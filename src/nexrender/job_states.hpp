// File: job_states.hpp
// The render server's job states as Vestrel reads them, in one place for every part that acts on
// them: stopping, the dashboard's counts and progress, skipping the jobs a run finds on the
// server, and the clean-up. States are exact, case-sensitive texts.
//
// The server queues a job ("queued") and marks it "picked" when a worker takes it. A worker then
// reports "started", or, newer ones, "render:<step>" for each step it runs ("render:dorender"
// while After Effects renders), and finally "finished" or "error". "processing" is reported by
// some workers in between. Any other state ("created", "pending", a worker's own) is neither
// active nor completed and is left alone.
#pragma once

#include <string_view>

namespace vestrel::nexrender {

inline constexpr std::string_view kQueuedState = "queued";
inline constexpr std::string_view kFinishedState = "finished";
inline constexpr std::string_view kFailedState = "error";
// The prefix of the states a worker reports for each step of a render.
inline constexpr std::string_view kRenderStepPrefix = "render:";

// Waiting for a worker or being worked on: "queued", "picked", "started", "processing", or any
// state that begins with "render:". Stopping a job deletes it in one of these states.
constexpr bool is_active_state(std::string_view state) {
  return state == kQueuedState || state == "picked" || state == "started" || state == "processing" ||
         state.starts_with(kRenderStepPrefix);
}

constexpr bool is_finished_state(std::string_view state) {
  return state == kFinishedState;
}

constexpr bool is_failed_state(std::string_view state) {
  return state == kFailedState;
}

// Done, for better or worse: what the clean-up removes.
constexpr bool is_completed_state(std::string_view state) {
  return is_finished_state(state) || is_failed_state(state);
}

}  // namespace vestrel::nexrender
