// File: service_notify.hpp
// What web mode tells the service manager (systemd's notification protocol, through
// libsystemd's sd-daemon): that it is ready once the dashboard accepts connections, that it is
// stopping once shutdown begins, and, when the unit asks for a watchdog, that it is still alive.
// Without NOTIFY_SOCKET in the environment (not run by systemd, or by a unit that is not
// Type=notify) none of it does anything.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vestrel {

// "READY=1": the dashboard's socket is bound and accepts connections.
void notify_ready();

// "STOPPING=1": shutdown has begun.
void notify_stopping();

// How often to send "WATCHDOG=1": half the interval that the service manager set in
// WATCHDOG_USEC (for this process, when WATCHDOG_PID names one), or nullopt when it asked for no
// watchdog or there is no NOTIFY_SOCKET.
std::optional<std::chrono::microseconds> watchdog_period();

// Sends "WATCHDOG=1" every watchdog_period() from a timer on `executor`, for as long as this
// object lives; does nothing when no watchdog is asked for. The pings come from the runtime
// itself, not from a thread of their own, so a runtime that stops running its handlers stops
// them too, and the service manager restarts the service. When `serving` is set, a ping is sent
// only while it holds (it is given the period, and is called on the executor): a process whose
// runtime runs but which serves nobody is restarted too.
class ServiceWatchdog {
 public:
  using Serving = std::function<bool(std::chrono::microseconds period)>;
  explicit ServiceWatchdog(const boost::asio::any_io_executor& executor, Serving serving = {});
  // Cancels the timer (on the executor). The executor must outlive this call.
  ~ServiceWatchdog();
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

  struct State;  // the timer, shared with the coroutine that waits on it

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vestrel
