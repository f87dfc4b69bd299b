#include "render_peers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <stdexcept>

#include "http/client.hpp"

namespace vestrel::render_test {

Answer exchange(std::string method, std::string url, std::string body) {
  Loop loop;
  http::Client client(loop.executor());
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Tested before the body is moved below, since a moved-from string may read as empty.
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  auto response = loop.run(client.send(std::move(request)));
  // A 404 or 500 is still a response and is returned in the Answer; this throws when the exchange
  // itself fails.
  if (!response) throw std::runtime_error("test request failed: " + response.error().message());
  return {response->status, response->body};
}

std::vector<Recorded> Standin::requests() {
  const auto answer = exchange("GET", url("/__requests"));
  std::vector<Recorded> out;
  const auto list = boost::json::parse(answer.body);
  for (const auto& r : list.as_array()) {
    const auto& o = r.as_object();
    out.push_back({std::string(o.at("method").as_string()), std::string(o.at("url").as_string()),
                   o.at("headers").as_object(), std::string(o.at("body").as_string()),
                   static_cast<int>(o.at("connection").as_int64())});
  }
  return out;
}

boost::json::value Standin::jobs() {
  return boost::json::parse(exchange("GET", url("/__jobs")).body);
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port makes bind choose a free port, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vestrel::render_test
