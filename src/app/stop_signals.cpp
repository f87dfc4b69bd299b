#include "app/stop_signals.hpp"

#include <pthread.h>

#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "core/logging.hpp"

namespace vestrel {

namespace asio = boost::asio;

struct StopSignals::State {
  explicit State(const asio::any_io_executor& executor) : signals(executor, SIGINT, SIGTERM) {}
  asio::signal_set signals;
  std::function<void(int)> on_first;
  std::atomic<int> first{0};
  bool listening = true;  // on the executor only
};

namespace {

// The wait holds the state, so that a signal already on its way when listening ends finds it.
void listen(const std::shared_ptr<StopSignals::State>& state) {
  state->signals.async_wait([state](const boost::system::error_code& ec, int signal) {
    if (ec || !state->listening) return;
    if (state->first.load() != 0) {
      // The operator does not want to wait for the orderly stop.
      log::erase_status_line();
      std::_Exit(status_after_signal(signal));
    }
    state->first.store(signal);
    listen(state);  // before on_first, so that a second signal is heard while it runs
    state->on_first(signal);
  });
}

}  // namespace

StopSignals::StopSignals(const asio::any_io_executor& executor, std::function<void(int signal)> on_first)
    : state_(std::make_shared<State>(executor)) {
  state_->on_first = std::move(on_first);
  listen(state_);
}

StopSignals::~StopSignals() {
  state_->listening = false;
  // clear() restores the default action, which would end the process; so the signals wait,
  // blocked, until they are ignored, and setting SIG_IGN discards any that came meanwhile.
  const BlockedStopSignals blocked;
  boost::system::error_code ignored;
  state_->signals.clear(ignored);
  state_->signals.cancel(ignored);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
}

BlockedStopSignals::BlockedStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_);
}

BlockedStopSignals::~BlockedStopSignals() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignals::received() const {
  return state_->first.load();
}

}  // namespace vestrel
