// File: routed.hpp
// The router's answer to one request without sockets, for the tests of routes and login.
#pragma once

#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "web/router.hpp"

namespace vestrel::web_test {

inline web::Response run(const web::Router& router,
                         const web::Request& request,
                         const web::WebState& state = {}) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, router.handle(request, state), boost::asio::use_future);
  io.run();
  return future.get();
}

// A text body as it is; a file body (streamed from disk) as "<file>", a stream as "<stream>".
inline std::string body_of(const web::Response& r) {
  if (const auto* s = std::get_if<std::string>(&r.body)) return *s;
  if (const auto* v = std::get_if<std::string_view>(&r.body)) return std::string(*v);
  if (r.is_stream()) return "<stream>";
  return "<file>";
}

}  // namespace vestrel::web_test
