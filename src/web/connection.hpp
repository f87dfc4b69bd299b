// File: connection.hpp
// One HTTP/1.1 connection of web mode: requests read one after another under their deadlines,
// handed to the router, and the answers written back.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "web/connection_caps.hpp"
#include "web/idle_release.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/web_state.hpp"

namespace vestrel::web {

// What every connection shares: the handlers' state and the route table. Immutable but for the
// generation marker inside the state, which guards itself.
struct Served {
  WebState state;
  Router router;
  ServerLimits limits;
  std::shared_ptr<ConnectionCaps> caps;
};

// Serves an accepted socket on its own executor until the client closes, a limit or deadline is
// hit, a request asks to close, or a cap on connections needs its seat while it is idle. Past the
// caps it serves one request, the health check, and answers anything else 503. The request
// deadline runs from this call. An unexpected error ends only this connection, and is logged.
void spawn_connection(boost::asio::ip::tcp::socket socket,
                      std::shared_ptr<const Served> served,
                      OpenConnection counted);

}  // namespace vestrel::web
