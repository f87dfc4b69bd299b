/*
 * Picks the handler for a request and decides whether it may run at all. Routes are tried in the
 * order they were added; the match gives a status, a handler, the access it needs and the path's
 * parameters. The request then passes the host check, the login, the path and method results and,
 * for POST, the cross-site check before the handler is awaited. Whatever the outcome, the answer
 * gets the same security headers and is logged.
 */
#include "web/router.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/ascii.hpp"
#include "core/logging.hpp"
#include "web/answer_headers.hpp"
#include "web/basic_auth.hpp"

namespace vestrel::web {

namespace asio = boost::asio;

namespace {

// "host:port" in lower case, with the scheme's default port made explicit, so that
// "http://Example" and "example:80" compare equal. IPv6 literals keep their brackets.
std::string normalise_authority(std::string_view authority, std::string_view scheme) {
  std::string out = ascii::lower(ascii::trim(authority));
  const auto bracket = out.rfind(']');
  const auto colon = out.rfind(':');
  // A colon inside an IPv6 literal is no port separator: in "[::1]" the last colon stands before
  // the bracket, so a default port is added, while in "[::1]:3000" it stands after.
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (has_port) {
    // "host:" means the default port as well.
    if (colon + 1 < out.size()) return out;
    // Drops the bare colon, so that "example:" becomes "example:80" and not "example::80".
    out.pop_back();
  }
  return out + (scheme == "https" ? ":443" : ":80");
}

bool is_param_segment(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether `path` has the segments of `pattern`, each "{name}" segment of the pattern standing for
// any one segment; the text of those is appended to `params`.
bool match_segments(std::string_view pattern, std::string_view path, std::vector<std::string_view>& params) {
  for (;;) {
    const auto pattern_end = pattern.find('/');
    const auto path_end = path.find('/');
    const auto wanted = pattern.substr(0, pattern_end);
    const auto segment = path.substr(0, path_end);
    if (is_param_segment(wanted)) {
      // An empty segment is taken too: "/api/jobs//stop" gives "" for the uid, which the handler
      // has to refuse.
      params.push_back(segment);
    } else if (wanted != segment) {
      return false;
    }
    // One side has ended and the other has not, so the segment counts differ: "/api/jobs/7" fails
    // here against "/api/jobs/{uid}/stop". Parameters gathered so far stay in the vector, and the
    // caller must clear it before the next try.
    if ((pattern_end == std::string_view::npos) != (path_end == std::string_view::npos)) return false;
    if (pattern_end == std::string_view::npos) return true;
    pattern.remove_prefix(pattern_end + 1);
    path.remove_prefix(path_end + 1);
  }
}

bool all_digits(std::string_view text) {
  // True for an empty text as well, which lets host_of accept "host:".
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// IPv6 counts only in brackets, as a Host header writes it; a bare "::1" is tried as IPv4 and
// fails.
bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    (void)asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    (void)asio::ip::make_address_v4(std::string(host), ec);
  }
  return !ec;
}

}  // namespace

std::string_view host_of(std::string_view host_header) {
  const std::string_view host = ascii::trim(host_header);
  std::size_t end = host.size();
  if (host.starts_with('[')) {
    end = host.find(']');
    if (end == std::string_view::npos) return host;
    ++end;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    end = colon;
  }
  const std::string_view after = host.substr(end);
  // What follows the host must be nothing or a port. "[::1]:3000" gives "[::1]", but
  // "localhost:80x" comes back whole, so it cannot pass for "localhost".
  if (after.empty() || (after.front() == ':' && all_digits(after.substr(1)))) return host.substr(0, end);
  return host;
}

bool is_served_host(std::string_view host_header, const std::vector<std::string>& names) {
  // A request without a Host passes here; if it is a POST with an Origin, is_cross_site still
  // refuses it.
  if (ascii::trim(host_header).empty()) return true;
  const std::string_view host = host_of(host_header);
  // A rebound name arrives in the header as a name, not as an address, so literals need no entry
  // in the list.
  if (is_ip_literal(host)) return true;
  std::string name = ascii::lower(host);
  // "example.com." is the fully qualified form of the same name. The entries in names are compared
  // as they stand, so they must be in lower case and without that dot.
  if (name.ends_with('.')) name.pop_back();
  return name == "localhost" || std::ranges::find(names, name) != names.end();
}

Response misdirected(std::string_view host_header) {
  return Response::text(
      421, fmt::format("Misdirected request: host '{}' is not localhost or a name in WEB_HOSTNAMES",
                       host_of(host_header)));
}

std::string_view allow_value(Methods methods) {
  return methods == Methods::Get ? "GET,HEAD" : "POST";
}

bool is_cross_site(const Request& request) {
  if (ascii::iequals(ascii::trim(request.header("Sec-Fetch-Site")), "cross-site")) return true;
  const std::string_view origin = ascii::trim(request.header("Origin"));
  // Clients that are not browsers usually send no Origin, and their requests go through.
  if (origin.empty()) return false;
  // An opaque origin ("null": sandboxed frames, cross-site redirects) names no host of ours.
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return true;
  const std::string scheme = ascii::lower(origin.substr(0, separator));
  std::string_view authority = origin.substr(separator + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::string_view host = request.header("Host");
  if (authority.empty() || ascii::trim(host).empty()) return true;
  return normalise_authority(authority, scheme) != normalise_authority(host, scheme);
}

void Router::add(Methods methods, std::string path, Handler handler, Access access) {
  const bool has_params = path.find('{') != std::string::npos;
  routes_.push_back({methods, std::move(path), std::move(handler), false, access, has_params});
}

void Router::add_directory(std::string prefix, Handler handler) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The prefix is kept without its trailing slash because match looks for the '/' right after it.
  // A prefix of "/" becomes empty and so takes every path that starts with '/'.
  routes_.push_back({Methods::Get, std::move(prefix), std::move(handler), true, Access::Login});
}

// The first route whose path fits decides, even when its method does not, so a literal path must
// be added before a pattern that also fits it. The result points into the routes and the given
// path and must not outlive either.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  std::vector<std::string_view> params;
  for (const auto& route : routes_) {
    const std::string_view p = route.path;
    params.clear();
    bool hit = route.has_params ? match_segments(p, path, params) : path == p;
    // The slash test keeps "/static" from taking "/staticfile"; the directory's own path was
    // already matched by the equality above.
    if (!hit && route.directory) hit = path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/';
    if (!hit) continue;
    const bool accepted =
        route.methods == Methods::Get ? (method == "GET" || method == "HEAD") : method == "POST";
    // Login is asked for even if the route itself is open, so a wrong method reveals the path only
    // to a client that has logged in.
    if (!accepted) return {405, nullptr, route.methods, Access::Login, {}};
    return {0, &route.handler, route.methods, route.access, std::move(params)};
  }
  return {};
}

