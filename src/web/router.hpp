// File: router.hpp
// The dashboard server's routing: exact, case-sensitive paths (the query ignored) to handlers, or
// paths with "{name}" segments that stand for any one segment ("/api/jobs/{uid}/stop"), GET
// answering HEAD, 405 with Allow for a known path and another method, an empty 404 for
// everything else, the refusal of hosts the dashboard does not know (421), the login when
// WEB_PASSWORD is set, the refusal of cross-site POSTs, the framing and content policy headers on
// every answer, and the tracing lines around every request.
// It works on plain values, so it is tested without sockets.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/message.hpp"
#include "web/web_state.hpp"

namespace vestrel::web {

// The handler's request and state outlive the handler: the router awaits it while holding both.
using Handler = std::function<boost::asio::awaitable<Response>(const Request&, const WebState&)>;

// Target of the request tracing lines, beside the program's own hierarchy.
inline constexpr std::string_view kTraceTarget = "http::trace";

enum class Methods {
  Get,   // GET and HEAD
  Post,  // POST; refused when it comes from another site
};

// Who may use a route when the dashboard has a password (WEB_PASSWORD).
enum class Access {
  Login,  // only a client with the credentials; every other request, 404 and 405 included, gets 401
  Open,   // anybody: the health check that probes use
};

// The Allow header of a route: "GET,HEAD" or "POST".
std::string_view allow_value(Methods methods);

// Whether a POST comes from a page of another site: its Origin names another host than its
// Host header (or is "null"), or the browser marks it Sec-Fetch-Site: cross-site. Requests
// without either header (scripts, curl) and same-origin requests are not cross-site.
bool is_cross_site(const Request& request);

// The host of a Host header's value without its port: "[::1]" of "[::1]:3000", "studio" of
// "studio:80". A value that is not a host and a port (digits, maybe none) is returned whole.
std::string_view host_of(std::string_view host_header);

// Whether the dashboard answers a request with this Host header: when the header is missing or
// empty (a browser always sends one, so no page reaches us without it), when its host is an IP
// address (dotted IPv4, bracketed IPv6) or "localhost", or when it is one of `names` (lower case),
// compared without case and without a final dot. Anything else is a name that may have been
// rebound to this machine's address by whoever controls it.
bool is_served_host(std::string_view host_header, const std::vector<std::string>& names);

class Router {
 public:
  // A segment of `path` written "{name}" matches any one segment of a request's path, the empty
  // one included; the handler finds what stood there in Request::path_params.
  void add(Methods methods, std::string path, Handler handler, Access access = Access::Login);
  // Every path below `prefix` + "/" (GET and HEAD); the prefix itself, with or without the
  // slash, counts as a known path too.
  void add_directory(std::string prefix, Handler handler);

  struct Match {
    int status = 404;  // 0 when a handler takes the request, else 404 or 405
    const Handler* handler = nullptr;
    Methods methods = Methods::Get;
    Access access = Access::Login;         // Open only for an accepted method of an open route
    std::vector<std::string_view> params;  // the path's text in the route's "{name}" segments
  };
  Match match(std::string_view method, std::string_view path) const;

  // The whole answer to a request, tracing included.
  boost::asio::awaitable<Response> handle(const Request& request, const WebState& state) const;

 private:
  struct Route {
    Methods methods;
    std::string path;
    Handler handler;
    bool directory = false;
    Access access = Access::Login;
    bool has_params = false;  // the path has "{name}" segments
  };
  std::vector<Route> routes_;  // in the order of registration
};

// The dashboard's route table: the embedded files, the job-control API, the health check and the
// font directory.
Router make_router();

}  // namespace vestrel::web
