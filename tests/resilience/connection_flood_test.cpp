// vestrel --web with the service manager's default of 1024 open files and a render server that
// accepts and never answers, flooded from one client with 2,000 idle connections and 2,000 that
// ask for the job list and leave: the health check answers within a second all along and after,
// and the descriptors come back once the clients have gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "silent_peer.hpp"
#include "web_probe.hpp"

namespace vestrel::resilience {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFlood = 2000;
constexpr auto kHealthBound = 1s;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::size_t descriptors_of(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

// GET /healthz on a fresh connection every 50 ms, each timed from the connect to the answer.
class HealthProber {
 public:
  explicit HealthProber(int port)
      : thread_([this, port](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            const auto started = Clock::now();
            bool ok = false;
            std::string what;
            try {
              web_test::Connection c(port);
              what = "connected after " + std::to_string((Clock::now() - started) / 1ms) + " ms";
              c.send(web_test::request_text("GET", "/healthz"));
              const auto answer = c.read(false, 3s);
              ok = answer && answer->status == 200 && answer->body == "ok";
              if (!ok) what += answer ? ", answered " + std::to_string(answer->status) : ", no answer";
            } catch (const std::exception& e) {
              what += e.what();
            }
            if (!ok) {
              const std::lock_guard lock(mutex_);
              failed_.push_back(what);
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            worst_ms_.store(std::max<long>(worst_ms_.load(), took.count()));
            ++probes_;
            if (!ok) ++failures_;
            std::this_thread::sleep_for(50ms);
          }
        }) {}

  std::chrono::milliseconds worst() const { return std::chrono::milliseconds(worst_ms_.load()); }
  int probes() const { return probes_.load(); }
  int failures() const { return failures_.load(); }
  std::string failed() const {
    const std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& f : failed_) all += f + "\n";
    return all;
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::atomic<long> worst_ms_{0};
  std::atomic<int> probes_{0};
  std::atomic<int> failures_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> failed_;  // how each failed probe went
  std::jthread thread_;
};

TEST(ConnectionFlood, TheHealthCheckAnswersAndDescriptorsComeBackWithAHangingRenderServer) {
  // Both ends of the flood's connections, and the render server's, live in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr rlim_t kNeeded = 3 * kFlood + 1024;
  if (files.rlim_cur < kNeeded) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kNeeded);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < kNeeded) GTEST_SKIP() << "RLIMIT_NOFILE too low for the flood";

  web_test::SilentPeer render;
  testing::TempDir cwd("vestrel-flood");
  testing::ProcessOptions options;
  options.argv = {"prlimit", "--nofile=1024:1024", "--", testing::vestrel_binary(), "--web"};
  options.env = program_env(9, render.jobs_url());
  options.env["WEB_PORT"] = "0";
  options.env["WEB_BIND"] = "127.0.0.1";
  options.env["NEXRENDER_TIMEOUT"] = std::nullopt;
  options.env["VESTREL_LOG"] = "info,vestrel=debug,vestrel::web=debug";
  options.cwd = cwd.path();
  testing::Process vestrel(std::move(options));
  ASSERT_TRUE(vestrel.wait_for_stderr("Accepting connections on port ", 30s)) << vestrel.err();
  std::smatch m;
  const std::string started_log = vestrel.err();
  ASSERT_TRUE(std::regex_search(started_log, m, std::regex("Accepting connections on port (\\d+)")));
  const int port = std::stoi(m[1]);
  EXPECT_NE(started_log.find("Open files limit: 1024"), std::string::npos) << started_log;
  EXPECT_NE(started_log.find("Connections: at most "), std::string::npos) << started_log;
  ASSERT_TRUE(render.accepted_at_least(1, 10s)) << "the farm watch's first listing";
  // Each of the runtime's threads opens its event loop's descriptors with its first connection.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(web_test::fetch(port, "GET", "/healthz").status, 200);
  const std::size_t at_rest = descriptors_of(vestrel.pid());

  HealthProber prober(port);
  std::vector<int> idle;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0) << "idle connection " << i;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  std::vector<int> asking;
  const std::string ask = web_test::request_text("GET", "/api/jobs", {{"Cache-Control", "no-cache"}});
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0) << "asking connection " << i;
    // A connection the server has closed already may refuse the bytes: it is gone either way.
    (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    asking.push_back(fd);
  }
  std::this_thread::sleep_for(2s);
  const std::size_t flooded = descriptors_of(vestrel.pid());
  for (const int fd : asking) ::close(fd);
  for (const int fd : idle) ::close(fd);

  // Every request to the render server goes with its client; the watch's own listing may stay.
  EXPECT_TRUE(render.open_at_most(1, 10s)) << render.open() << " requests to the render server still open";
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = descriptors_of(vestrel.pid()) <= at_rest + 2;
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back) << descriptors_of(vestrel.pid()) << " descriptors open, " << at_rest << " at rest";
  std::this_thread::sleep_for(500ms);  // a few probes after the flood
  prober.stop();

  EXPECT_GT(prober.probes(), 10);
  EXPECT_EQ(prober.failures(), 0) << prober.failed();
  EXPECT_LT(prober.worst(), kHealthBound);
  EXPECT_LT(flooded, 1024u);
  EXPECT_EQ(vestrel.err().find("accept error"), std::string::npos);
  ::testing::Test::RecordProperty("health_worst_ms", static_cast<int>(prober.worst().count()));
  ::testing::Test::RecordProperty("descriptors_flooded", static_cast<int>(flooded));
  std::printf("health check worst %lld ms over %d probes; descriptors %zu at rest, %zu flooded, %zu after\n",
              static_cast<long long>(prober.worst().count()), prober.probes(), at_rest, flooded,
              descriptors_of(vestrel.pid()));
  EXPECT_TRUE(vestrel.running());
}

}  // namespace
}  // namespace vestrel::resilience
