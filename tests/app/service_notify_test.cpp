// What web mode tells the service manager, read from a notification socket of the test's own:
// READY=1 only once the dashboard accepts connections, WATCHDOG=1 at half the interval asked
// for, STOPPING=1 when asked to send it, and pings that stop when the runtime is stuck.
#include "app/service_notify.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "process.hpp"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An AF_UNIX datagram socket in a directory of its own, as systemd's notification socket is.
class NotifySocket {
 public:
  NotifySocket() : dir_("vestrel-notify") {
    path_ = (dir_.path() / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("no datagram socket");
    std::copy(path_.begin(), path_.end(), address.sun_path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, or nullopt when none comes within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Every datagram that arrives within `window`, with the time it was read.
  std::vector<std::pair<std::string, Clock::time_point>> collect(std::chrono::milliseconds window) {
    std::vector<std::pair<std::string, Clock::time_point>> out;
    const auto end = Clock::now() + window;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms;
      if (auto message = receive(left)) out.emplace_back(std::move(*message), Clock::now());
    }
    return out;
  }

  std::size_t count(std::string_view message, std::chrono::milliseconds window) {
    const auto got = collect(window);
    return std::count_if(got.begin(), got.end(), [&](const auto& m) { return m.first == message; });
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// `vestrel --web` on an ephemeral port, told to report to `socket`.
testing::ProcessOptions web_mode(const NotifySocket& socket,
                                 std::map<std::string, std::optional<std::string>> extra = {}) {
  testing::ProcessOptions options{.argv = {testing::vestrel_binary(), "--web"},
                                  .env = testing::full_config_env(),
                                  .cwd = std::filesystem::temp_directory_path()};
  options.env["WEB_PORT"] = "0";
  options.env["VESTREL_LOG"] = "info,vestrel::web=debug";
  options.env["NOTIFY_SOCKET"] = socket.path();
  for (auto& [k, v] : extra) options.env[k] = v;
  return options;
}

bool can_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

int bound_port(testing::Process& vestrel) {
  if (!vestrel.wait_for_stderr("Accepting connections on port ", 30s)) return 0;
  std::smatch m;
  const std::string err = vestrel.err();
  if (!std::regex_search(err, m, std::regex("Accepting connections on port (\\d+)"))) return 0;
  return std::stoi(m[1]);
}

TEST(ServiceNotify, ReadyOnceTheDashboardAcceptsConnectionsAndOnlyThen) {
  NotifySocket socket;
  testing::Process vestrel(web_mode(socket));
  EXPECT_EQ(socket.receive(30s), "READY=1") << vestrel.err();
  // The port is accepting by the time the service manager hears of it.
  const int port = bound_port(vestrel);
  ASSERT_GT(port, 0) << vestrel.err();
  EXPECT_TRUE(can_connect(port));
  // Ready is said once, and nothing else is said without a watchdog.
  EXPECT_EQ(socket.collect(500ms).size(), 0u);
  EXPECT_TRUE(vestrel.running());
  // A stop is announced as it begins, and the server then ends in order.
  vestrel.signal(SIGTERM);
  EXPECT_EQ(socket.receive(10s), "STOPPING=1") << vestrel.err();
  EXPECT_EQ(vestrel.wait(15s), 0) << vestrel.err();
}

TEST(ServiceNotify, NoReadyWhenThePortCannotBeBound) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  NotifySocket socket;
  const auto result =
      testing::run(web_mode(socket, {{"WEB_PORT", std::to_string(ntohs(address.sin_port))}}), 30s);
  ::close(holder);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("Error: Address already in use"), std::string::npos) << result.err;
  EXPECT_EQ(socket.receive(0ms), std::nullopt);
}

TEST(ServiceNotify, WatchdogPingsAtHalfTheIntervalWhenAskedForThisProcess) {
  struct Case {
    const char* name;
    std::optional<std::string> watchdog_usec;
    std::optional<std::string> watchdog_pid;
    bool pings;
  };
  const Case cases[] = {
      {"an interval of 300 ms", "300000", std::nullopt, true},
      {"an interval for another process", "300000", "1", false},
      {"no watchdog", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket socket;
    testing::Process vestrel(
        web_mode(socket, {{"WATCHDOG_USEC", c.watchdog_usec}, {"WATCHDOG_PID", c.watchdog_pid}}));
    std::vector<Clock::time_point> pings;
    bool ready = false;
    for (const auto& [message, at] : socket.collect(1600ms)) {
      if (message == "READY=1") {
        ready = true;
      } else {
        EXPECT_EQ(message, "WATCHDOG=1");
        pings.push_back(at);
      }
    }
    EXPECT_TRUE(ready) << vestrel.err();
    if (!c.pings) {
      EXPECT_EQ(pings.size(), 0u);
      continue;
    }
    // Every 150 ms: about ten in the window, however loaded the machine is.
    ASSERT_GE(pings.size(), 5u);
    EXPECT_LE(pings.size(), 12u);
    std::vector<Clock::duration> gaps;
    for (std::size_t i = 1; i < pings.size(); ++i) gaps.push_back(pings[i] - pings[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const auto median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 100ms);
    EXPECT_LT(median, 225ms);
  }
}

// The process environment as a test sets it, put back afterwards. Tests set it while no other
// thread of theirs runs.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ServiceNotify, WatchdogPeriodNeedsANotifySocket) {
  NotifySocket socket;
  struct Case {
    const char* name;
    std::optional<std::string> notify_socket;
    std::optional<std::string> watchdog_usec;
    std::optional<std::string> watchdog_pid;
    std::optional<std::chrono::microseconds> period;
  };
  const Case cases[] = {
      {"asked for", socket.path(), "30000000", std::nullopt, 15s},
      {"asked for this process", socket.path(), "30000000", std::to_string(::getpid()), 15s},
      {"asked for another process", socket.path(), "30000000", "1", std::nullopt},
      {"not asked for", socket.path(), std::nullopt, std::nullopt, std::nullopt},
      {"no notify socket", std::nullopt, "30000000", std::nullopt, std::nullopt},
      {"an empty notify socket", "", "30000000", std::nullopt, std::nullopt},
      {"an unreadable interval", socket.path(), "soon", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv notify("NOTIFY_SOCKET", c.notify_socket);
    const ScopedEnv usec("WATCHDOG_USEC", c.watchdog_usec);
    const ScopedEnv pid("WATCHDOG_PID", c.watchdog_pid);
    EXPECT_EQ(watchdog_period(), c.period);
  }
}

TEST(ServiceNotify, StoppingAndReadyGoToTheNotifySocketOnlyWhenThereIsOne) {
  NotifySocket socket;
  {
    const ScopedEnv notify("NOTIFY_SOCKET", socket.path());
    notify_stopping();
    EXPECT_EQ(socket.receive(5s), "STOPPING=1");
    notify_ready();
    EXPECT_EQ(socket.receive(5s), "READY=1");
  }
  // Without the variable nothing is sent, and nothing fails.
  const ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
  notify_stopping();
  notify_ready();
  EXPECT_EQ(socket.receive(100ms), std::nullopt);
}

TEST(ServiceNotify, PingsStopWhileTheRuntimeIsStuckAndWhenTheWatchdogIsGone) {
  NotifySocket socket;
  const ScopedEnv notify("NOTIFY_SOCKET", socket.path());
  const ScopedEnv usec("WATCHDOG_USEC", "40000");  // a ping every 20 ms
  const ScopedEnv pid("WATCHDOG_PID", std::nullopt);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::jthread runner([&io] { io.run(); });
  // Waits until everything posted to the runtime before this call has run.
  const auto settle = [&io] {
    std::promise<void> done;
    boost::asio::post(io, [&done] { done.set_value(); });
    done.get_future().wait();
  };

  auto watchdog = std::make_unique<ServiceWatchdog>(io.get_executor());
  EXPECT_GE(socket.count("WATCHDOG=1", 300ms), 5u);

  // A handler that holds the runtime's only thread for 500 ms: no ping in the meantime.
  std::promise<void> started;
  boost::asio::post(io, [&started] {
    started.set_value();
    std::this_thread::sleep_for(500ms);
  });
  started.get_future().wait();
  socket.collect(20ms);  // a ping sent just before the handler took the thread
  EXPECT_EQ(socket.count("WATCHDOG=1", 350ms), 0u);
  settle();
  EXPECT_GE(socket.count("WATCHDOG=1", 200ms), 2u) << "the pings resume with the runtime";

  watchdog.reset();
  settle();
  socket.collect(20ms);
  EXPECT_EQ(socket.count("WATCHDOG=1", 200ms), 0u);

  guard.reset();
  runner.join();
}

TEST(ServiceNotify, PingsOnlyWhileTheServerSaysItServes) {
  NotifySocket socket;
  const ScopedEnv notify("NOTIFY_SOCKET", socket.path());
  const ScopedEnv usec("WATCHDOG_USEC", "40000");  // a ping every 20 ms
  const ScopedEnv pid("WATCHDOG_PID", std::nullopt);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::jthread runner([&io] { io.run(); });
  std::atomic<bool> serving{true};
  std::atomic<long long> asked_period_us{0};
  {
    const ServiceWatchdog watchdog(io.get_executor(), [&](std::chrono::microseconds period) {
      asked_period_us = period.count();
      return serving.load();
    });
    EXPECT_GE(socket.count("WATCHDOG=1", 300ms), 5u);
    EXPECT_EQ(asked_period_us.load(), 20000) << "it is asked about the ping period";
    // A listener out of descriptors: the runtime runs, but no ping goes out.
    serving = false;
    socket.collect(40ms);  // a ping decided just before
    EXPECT_EQ(socket.count("WATCHDOG=1", 300ms), 0u);
    serving = true;
    EXPECT_GE(socket.count("WATCHDOG=1", 200ms), 2u) << "the pings resume with the listener";
  }
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace vestrel
