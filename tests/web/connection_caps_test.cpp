// The caps on open connections: their sizes from the open-files limit, which connection gives
// way when one is reached, the seats kept for the health check, requests abandoned when their
// client leaves, and the limit on a handler's requests to a render server that never answers.
#include "web/connection_caps.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "in_process_server.hpp"
#include "silent_peer.hpp"
#include "web/listener_health.hpp"
#include "web/server.hpp"
#include "web_probe.hpp"

namespace vestrel::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using web_test::Answer;
using web_test::Connection;
using web_test::request_text;
using Kind = ConnectionCaps::Kind;

TEST(ConnectionCaps, SizedFromTheOpenFilesLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t in_use;
    std::size_t total;
    std::size_t per_address;
  };
  const Case cases[] = {
      // (1024 - 20 - 64 - 16) / 2: each connection may hold two descriptors.
      {"the service manager's default soft limit", 1024, 20, 462, 231},
      {"more in use at start", 1024, 200, 372, 186},
      {"a raised limit", 524288, 20, kMaxConnections, kMaxConnections / 2},
      {"unlimited", UINT64_MAX, 20, kMaxConnections, kMaxConnections / 2},
      {"a limit below what is set aside", 64, 20, kMinConnections, kMinConnections / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sizes = connection_caps_for(c.limit, c.in_use);
    EXPECT_EQ(sizes.total, c.total);
    EXPECT_EQ(sizes.per_address, c.per_address);
    EXPECT_EQ(sizes.reserve, kReservedConnections);
  }
}

// A table of seats as the server keeps them, with the closes it asks for written down.
class Seats {
 public:
  explicit Seats(ConnectionCapSizes sizes) : caps_(std::make_shared<ConnectionCaps>(sizes)) {}

  // Admits a connection from `address`; returns its index, or nullopt when it was refused.
  std::optional<std::size_t> admit(const std::string& address, bool health_check = false) {
    const std::size_t index = seats_.size();
    auto seat = caps_->admit(
        boost::asio::ip::make_address(address), [this, index] { closed_.push_back(index); },
        health_check ? ConnectionCaps::Waiting::HealthCheck : ConnectionCaps::Waiting::Nothing);
    seats_.push_back(std::move(seat));
    if (!seats_.back()) return std::nullopt;
    return index;
  }
  Kind kind(std::size_t index) const { return seats_[index]->kind(); }
  void set_idle(std::size_t index, bool idle) { seats_[index]->set_idle(idle); }
  void serving_health_check(std::size_t index) { seats_[index]->serving_health_check(); }
  void leave(std::size_t index) { seats_[index].reset(); }
  // The connections told to close since the last call.
  std::vector<std::size_t> closed() { return std::exchange(closed_, {}); }

 private:
  std::shared_ptr<ConnectionCaps> caps_;
  std::vector<std::optional<ConnectionCaps::Seat>> seats_;
  std::vector<std::size_t> closed_;
};

TEST(ConnectionCaps, TheLongestIdleGivesWayAtEitherCap) {
  Seats seats({.total = 4, .per_address = 2, .reserve = 1});
  const auto a0 = seats.admit("127.0.0.1");
  const auto a1 = seats.admit("127.0.0.1");
  ASSERT_TRUE(a0 && a1);
  std::this_thread::sleep_for(2ms);
  seats.set_idle(*a0, true);  // idle again after a request: now the more recently idle of the two
  // The address's cap: its own longest idle gives way, not another client's.
  const auto a2 = seats.admit("127.0.0.1");
  ASSERT_TRUE(a2);
  EXPECT_EQ(seats.kind(*a2), Kind::Served);
  EXPECT_EQ(seats.closed(), std::vector<std::size_t>{*a1});

  const auto b0 = seats.admit("127.0.0.2");
  const auto b1 = seats.admit("127.0.0.2");
  ASSERT_TRUE(b0 && b1);
  EXPECT_EQ(seats.closed(), std::vector<std::size_t>{});
  // Four served: the total cap, and the longest idle of all gives way. An IPv4 client of a
  // dual-stack listener is the same client as on an IPv4 one.
  const auto c0 = seats.admit("::ffff:127.0.0.3");
  ASSERT_TRUE(c0);
  EXPECT_EQ(seats.kind(*c0), Kind::Served);
  EXPECT_EQ(seats.closed(), std::vector<std::size_t>{*a0});

  // A seat told to close has given its place up already; leaving later frees nothing twice.
  seats.leave(*a0);
  seats.leave(*a1);
  const auto c1 = seats.admit("127.0.0.3");
  ASSERT_TRUE(c1);
  EXPECT_EQ(seats.kind(*c1), Kind::Served);
  EXPECT_EQ(seats.closed(), std::vector<std::size_t>{*a2}) << "the longest idle of the four left";
}

