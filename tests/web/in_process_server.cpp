/*
 * Starts a dashboard server on two threads of the test's own process and returns once its port is
 * known; destruction stops the event loop and then joins the threads.
 */
#include "in_process_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace vestrel::web_test {

InProcessServer::InProcessServer(web::ServerLimits limits,
                                 std::function<void(web::Router&)> more_routes,
                                 const std::function<void(Config&)>& configure) {
  Config config;
  config.web_port = 0;
  config.nexrender_api_url = "http://127.0.0.1:9/api/v1/jobs";
  if (configure) configure(config);
  std::promise<std::uint16_t> bound;
  auto port = bound.get_future();
  served_ = boost::asio::co_spawn(io_,
                                  web::serve_web(
                                      config, limits, [&bound](std::uint16_t p) { bound.set_value(p); }, {},
                                      stop_.get_token(), nullptr, std::move(more_routes)),
                                  boost::asio::use_future);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  // Waits for the callback, which writes to the local `bound` and so must run before the
  // constructor returns.
  port_ = port.get();
}

InProcessServer::~InProcessServer() {
  // Joining first would wait on run() calls that may never return.
  io_.stop();
  threads_.clear();
}

}  // namespace vestrel::web_test
