// File: stop_signals.hpp
// SIGINT and SIGTERM while a mode runs. The first asks for an orderly stop; a second ends the
// process at once, with the status a shell reports for a process that signal ended.
#pragma once

#include <signal.h>

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace vestrel {

// 130 after SIGINT, 143 after SIGTERM.
constexpr int status_after_signal(int signal) {
  return 128 + signal;
}

// SIGINT and SIGTERM blocked on the calling thread while this lives.
class BlockedStopSignals {
 public:
  BlockedStopSignals();
  ~BlockedStopSignals();
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

 private:
  sigset_t previous_;
};

class StopSignals {
 public:
  // Listens from now on, on `executor` (the root task's). `on_first` runs there, once, with the
  // first signal's number; a second signal calls std::_Exit(status_after_signal(it)) without
  // waiting for anything.
  StopSignals(const boost::asio::any_io_executor& executor, std::function<void(int signal)> on_first);
  // Stops listening: from then on SIGINT and SIGTERM are ignored, for as long as the process
  // lives. The mode has ended and its outcome is decided; a signal that comes while the process
  // winds down must not turn a run that completed into one killed by that signal. Meant for the
  // thread that receives the signals (see run_app): it blocks them on its own while it switches.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal's number, 0 while none has come.
  int received() const;

  struct State;  // the signal set and what it has heard; shared with the pending wait

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vestrel