TEST(ConnectionCaps, BusyConnectionsLeaveTheReserveForTheHealthCheck) {
  Seats seats({.total = 2, .per_address = 2, .reserve = 2});
  for (int i = 0; i < 2; ++i) seats.set_idle(*seats.admit("127.0.0.1"), false);
  // Nothing idle to close: the reserve, and when it is full its longest idle gives way.
  const auto r0 = seats.admit("127.0.0.1");
  const auto r1 = seats.admit("127.0.0.2");
  ASSERT_TRUE(r0 && r1);
  EXPECT_EQ(seats.kind(*r0), Kind::Reserve);
  EXPECT_EQ(seats.kind(*r1), Kind::Reserve);
  EXPECT_EQ(seats.closed(), std::vector<std::size_t>{});
  const auto r2 = seats.admit("127.0.0.1");
  ASSERT_TRUE(r2);
  EXPECT_EQ(seats.kind(*r2), Kind::Reserve);
  EXPECT_EQ(seats.closed(), std::vector<std::size_t>{*r0});
  // Every reserve seat busy: refused, unless the newcomer has sent a health check, which takes
  // the longest held seat that is not answering one.
  seats.set_idle(*r1, false);
  seats.set_idle(*r2, false);
  EXPECT_EQ(seats.admit("127.0.0.1"), std::nullopt);
  EXPECT_EQ(seats.closed(), std::vector<std::size_t>{});
  seats.serving_health_check(*r1);
  const auto probe = seats.admit("127.0.0.1", true);
  ASSERT_TRUE(probe);
  EXPECT_EQ(seats.kind(*probe), Kind::Reserve);
  EXPECT_EQ(seats.closed(), std::vector<std::size_t>{*r2});
  // It is busy from the start, and answering a health check.
  EXPECT_EQ(seats.admit("127.0.0.1"), std::nullopt);
  EXPECT_EQ(seats.admit("127.0.0.1", true), std::nullopt) << "every reserve seat answers a health check";
  // A served connection that ends makes room for a served one again.
  seats.leave(0);
  const auto s = seats.admit("127.0.0.1");
  ASSERT_TRUE(s);
  EXPECT_EQ(seats.kind(*s), Kind::Served);
}

// Tests below run the server in this process, with a render server that accepts and never answers.
Answer fetch_on(Connection& c,
                std::string_view target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  c.send(request_text("GET", target, headers));
  auto answer = c.read(false, 5s);
  if (!answer) throw std::runtime_error("no answer to GET " + std::string(target));
  return *answer;
}

const std::vector<std::pair<std::string, std::string>> kUncached = {{"Cache-Control", "no-cache"}};

TEST(ConnectionServing, AClientThatLeavesAbandonsItsRequestToTheRenderServer) {
  web_test::SilentPeer render;
  const web_test::InProcessServer server(
      {}, {}, [&](Config& config) { config.nexrender_api_url = render.jobs_url(); });
  // The farm watch's first listing, which the render server never answers (30 s of its own).
  ASSERT_TRUE(render.accepted_at_least(1, 10s));
  const std::size_t before = render.accepted();
  for (int i = 0; i < 20; ++i) {
    Connection c(server.port());
    c.send(request_text("GET", "/api/jobs", kUncached));
  }
  // The twenty wait on that listing and go; no request of theirs reaches the render server, and
  // nothing but the watch's listing waits on it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(render.accepted(), before);
  EXPECT_TRUE(render.open_at_most(1, 5s)) << render.open() << " requests still open";
  // A client that stays gets the server's answer as before (here, the health check).
  Connection stays(server.port());
  EXPECT_EQ(fetch_on(stays, "/healthz").status, 200);
}

TEST(ConnectionServing, RequestsToAHangingRenderServerHaveALimitEvenWhenNoneIsSet) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> nexrender_timeout;
    std::chrono::seconds web_default;
  };
  const Case cases[] = {
      {"the web server's limit when NEXRENDER_TIMEOUT is unset", std::nullopt, 1s},
      {"NEXRENDER_TIMEOUT when set", 1s, 600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_test::SilentPeer render;
    ServerLimits limits;
    limits.render_server_timeout = c.web_default;
    const web_test::InProcessServer server(limits, {}, [&](Config& config) {
      config.nexrender_api_url = render.jobs_url();
      config.nexrender_timeout = c.nexrender_timeout;
    });
    Connection client(server.port());
    const auto started = Clock::now();
    const auto answer = fetch_on(client, "/api/jobs", kUncached);
    EXPECT_LT(Clock::now() - started, 4s);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "error sending request for url (" + render.jobs_url() + ")");
  }
}

