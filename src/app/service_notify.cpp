#include "app/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/logging.hpp"

// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc) and its matching sized delete,
// then mistakes the pair for a mismatch. The frame's new and delete are Asio's own and agree.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vestrel";

bool has_notify_socket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

// sd_notify: 0 when there is no NOTIFY_SOCKET, negative errno when the message did not go out.
// The environment is left as it is (unset_environment 0): other threads may read it meanwhile.
bool notify(const char* state) {
  const int sent = sd_notify(0, state);
  if (sent < 0)
    log::warn(kTarget, "Could not notify the service manager ({}): {}", state, std::strerror(-sent));
  return sent >= 0;
}

}  // namespace

void notify_ready() {
  if (has_notify_socket() && notify("READY=1")) log::debug(kTarget, "Told the service manager: ready");
}

void notify_stopping() {
  if (has_notify_socket() && notify("STOPPING=1")) log::debug(kTarget, "Told the service manager: stopping");
}

std::optional<std::chrono::microseconds> watchdog_period() {
  if (!has_notify_socket()) return std::nullopt;
  std::uint64_t usec = 0;
  const int enabled = sd_watchdog_enabled(0, &usec);
  if (enabled < 0) {
    log::warn(kTarget, "Ignoring the service manager's watchdog setting: {}", std::strerror(-enabled));
    return std::nullopt;
  }
  if (enabled == 0 || usec < 2) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

struct ServiceWatchdog::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool stopped = false;  // touched on the timer's executor only
};

namespace {

asio::awaitable<void> ping(std::shared_ptr<ServiceWatchdog::State> state,
                           std::chrono::microseconds period,
                           ServiceWatchdog::Serving serving) {
  bool failing = false;
  bool held = false;
  while (!state->stopped) {
    state->timer.expires_after(period);
    auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || state->stopped) co_return;
    const bool hold = serving && !serving(period);
    if (hold != held) {
      if (hold) {
        log::warn(kTarget,
                  "Not pinging the service manager's watchdog: the dashboard is not accepting connections");
      } else {
        log::info(kTarget, "Pinging the service manager's watchdog again: the dashboard accepts connections");
      }
      held = hold;
    }
    if (hold) continue;
    // A socket that refuses the pings is reported once, not twice a period for ever.
    const int sent = sd_notify(0, "WATCHDOG=1");
    if (sent < 0 && !failing) {
      log::warn(kTarget, "Could not notify the service manager (WATCHDOG=1): {}", std::strerror(-sent));
    }
    failing = sent < 0;
  }
}

}  // namespace

ServiceWatchdog::ServiceWatchdog(const asio::any_io_executor& executor, Serving serving) {
  const auto period = watchdog_period();
  if (!period) return;
  log::debug(kTarget, "Pinging the service manager's watchdog every {} ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(*period).count());
  state_ = std::make_shared<State>(executor);
  asio::co_spawn(executor, ping(state_, *period, std::move(serving)), asio::detached);
}

ServiceWatchdog::~ServiceWatchdog() {
  if (!state_) return;
  // The timer belongs to its executor's thread; dispatch runs this at once when that is the
  // caller's, and queues it otherwise.
  asio::dispatch(state_->timer.get_executor(), [state = state_] {
    state->stopped = true;
    state->timer.cancel();
  });
}

}  // namespace vestrel
