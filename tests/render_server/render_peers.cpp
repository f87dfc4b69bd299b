#include "render_peers.hpp"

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
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  auto response = loop.run(client.send(std::move(request)));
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

}  // namespace vestrel::render_test