TEST(ConnectionServing, PastTheCapsTheLongestIdleClosesAndTheHealthCheckStillAnswers) {
  web_test::SilentPeer render;
  ServerLimits limits;
  limits.connection_caps = ConnectionCapSizes{.total = 4, .per_address = 3, .reserve = 2};
  const web_test::InProcessServer server(
      limits, {}, [&](Config& config) { config.nexrender_api_url = render.jobs_url(); });

  // Three idle connections from one address fill its cap; a fourth closes the longest idle.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port()));
    EXPECT_EQ(fetch_on(*idle.back(), "/healthz").status, 200);  // admitted in this order
    // Idle from clearly different moments: the server notes the moment once its answer is out,
    // which on a busy machine may come a little after the client has read it.
    std::this_thread::sleep_for(50ms);
  }
  Connection fourth(server.port());
  EXPECT_EQ(fetch_on(fourth, "/healthz").status, 200);
  EXPECT_TRUE(idle[0]->closed_within(2s));
  EXPECT_FALSE(idle[1]->closed_within(100ms));

  // Requests waiting on the render server fill the cap: nothing idle gives way, and a further
  // connection has a reserve seat, on which the health check is served and anything else is not.
  // (They all wait on the farm watch's one listing, which the render server never answers.)
  std::vector<std::unique_ptr<Connection>> busy;
  ASSERT_TRUE(render.accepted_at_least(1, 5s));
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Connection>(server.port()));
    busy.back()->send(request_text("GET", "/api/jobs", kUncached));
    std::this_thread::sleep_for(300ms);  // read and waiting before the next one comes
  }
  EXPECT_TRUE(fourth.closed_within(2s));
  EXPECT_TRUE(idle[1]->closed_within(2s));
  EXPECT_TRUE(idle[2]->closed_within(2s));

  Connection health(server.port());
  const auto ok = fetch_on(health, "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.header("connection"), "close");
  EXPECT_TRUE(health.closed_within(2s));

  Connection page(server.port());
  const auto refused = fetch_on(page, "/api/jobs");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many connections");
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_TRUE(page.closed_within(2s));

  // Once the busy clients leave, their seats are free again (as soon as the server has seen
  // them go), and nothing but the watch's listing waits on the render server.
  busy.clear();
  EXPECT_TRUE(render.open_at_most(1, 5s)) << render.open();
  std::optional<std::string> seat = "close";
  for (const auto until = Clock::now() + 5s; seat && Clock::now() < until;) {
    Connection again(server.port());
    seat = fetch_on(again, "/healthz").header("connection");
    if (seat) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seat, std::nullopt);
}

// Descriptors this process opens until none is left, closed again with the object.
class ExhaustedDescriptors {
 public:
  ExhaustedDescriptors() {
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~ExhaustedDescriptors() { release(); }
  ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
  ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;
  void release() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!holds()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ConnectionServing, AListenerOutOfDescriptorsIsNotAccepting) {
  auto listener = std::make_shared<ListenerHealth>();
  constexpr auto kPeriod = 300ms;
  std::promise<std::uint16_t> bound;
  auto port_of = bound.get_future();
  std::stop_source stop;
  boost::asio::io_context io;
  Config config;
  config.web_port = 0;
  config.web_bind = "127.0.0.1";
  config.nexrender_api_url = "http://127.0.0.1:9/api/v1/jobs";
  auto served = boost::asio::co_spawn(io,
                                      serve_web(
                                          config, {}, [&bound](std::uint16_t p) { bound.set_value(p); }, {},
                                          stop.get_token(), nullptr, {}, listener),
                                      boost::asio::use_future);
  std::jthread runner([&io] { io.run(); });
  const int port = port_of.get();
  {
    Connection first(port);
    EXPECT_EQ(fetch_on(first, "/healthz").status, 200);
  }
  EXPECT_TRUE(listener->accepting(kPeriod));

  // A connection the listener cannot take: every accept fails while the descriptors are gone.
  // The connecting socket is made before they are.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  {
    ExhaustedDescriptors exhausted;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(eventually([&] { return !listener->accepting(kPeriod); }, 3s));
  }
  // With descriptors back, the retry accepts it, and the listener is taking connections again.
  EXPECT_TRUE(eventually([&] { return listener->accepting(kPeriod); }, 3s));
  ::close(client);
  stop.request_stop();
  EXPECT_EQ(served.wait_for(15s), std::future_status::ready);
  io.stop();
}

}  // namespace
}  // namespace vestrel::web
