// A thousand clients that send half a request and go quiet: the dashboard still answers at once,
// and each of them is cut off when its request deadline passes, not before and not much later.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "in_process_server.hpp"
#include "web/server.hpp"
#include "web_probe.hpp"

namespace vestrel::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 1000;
constexpr std::chrono::milliseconds kRequestTimeout = 2s;

// A plain socket that has sent the start of a request and nothing more.
int half_request(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  constexpr std::string_view half = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag";
  if (::send(fd, half.data(), half.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half.size())) return -1;
  return fd;
}

TEST(SlowClients, ThousandHalfRequestsNeitherDelayTheDashboardNorOutliveTheirDeadline) {
  // Both ends of every connection live in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 3 * kClients) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kClients);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 3 * kClients) GTEST_SKIP() << "RLIMIT_NOFILE too low for " << kClients << " clients";

  ServerLimits limits;
  limits.request_timeout = kRequestTimeout;
  // Every client is served until its own deadline, whatever the open-files limit makes the caps.
  limits.connection_caps =
      ConnectionCapSizes{.total = 2 * kClients, .per_address = 2 * kClients, .reserve = 16};
  const web_test::InProcessServer server(limits);
  std::vector<int> fds;
  const auto opened = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    const int fd = half_request(server.port());
    ASSERT_GE(fd, 0) << "client " << i;
    fds.push_back(fd);
  }
  const auto all_open = Clock::now();

  // The dashboard, several times over while they hang: each answer well inside their deadline (a
  // server held up by them would answer only once it passed). The bound leaves room for a loaded
  // machine and a sanitizer; an unloaded build answers in a few milliseconds.
  std::chrono::microseconds worst{0};
  for (int i = 0; i < 10; ++i) {
    const auto started = Clock::now();
    const auto answer = web_test::fetch(server.port(), "GET", "/");
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
  }
  EXPECT_LT(worst, kRequestTimeout / 4);
  RecordProperty("dashboard_worst_us", std::to_string(worst.count()));

  // Then wait for every one of them to be closed by the server, and note when.
  std::vector<Clock::time_point> closed_at(fds.size());
  std::size_t open = fds.size();
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  const auto give_up = all_open + kRequestTimeout + 5s;
  while (open > 0 && Clock::now() < give_up) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::max(left.count(), 1L))) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char byte;
      const auto n = ::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT);
      EXPECT_LE(n, 0) << "client " << i << " got an answer to half a request";
      closed_at[i] = Clock::now();
      ::close(polled[i].fd);
      polled[i].fd = -1;
      --open;
    }
  }
  for (const auto& p : polled) {
    if (p.fd >= 0) ::close(p.fd);
  }
  ASSERT_EQ(open, 0u) << "connections still open 5 s after their deadline";
  const auto first = *std::min_element(closed_at.begin(), closed_at.end());
  const auto last = *std::max_element(closed_at.begin(), closed_at.end());
  // Not before the deadline of the first one opened, and not long after that of the last.
  EXPECT_GE(first - opened, kRequestTimeout - 50ms);
  EXPECT_LT(last - all_open, kRequestTimeout + 2s);
  // The server goes on serving.
  EXPECT_EQ(web_test::fetch(server.port(), "GET", "/api/status").status, 200);
}

}  // namespace
}  // namespace vestrel::web
