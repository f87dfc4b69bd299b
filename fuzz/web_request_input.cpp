// Raw bytes of one client connection to the dashboard server, without a socket: requests are
// parsed one after another (pipelined, as the server reads them from its buffer) by Beast's
// request parser with the server's limits, turned into the router's Request as the server does,
// and answered by the real route table. Parsing stops at the first error and after a request
// that does not keep the connection alive.
//
// The job-control handlers talk to the render server and the NAS; here both are a loopback port
// that is bound but never listens, so every such call is refused at once and nothing leaves the
// machine. A background generation run that a request starts is run to its end before the next
// request.
//
// Each answer must be one the server can write: a status it knows, header lines without line
// breaks, Allow on a 405, no body for HEAD, and a file slice that lies inside its file, which
// lies inside the font directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "core/config.hpp"
#include "inputs.hpp"
#include "web/font_directory.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/web_state.hpp"

namespace vestrel::fuzz {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using web::Response;

// A TCP port on 127.0.0.1 that refuses every connection for as long as the process lives: the
// socket holds the port (so nothing else can listen there) and never listens itself.
std::uint16_t refusing_port() {
  static const std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();  // without it the handlers could reach a real peer
    }
    return ntohs(address.sin_port);
  }();
  return port;
}

Config config() {
  const auto base = fmt::format("http://127.0.0.1:{}", refusing_port());
  Config c;
  c.nas_fqdn = base;
  c.nas_user = "fuzz";
  c.nas_pass = "fuzz-password";
  c.nas_file = "/team-folders/Broadcast/Schedule.osheet";
  c.nexrender_api_url = base + "/api/v1/jobs";
  c.output_folder = "D:\\renders";
  c.template_double_src = "file:///D:/templates/double.aep";
  c.template_single_src = "file:///D:/templates/single.aep";
  c.template_composition = "Main";
  c.template_output_module = "H.264";
  c.template_output_ext = "mp4";
  c.web_port = 0;
  return c;
}

web::Request to_request(const bhttp::request<bhttp::string_body>& message) {
  web::Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return request;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string check_file_slice(const web::FileSlice& slice) {
  struct stat info {};
  if (::fstat(slice.file->fd(), &info) != 0) return "the served file cannot be examined";
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (slice.offset > size || slice.length > size - slice.offset)
    return fmt::format("slice {}+{} of a file of {} bytes", slice.offset, slice.length, size);
  char root[PATH_MAX];
  char served[PATH_MAX];
  const auto link = fmt::format("/proc/self/fd/{}", slice.file->fd());
  const auto n = ::readlink(link.c_str(), served, sizeof served - 1);
  if (n < 0 || ::realpath(std::string(web::kFontDirectory).c_str(), root) == nullptr)
    return "the served file or the font directory cannot be resolved";
  const std::string_view inside(served, static_cast<std::size_t>(n));
  const std::string_view base(root);
  if (!inside.starts_with(base) || inside.size() <= base.size() || inside[base.size()] != '/')
    return fmt::format("served {} from outside the font directory", inside);
  return {};
}

std::string check_response(const web::Request& request, const Response& response) {
  if (response.status < 100 || response.status > 599) return fmt::format("status {}", response.status);
  for (const auto& h : response.headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value))
      return fmt::format("header {} would break the response head", quoted_debug(h.name));
  }
  if (response.status == 405 && response.header("Allow").empty()) return "405 without Allow";
  if (request.method == "HEAD" && response.status != 404 && response.status != 405 && !response.omit_body)
    return "a HEAD answer with a body";
  if (const auto* slice = std::get_if<web::FileSlice>(&response.body)) return check_file_slice(*slice);
  return {};
}

}  // namespace

std::string web_request_input(std::string_view input) {
  static const web::Router router = web::make_router();
  const web::ServerLimits limits;
  const web::WebState state{config()};
  asio::io_context io;

  std::string_view rest = input;
  for (int count = 0; count < 16 && !rest.empty(); ++count) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(limits.header_bytes);
    parser.body_limit(limits.body_bytes);
    beast::error_code ec;
    while (!parser.is_done()) {
      const auto used = rest.empty() ? 0 : parser.put(asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
      if (used == 0) {
        // All there is has been offered: the client has closed its side.
        parser.put_eof(ec);
        break;
      }
    }
    if (ec || !parser.is_done()) return {};

    const auto& message = parser.get();
    const web::Request request = to_request(message);
    std::optional<Response> response;
    std::string problem;
    asio::co_spawn(io, router.handle(request, state), [&](std::exception_ptr error, Response answer) {
      if (error) {
        problem = "an exception escaped the router";
      } else {
        response = std::move(answer);
      }
    });
    io.restart();
    io.run();
    if (!problem.empty()) return problem;
    if (!response) return "the router never answered";
    if (auto found = check_response(request, *response); !found.empty()) return found;
    if (!message.keep_alive()) return {};
  }
  return {};
}

}  // namespace vestrel::fuzz
