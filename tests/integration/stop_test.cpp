// The vestrel program in one-time mode, stopped by SIGINT or SIGTERM: at the step in flight (the
// login, the export), in the middle of the submission against a slow render stand-in, and by a
// second signal that does not wait. What the NAS saw (the logout), what the render server saw
// (no submission after the stop), the exit status, and how long the stop took.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_nas.hpp"
#include "fixture_schedule.hpp"
#include "node_peer.hpp"
#include "process.hpp"
#include "program_output.hpp"

namespace vestrel::testing {
namespace {

namespace json = boost::json;
using synology_test::exchange;
using synology_test::FakeNas;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFixtureJobs = 15;
// What a loaded machine may add to a stop: the logout, the process's exit, the test's polling.
constexpr auto kSlack = 2500ms;

// The DSM methods the fake NAS was asked for, in order.
std::vector<std::string> nas_calls(FakeNas& nas) {
  std::vector<std::string> calls;
  for (const auto& r : nas.requests()) {
    const auto& text = r.query ? *r.query : r.body;
    const auto method = text.find("method=");
    calls.push_back(text.substr(method + 7, text.find('&', method) - method - 7));
  }
  return calls;
}

// The submissions a render stand-in has received so far.
std::size_t posts(const NodePeer& standin) {
  std::size_t n = 0;
  const auto record = json::parse(exchange("GET", standin.url("/__requests")).body);
  for (const auto& r : record.as_array()) {
    if (r.at("method").as_string() == "POST") ++n;
  }
  return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// vestrel in one-time mode with the fixture's settings, as a process the test can signal. Runs in
// an empty working directory, so that no .env file of the checkout is read.
std::unique_ptr<Process> start_vestrel(const FakeNas& nas, const std::string& jobs_url, const TempDir& cwd) {
  auto env = fixture_run_env(nas.base_url(), jobs_url);
  return std::make_unique<Process>(ProcessOptions{.argv = {vestrel_binary()}, .env = env, .cwd = cwd.path()});
}

TEST(OneTimeStop, EndsAfterTheStepInFlightLogsOutAndSubmitsNothingMore) {
  struct Case {
    const char* name;
    int signal;
    int status;
    std::string nas_faults;
    std::string standin;             // the stand-in's script; empty: the real render server
    std::string in_flight;           // "login", "download" (the export) or "post": what is under way
    std::chrono::milliseconds step;  // how long that step takes on the peer
    std::string stop_line;           // "...": followed by the count of jobs sent
    std::vector<std::string> calls;
  };
  const std::vector<std::string> whole_run = {"login", "get", "search", "download", "logout"};
  const Case cases[] = {
      {"SIGTERM while logging in",
       SIGTERM,
       143,
       R"({"login":"delay:800"})",
       "{}",
       "login",
       800ms,
       "Stopped by signal",
       {"login", "logout"}},
      {"SIGINT during the export", SIGINT, 130, R"({"export":"delay:1500"})", "", "download", 1500ms,
       "Stopped by signal", whole_run},
      {"SIGTERM in the middle of the submission", SIGTERM, 143, "{}", R"({"delay_ms":400})", "post", 400ms,
       "Stopped by signal after submitting ...", whole_run},
      {"SIGINT in the middle of the submission", SIGINT, 130, "{}", R"({"delay_ms":400})", "post", 400ms,
       "Stopped by signal after submitting ...", whole_run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNas nas({"--workbook", kScheduleWorkbook.string()});
    nas.control(R"({"faults":)" + c.nas_faults + "}");
    std::unique_ptr<NodePeer> render;
    if (c.standin.empty()) {
      render = std::make_unique<NodePeer>("nexrender_server.js", std::vector<std::string>{"--quiet"});
    } else {
      render =
          std::make_unique<NodePeer>("render_standin.js", std::vector<std::string>{"--config", c.standin});
    }
    TempDir cwd;
    const auto vestrel = start_vestrel(nas, render->url(kRenderJobsPath), cwd);

    // The step is under way once its peer has the request.
    std::size_t seen = 0;
    if (c.in_flight == "post") {
      ASSERT_TRUE(eventually([&] { return (seen = posts(*render)) >= 3; })) << vestrel->err();
    } else {
      ASSERT_TRUE(eventually([&] {
        const auto calls = nas_calls(nas);
        return !calls.empty() && calls.back() == c.in_flight;
      })) << vestrel->err();
    }
    const auto signalled = Clock::now();
    vestrel->signal(c.signal);
    const auto status = vestrel->wait(c.step + kSlack + 5s);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << vestrel->err();
    EXPECT_EQ(*status, c.status) << vestrel->err();
    // The step in flight was allowed to finish, and nothing else was waited for.
    EXPECT_LT(took, c.step + kSlack);
    if (c.in_flight != "post") {
      EXPECT_GT(took, c.step / 2);
    }

    const std::string err = vestrel->err();
    const auto messages = log_messages(err);
    EXPECT_THAT(err, Not(HasSubstr("Error:"))) << "a stop is no failure";
    EXPECT_THAT(err, Not(HasSubstr("Submitted")));
    EXPECT_THAT(messages, Contains("Session terminated successfully"));
    EXPECT_EQ(nas_calls(nas), c.calls);
    EXPECT_TRUE(nas.sessions().empty());

    if (c.standin.empty()) {
      EXPECT_EQ(exchange("GET", render->url(kRenderJobsPath)).body, "[]");
    }
    if (c.in_flight == "post") {
      // "after submitting n of 15 jobs": n jobs were sent, the one in flight at the signal included,
      // and the render server received exactly those.
      std::smatch match;
      const std::regex line(
          R"(\[\S+ WARN  vestrel::processor\] Stopped by signal after submitting (\d+) of 15 jobs\n)");
      ASSERT_TRUE(std::regex_search(err, match, line)) << err;
      const auto sent = std::stoul(match[1]);
      EXPECT_GE(sent, seen);
      EXPECT_LE(sent, seen + 1);
      EXPECT_LT(sent, kFixtureJobs);
      EXPECT_EQ(posts(*render), sent);
    } else {
      EXPECT_THAT(err, HasSubstr("WARN  vestrel::processor] Stopped by signal\n"));
      EXPECT_THAT(messages, Not(Contains(HasSubstr("Submitting job"))));
      if (!c.standin.empty()) {
        EXPECT_EQ(exchange("GET", render->url("/__requests")).body, "[]");
      }
    }
  }
}

TEST(OneTimeStop, SecondSignalEndsTheProcessAtOnce) {
  struct Case {
    int signal;
    int status;
  };
  for (const auto& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.status);
    FakeNas nas({"--workbook", kScheduleWorkbook.string()});
    // The first submission takes long enough for an operator to lose patience.
    NodePeer standin("render_standin.js", {"--config", R"({"posts":{"1":{"delay_ms":20000}}})"});
    TempDir cwd;
    const auto vestrel = start_vestrel(nas, standin.url(kRenderJobsPath), cwd);
    ASSERT_TRUE(eventually([&] { return posts(standin) == 1; })) << vestrel->err();
    vestrel->signal(c.signal);
    EXPECT_FALSE(vestrel->wait(300ms).has_value()) << "the first signal waits for the job in flight";
    const auto signalled = Clock::now();
    vestrel->signal(c.signal);
    const auto status = vestrel->wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_LT(Clock::now() - signalled, 1500ms);
    EXPECT_EQ(posts(standin), 1u);
    // At once means at once: not even the logout.
    EXPECT_EQ(nas_calls(nas), (std::vector<std::string>{"login", "get", "search", "download"}));
  }
}

TEST(OneTimeStop, ASignalAfterTheRunCompletedLeavesItsStatusZero) {
  // The run has said "Exiting."; the process is winding down when the signal comes. Which moment
  // of the winding down it hits varies, so it is tried a few times.
  FakeNas nas({"--workbook", kScheduleWorkbook.string()});
  NodePeer standin("render_standin.js");
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    TempDir cwd;
    const auto vestrel = start_vestrel(nas, standin.url(kRenderJobsPath), cwd);
    ASSERT_TRUE(vestrel->wait_for_stderr("Submitted 15 jobs. Exiting.")) << vestrel->err();
    vestrel->signal(SIGTERM);
    EXPECT_EQ(vestrel->wait(10s), 0) << vestrel->err();
  }
}

}  // namespace
}  // namespace vestrel::testing