asio::awaitable<Response> Router::handle(const Request& request, const WebState& state) const {
  const auto started = std::chrono::steady_clock::now();
  log::debug(kTraceTarget, "started processing request method={} uri={}", request.method, request.target);

  Response response;
  // Matching comes before the checks because they depend on the route's access, but its 404 or 405
  // is answered only after them.
  const Match found = match(request.method, request.path());
  const auto& password = state.config.web_password;
  const std::string_view host = request.header("Host");
  // The host first, so that a page whose name was rebound to this machine's address learns
  // nothing, not even whether a login is asked for; the health check answers every probe. Then
  // the login, so that a client without the credentials learns nothing, not even which paths
  // exist.
  if (found.access == Access::Login && !is_served_host(host, state.config.web_hostnames)) {
    response = misdirected(host);
  } else if (password && found.access == Access::Login &&
             !basic_credentials_match(request.header("Authorization"), state.config.web_user, *password)) {
    response = unauthorized();
  } else if (found.status == 404) {
    response = Response::empty(404);
  } else if (found.status == 405) {
    response = Response::empty(405);
    response.headers.push_back({"Allow", std::string(allow_value(found.methods))});
  } else if (found.methods == Methods::Post && is_cross_site(request)) {
    response = Response::text(403, "Cross-site request refused");
  } else {
    try {
      // Only a route with parameters needs a request of its own to carry them.
      std::optional<Request> with_params;
      if (!found.params.empty()) {
        with_params.emplace(request);
        // Copies the matched views into strings that the request owns.
        with_params->path_params.assign(found.params.begin(), found.params.end());
      }
      const Request& routed = with_params ? *with_params : request;
      // Awaited inside the try, so that an exception thrown after the handler has been suspended
      // is caught too. The copied request lives in this coroutine's frame until the handler is
      // done.
      response = co_await (*found.handler)(routed, state);
    } catch (const std::exception& e) {
      // Handlers report expected failures as answers; anything else stops here, at the one place
      // that can still answer the client.
      log::error(kTraceTarget, "handler failed: {}", e.what());
      response = Response::empty(500);
    }
  }
  if (request.method == "HEAD") response.omit_body = true;
  response.headers.push_back({"X-Frame-Options", std::string(kFrameOptions)});
  response.headers.push_back({"Content-Security-Policy", std::string(kContentSecurityPolicy)});

  // Time until the answer is ready, not until it is sent: for a stream it covers only the setup.
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  log::debug(kTraceTarget, "finished processing request latency={} ms status={}", latency, response.status);
  if (response.status >= 500 && response.status <= 599) {
    log::error(kTraceTarget, "response failed status={} latency={} ms", response.status, latency);
  }
  co_return response;
}

}  // namespace vestrel::web
