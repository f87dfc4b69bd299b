/*
 * Steers the fake NAS over plain HTTP and reads back what it recorded. Each call goes through
 * exchange, which runs a single request to its end; control_exchange adds the demand for a 2xx
 * status, and the methods that read turn the JSON reply into values for the test.
 */
#include "fake_nas.hpp"

#include <boost/json/parse.hpp>

#include <stdexcept>

#include "http/client.hpp"

namespace vestrel::synology_test {

namespace json = boost::json;

namespace {

// A control request to the fake, which must succeed.
std::string control_exchange(std::string method, std::string url, std::string body = {}) {
  auto answer = exchange(std::move(method), std::move(url), std::move(body));
  if (answer.status < 200 || answer.status > 299) {
    throw std::runtime_error("the fake NAS refused a control request: " + answer.body);
  }
  return answer.body;
}

}  // namespace

Answer exchange(std::string method, std::string url, std::string body) {
  // A loop and a client for each call keep this traffic apart from the loop of the test. The
  // client is declared second and so destroyed before the loop whose executor it was given.
  Loop loop;
  http::Client client(loop.executor());
  http::Request request{
      std::move(method), std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
  auto answer = loop.run(client.send(std::move(request)));
  // An answer with an error status is still an answer and is returned; only a failed exchange
  // throws.
  if (!answer) throw std::runtime_error("no answer: " + answer.error().message());
  return {answer->status, answer->body};
}

std::vector<Recorded> FakeNas::requests() {
  std::vector<Recorded> out;
  const auto document = json::parse(control_exchange("GET", base_url() + "/__requests"));
  for (const auto& entry : document.as_array()) {
    const auto& o = entry.as_object();
    Recorded r;
    r.method = o.at("method").as_string();
    r.path = o.at("path").as_string();
    // Anything but a text leaves the optional empty, which keeps a missing query distinct from an
    // empty one.
    if (o.at("query").is_string()) r.query = std::string(o.at("query").as_string());
    r.headers = o.at("headers").as_object();
    r.body = o.at("body").as_string();
    out.push_back(std::move(r));
  }
  return out;
}

void FakeNas::control(std::string_view json) {
  control_exchange("POST", base_url() + "/__control", std::string(json));
}

void FakeNas::reset() {
  control_exchange("POST", base_url() + "/__reset");
}

std::vector<std::string> FakeNas::sessions() {
  std::vector<std::string> out;
  const auto document = json::parse(control_exchange("GET", base_url() + "/__sessions"));
  for (const auto& sid : document.as_array()) out.emplace_back(sid.as_string());
  return out;
}

}  // namespace vestrel::synology_test
