// File: server.hpp
// Web mode: the dashboard's HTTP server on WEB_BIND (0.0.0.0 unless set) and WEB_PORT.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "web/connection_caps.hpp"
#include "web/event_streams.hpp"
#include "web/listener_health.hpp"

namespace vestrel {
class ThreadPool;  // core/thread_pool.hpp
}

namespace vestrel::web {

class Router;  // web/router.hpp

// Where connections are served. Each worker is an executor run by exactly one thread (an
// io_context per thread): accepted connections are handed to them in turn, and a connection's
// reads, writes, deadline and handlers then never run concurrently, with no strand or lock
// between them. With no workers, connections run on strands of the server's own executor, which
// any number of threads may run.
using Workers = std::vector<boost::asio::any_io_executor>;

// Serves until `stop` is requested, then shuts down in order and returns success:
//  1. logs "Shutting down" and stops accepting;
//  2. closes idle connections at once; a request being read or answered is finished and its
//     answer says "Connection: close"; an event stream ends at once, its wait cancelled;
//  3. background generation runs stop at their next safe point and log out of the NAS;
//  4. waits for 2 and 3 for up to ServerLimits::drain_timeout, then logs "Web server stopped".
// Work still in flight at the bound is left to end with the process. Returns an error only when
// binding or serving fails.
boost::asio::awaitable<Status> start_web_server(Config config,
                                                Workers workers = {},
                                                std::stop_token stop = {});

// What one client may cost the server. A request over a size limit is answered 431 or 413 and
// its connection closed; a connection that misses a deadline is closed without an answer.
struct ServerLimits {
  std::uint32_t header_bytes = 16 * 1024;
  std::uint64_t body_bytes = std::uint64_t{64} * 1024;  // no handler reads a body; enough for any small form
  // From the accept (or the first byte of a further request) until the request has been read.
  std::chrono::milliseconds request_timeout{30'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Each write of a response must complete in this time.
  std::chrono::milliseconds write_timeout{30'000};
  // Once a shutdown begins: how long requests in flight and background runs may take to end.
  std::chrono::milliseconds drain_timeout{10'000};
  // Event streams open at once in the process; a further one is answered 503.
  std::size_t event_streams = kMaxEventStreams;
  // The longest one request to the render server may take when NEXRENDER_TIMEOUT sets no limit:
  // a render server that hangs must not hold connections, and their descriptors, for ever.
  std::chrono::seconds render_server_timeout{60};
  // Connections open at once (see connection_caps_for); nullopt: sized from the open-files limit
  // when the server starts.
  std::optional<ConnectionCapSizes> connection_caps;
};

// start_web_server with the given limits; `listening` (if set) gets the bound port once
// connections are accepted. For tests, which need short deadlines and an ephemeral port, and for
// the program, which tells the service manager when it is ready.
// `job_list_readers` is the program's pool for reading long job lists, or nullptr for none.
// `more_routes` (if set) adds routes after the dashboard's own: tests serve their own handlers
// through the real connections with it. `listener` (if set) hears of every accept and every
// failure of the listener, for the service manager's watchdog.
boost::asio::awaitable<Status> serve_web(Config config,
                                         ServerLimits limits,
                                         std::function<void(std::uint16_t port)> listening,
                                         Workers workers = {},
                                         std::stop_token stop = {},
                                         ThreadPool* job_list_readers = nullptr,
                                         std::function<void(Router&)> more_routes = {},
                                         std::shared_ptr<ListenerHealth> listener = {});

}  // namespace vestrel::web
