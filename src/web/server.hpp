// File: server.hpp
// Web mode: the dashboard's HTTP server on 0.0.0.0 and WEB_PORT.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/config.hpp"
#include "main/error.hpp"

namespace vestrel::web {

// Serves until the process ends; returns only when binding or serving fails.
boost::asio::awaitable<Status> start_web_server(Config config);

}  // namespace vestrel::web
