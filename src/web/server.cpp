#include "web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "core/logging.hpp"
#include "run/run_record.hpp"
#include "web/connection.hpp"
#include "web/idle_release.hpp"
#include "web/job_api.hpp"
#include "web/listen_address.hpp"

// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc) and its matching sized delete,
// then mistakes the pair for a mismatch. The frame's new and delete are Asio's own and agree.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel::web {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vestrel::web";
constexpr auto kDrainPoll = 10ms;
constexpr std::string_view kAcceptTarget = "http::accept";
// Room for a burst of connections while the accept loop catches up: a full queue drops SYNs, and
// a client (the health prober among them) then waits a second for its retransmission.
constexpr int kBacklog = 1024;
constexpr std::uint64_t kReactorFiles = 3;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Errors that concern only the connection being accepted: it is gone, the listener is fine.
bool connection_only(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

// Where the shutdown begins, on the listener's strand: nothing more is accepted, and everything in
// flight hears of it (connections on their own executors, runs through their stop token).
void begin_shutdown(tcp::acceptor& acceptor, InFlight& in_flight) {
  log::info(kTarget, "Shutting down");
  boost::system::error_code ignored;
  acceptor.close(ignored);
  in_flight.begin_shutdown();
}

// Waits on the listener's strand until nothing is in flight or the bound has passed; returns
// what is still in flight. Connections and runs end on other threads, so it looks again every
// few milliseconds rather than be woken across threads.
asio::awaitable<std::size_t> drain(const InFlight& in_flight, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (in_flight.count() > 0 && Clock::now() < deadline) {
    timer.expires_at(std::min(deadline, Clock::now() + kDrainPoll));
    co_await timer.async_wait(use_tuple);
  }
  co_return in_flight.count();
}

// The listener and its shutdown. Runs on a strand of its own, so that a shutdown asked for from
// any thread meets the accept loop between two steps. Connections go to `workers`, or to strands
// of `base` when there are none.
asio::awaitable<Status> listen_and_serve(Config config,
                                         ServerLimits limits,
                                         std::function<void(std::uint16_t port)> listening,
                                         Workers workers,
                                         asio::any_io_executor base,
                                         std::stop_token stop,
                                         ThreadPool* job_list_readers,
                                         std::function<void(Router&)> more_routes,
                                         std::shared_ptr<ListenerHealth> listener) {
  const std::uint16_t port = config.web_port;
  const auto address = parse_bind_address(config.web_bind);
  if (!address) co_return std::unexpected(address.error());
  // The one task that lists the render server's jobs for every page, stream and handler. Its
  // listings have a shorter limit of their own when NEXRENDER_TIMEOUT sets none.
  Config watched = config;
  if (!watched.nexrender_timeout) {
    watched.nexrender_timeout =
        std::min<std::chrono::seconds>(limits.render_server_timeout, farm::FarmWatch::kListingLimit);
  }
  const auto watch = farm::FarmWatch::create(asio::make_strand(base), watched, job_list_readers);
  if (!config.nexrender_timeout) config.nexrender_timeout = limits.render_server_timeout;
  WebState state{std::move(config)};
  state.job_list_readers = job_list_readers;
  state.journal = open_run_journal(state.config, "the dashboard's runs are not recorded");
  state.event_streams = std::make_shared<EventStreams>(limits.event_streams);
  state.farm = watch;
  // The jobs of the pages' lists carry the runs that submitted them.
  watch->use_journal(state.journal_file());
  Router router = make_router();
  if (more_routes) more_routes(router);
  // A worker's io_context opens its reactor's descriptors (epoll, its wake-up event, its timer)
  // with its first connection, so those are not open yet.
  const std::uint64_t in_use = open_files_in_use() + kReactorFiles * workers.size();
  const ConnectionCapSizes caps =
      limits.connection_caps ? *limits.connection_caps : connection_caps_for(open_files_limit(), in_use);
  log::debug(kTarget, "Connections: at most {} open, {} from one client address, {} more for /healthz",
             caps.total, caps.per_address, caps.reserve);
  auto served = std::make_shared<const Served>(
      Served{std::move(state), std::move(router), limits, std::make_shared<ConnectionCaps>(caps)});
  const auto in_flight = served->state.in_flight;
  watch->on_health(
      [weak = std::weak_ptr<const Served>(served), watch = std::weak_ptr<farm::FarmWatch>(watch)] {
        const auto alive = weak.lock();
        const auto watching = watch.lock();
        if (alive && watching) watching->broadcast(farm::event_frame("status", status_json(alive->state)));
      });

  const tcp::endpoint endpoint(*address, port);
  log::info(kTarget, "Web server listening on http://{}", format_listen_address(*address, port));

  const auto executor = co_await asio::this_coro::executor;
  const auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  if (acceptor->open(endpoint.protocol(), ec); ec) co_return fail(ec.message());
  if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return fail(ec.message());
  if (acceptor->bind(endpoint, ec); ec) co_return fail(ec.message());
  if (acceptor->listen(kBacklog, ec); ec) co_return fail(ec.message());
  // Only now do connections succeed; with WEB_PORT=0 this is also where the port shows.
  const std::uint16_t bound = acceptor->local_endpoint().port();
  log::debug(kTarget, "Accepting connections on port {}", bound);
  if (listening) listening(bound);
  asio::co_spawn(watch->executor(), watch->run(), asio::detached);

  const std::stop_callback on_stop(std::move(stop), [executor, acceptor, in_flight] {
    asio::post(executor, [acceptor, in_flight] { begin_shutdown(*acceptor, *in_flight); });
  });

  asio::steady_timer pause(executor);
  const auto idle_release = std::make_shared<IdleRelease>(executor);
  std::size_t next_worker = 0;
  for (;;) {
    asio::any_io_executor connection_executor;
    if (workers.empty()) {
      connection_executor = asio::make_strand(base);
    } else {
      connection_executor = workers[next_worker];
      next_worker = (next_worker + 1) % workers.size();
    }
    auto [accept_ec, socket] = co_await acceptor->async_accept(connection_executor, use_tuple);
    if (in_flight->shutting_down()) break;  // the closed listener ended the wait
    if (accept_ec) {
      if (connection_only(accept_ec)) continue;
      if (listener) listener->failed();
      // Out of descriptors and the like: retrying at once would spin, so wait a little.
      log::error(kAcceptTarget, "accept error: {}", accept_ec.message());
      pause.expires_after(1s);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (listener) listener->accepted();
    socket.set_option(tcp::no_delay(true), ec);  // best effort: responses go out in whole writes anyway
    spawn_connection(std::move(socket), served, OpenConnection(idle_release));
  }
  watch->stop();

  if (const std::size_t left = co_await drain(*in_flight, limits.drain_timeout); left > 0) {
    log::warn(kTarget, "{} connections or runs still in flight after {} ms are left to end with the process",
              left, limits.drain_timeout.count());
  }
  log::info(kTarget, "Web server stopped");
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> start_web_server(Config config, Workers workers, std::stop_token stop) {
  co_return co_await serve_web(std::move(config), ServerLimits{}, nullptr, std::move(workers),
                               std::move(stop));
}

asio::awaitable<Status> serve_web(Config config,
                                  ServerLimits limits,
                                  std::function<void(std::uint16_t port)> listening,
                                  Workers workers,
                                  std::stop_token stop,
                                  ThreadPool* job_list_readers,
                                  std::function<void(Router&)> more_routes,
                                  std::shared_ptr<ListenerHealth> listener) {
  const auto base = co_await asio::this_coro::executor;
  Status served = co_await asio::co_spawn(
      asio::make_strand(base),
      listen_and_serve(std::move(config), limits, std::move(listening), std::move(workers), base,
                       std::move(stop), job_list_readers, std::move(more_routes), std::move(listener)),
      asio::use_awaitable);
  co_return served;
}

}  // namespace vestrel::web
