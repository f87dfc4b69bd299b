// File: fake_nas.hpp
// Test support for the NAS client: an io_context that runs one coroutine to its end on the
// test's thread, and tests/peers/fake_nas.js as a child process on loopback with its record of
// the requests it was sent.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coroutine_loop.hpp"
#include "node_peer.hpp"

namespace vestrel::synology_test {

using Loop = vestrel::testing::Loop;

// One request as the fake received it.
struct Recorded {
  std::string method;
  std::string path;                  // without the query
  std::optional<std::string> query;  // raw, as sent
  boost::json::object headers;       // lower-case names
  std::string body;
};

class FakeNas : public testing::NodePeer {
 public:
  // `args` are the fake's flags (--password, --workbook, --fault, ...).
  explicit FakeNas(std::vector<std::string> args = {}) : NodePeer("fake_nas.js", std::move(args)) {}

  std::string base_url() const { return url(""); }  // "http://127.0.0.1:<port>"
  std::vector<Recorded> requests();
  // Sets faults or the search catalogue: a JSON object as /__control takes it.
  void control(std::string_view json);
  // Forgets requests and sessions and restores the start-up settings.
  void reset();
  // The session ids DSM holds open.
  std::vector<std::string> sessions();
};

// A plain HTTP exchange for the test's own bookkeeping; throws when there is no answer.
struct Answer {
  int status = 0;
  std::string body;
};
Answer exchange(std::string method, std::string url, std::string body = {});

using vestrel::testing::free_port;

}  // namespace vestrel::synology_test
