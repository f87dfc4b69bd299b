#include "web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/logging.hpp"
#include "web/connection.hpp"
#include "web/idle_release.hpp"
#include "web/listen_address.hpp"

// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc) and its matching sized delete,
// then mistakes the pair for a mismatch. The frame's new and delete are Asio's own and agree.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel::web {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vestrel::web";
constexpr std::string_view kAcceptTarget = "http::accept";
constexpr int kBacklog = 128;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Errors that concern only the connection being accepted: it is gone, the listener is fine.
bool connection_only(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<Status> start_web_server(Config config, Workers workers) {
  co_return co_await serve_web(std::move(config), ServerLimits{}, nullptr, std::move(workers));
}

asio::awaitable<Status> serve_web(Config config,
                                  ServerLimits limits,
                                  std::function<void(std::uint16_t port)> listening,
                                  Workers workers) {
  const std::uint16_t port = config.web_port;
  const auto address = parse_bind_address(config.web_bind);
  if (!address) co_return std::unexpected(address.error());
  auto served = std::make_shared<const Served>(Served{WebState{std::move(config)}, make_router(), limits});

  const tcp::endpoint endpoint(*address, port);
  log::info(kTarget, "Web server listening on http://{}", format_listen_address(*address, port));

  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) co_return fail(ec.message());
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return fail(ec.message());
  if (acceptor.bind(endpoint, ec); ec) co_return fail(ec.message());
  if (acceptor.listen(kBacklog, ec); ec) co_return fail(ec.message());
  // Only now do connections succeed; with WEB_PORT=0 this is also where the port shows.
  const std::uint16_t bound = acceptor.local_endpoint().port();
  log::debug(kTarget, "Accepting connections on port {}", bound);
  if (listening) listening(bound);

  asio::steady_timer pause(executor);
  const auto idle_release = std::make_shared<IdleRelease>(executor);
  std::size_t next_worker = 0;
  for (;;) {
    asio::any_io_executor connection_executor;
    if (workers.empty()) {
      connection_executor = asio::make_strand(executor);
    } else {
      connection_executor = workers[next_worker];
      next_worker = (next_worker + 1) % workers.size();
    }
    auto [accept_ec, socket] = co_await acceptor.async_accept(connection_executor, use_tuple);
    if (accept_ec) {
      if (connection_only(accept_ec)) continue;
      // Out of descriptors and the like: retrying at once would spin, so wait a little.
      log::error(kAcceptTarget, "accept error: {}", accept_ec.message());
      pause.expires_after(1s);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // best effort: responses go out in whole writes anyway
    spawn_connection(std::move(socket), served, OpenConnection(idle_release));
  }
}

}  // namespace vestrel::web
