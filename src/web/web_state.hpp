// File: web_state.hpp
// What every request handler of the dashboard server receives: the configuration (read-only),
// the generation marker that all handlers and background runs share, the run journal and how the
// last Generate run ended, the work in flight that the server's shutdown waits for, and the slots
// of the event streams.
#pragma once

#include <memory>

#include "core/config.hpp"
#include "farm/watch.hpp"
#include "journal/journal.hpp"
#include "run/run_record.hpp"
#include "web/event_streams.hpp"
#include "web/generation_marker.hpp"
#include "web/in_flight.hpp"
#include "web/long_actions.hpp"
#include "web/run_end.hpp"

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
  // Web mode's watch over the render server, which the handlers read their lists from; without
  // it (handlers tested alone) each handler lists for itself.
  std::shared_ptr<farm::FarmWatch> farm{};
  // The one action over many jobs that may run at a time, and its progress.
  std::shared_ptr<LongActions> actions = std::make_shared<LongActions>();
  // The run journal, opened once at the server's start, in which every Generate run is recorded
  // (run/run_record.hpp), which /api/runs reads and the job list takes each job's run from;
  // nullptr when it is off or could not be opened.
  std::shared_ptr<RunJournal> journal{};
  // How the last Generate run of this server ended, for /api/status.
  std::shared_ptr<LastGenerationEnd> last_end = std::make_shared<LastGenerationEnd>();

  // The journal's file itself, sharing the journal's lifetime; nullptr without one.
  std::shared_ptr<journal::Journal> journal_file() const {
    return journal ? std::shared_ptr<journal::Journal>(journal, &journal->journal) : nullptr;
  }
};

}  // namespace vestrel::web
