// File: web_state.hpp
// What every request handler of the dashboard server receives: the configuration (read-only),
// the generation marker that all handlers and background runs share, the work in flight that the
// server's shutdown waits for, and the slots of the event streams.
#pragma once

#include <memory>

#include "core/config.hpp"
#include "web/event_streams.hpp"
#include "web/generation_marker.hpp"
#include "web/in_flight.hpp"

namespace vestrel {
class ThreadPool;  // core/thread_pool.hpp
}

namespace vestrel::web {

struct WebState {
  Config config;
  std::shared_ptr<GenerationMarker> last_generation = std::make_shared<GenerationMarker>();
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  // A handler that answers with a stream takes its slot here first (ServerLimits::event_streams).
  std::shared_ptr<EventStreams> event_streams = std::make_shared<EventStreams>(kMaxEventStreams);
  // The program's pool, on which the rest of a long job list is read; nullptr for none.
  ThreadPool* job_list_readers = nullptr;
};

}  // namespace vestrel::web
