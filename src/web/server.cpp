#include "web/server.hpp"

namespace vestrel::web {

// Placeholder until the web server lands: web mode fails plainly instead of pretending.
boost::asio::awaitable<Status> start_web_server(Config) {
  co_return fail("Web mode is not available in this build yet");
}

}  // namespace vestrel::web
