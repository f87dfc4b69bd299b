#include "core/threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <utility>

namespace vestrel {

namespace {

// Linux's limit for a thread's name, without its terminating NUL.
constexpr std::size_t kMaxNameSize = 15;

// Every asynchronous signal blocked on the calling thread while this lives: a new thread starts
// with the mask of the thread that starts it, so it never runs a moment with them unblocked.
class AsynchronousSignalsBlocked {
 public:
  AsynchronousSignalsBlocked() {
    sigset_t blocked;
    sigfillset(&blocked);
    // Blocking these would turn a fault into an endless loop or an undefined outcome.
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~AsynchronousSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked&) = delete;
  AsynchronousSignalsBlocked& operator=(const AsynchronousSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace

std::jthread start_thread(std::string_view name, std::function<void(std::stop_token)> run) {
  const AsynchronousSignalsBlocked blocked;
  return std::jthread(
      [name = std::string(name.substr(0, kMaxNameSize)), run = std::move(run)](std::stop_token stop) mutable {
        pthread_setname_np(pthread_self(), name.c_str());
        run(std::move(stop));
      });
}

}  // namespace vestrel
