// The limits a run keeps to whatever its peers do: NEXRENDER_TIMEOUT against a render server that
// stops answering, and, with SKIP_EXISTING_JOBS on, the run lock that keeps two runs on one host
// from listing the queue side by side and both submitting everything.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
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
using Clock = std::chrono::steady_clock;

using Env = std::map<std::string, std::optional<std::string>>;

// vestrel in one-time mode with the fixture's settings and `extra` on top, in `cwd` (where the
// default lock file lives).
std::unique_ptr<Process> start_limited(const FakeNas& nas,
                                       const std::string& jobs_url,
                                       const TempDir& cwd,
                                       const Env& extra) {
  auto env = fixture_run_env(nas.base_url(), jobs_url);
  // Assignment through the index lets an extra replace a fixture setting of the same name, where
  // an insert would keep the old value.
  for (const auto& [name, value] : extra) env[name] = value;
  return std::make_unique<Process>(ProcessOptions{.argv = {vestrel_binary()}, .env = env, .cwd = cwd.path()});
}

// The lock another run would hold: flock on the file, held until destroyed.
struct HeldLock {
  // The file is created if it is not there yet. Close-on-exec matters because a flock belongs to
  // the open file description: a vestrel process that inherited the descriptor would keep the lock
  // held after release().
  explicit HeldLock(const std::filesystem::path& path)
      : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // Without LOCK_NB a lock already held elsewhere would block the test instead of failing it.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
      throw std::runtime_error("cannot lock " + path.string());
  }
  ~HeldLock() { release(); }
  // A copy would own the same descriptor and close it a second time.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // Closing the descriptor drops the flock. The -1 makes a second call do nothing, so the
  // destructor after an explicit release cannot close a number that has since been reused.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

TEST(RenderServerTimeLimit, ARequestPastTheLimitFailsTheRunWithTheLimitAsItsCause) {
  struct Case {
    const char* name;
    std::string standin;  // the stand-in's configuration: which request hangs
    Env env;
  };
  const Case cases[] = {
      {"a submission", R"({"posts":{"2":{"delay_ms":30000}}})", {}},
      {"the listing for skipping",
       R"({"list":{"status":200,"body":[],"delay_ms":30000}})",
       {{"SKIP_EXISTING_JOBS", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNas nas({"--workbook", kScheduleWorkbook.string()});
    NodePeer standin("render_standin.js", {"--config", c.standin});
    TempDir cwd;
    Env env = c.env;
    env["NEXRENDER_TIMEOUT"] = "1";
    const auto started = Clock::now();
    const auto vestrel = start_limited(nas, standin.url(kRenderJobsPath), cwd, env);
    const auto status = vestrel->wait(15s);
    ASSERT_TRUE(status.has_value()) << "the run hung: " << vestrel->err();
    EXPECT_EQ(*status, 1) << vestrel->err();
    EXPECT_LT(Clock::now() - started, 8s);
    const std::string err = vestrel->err();
    EXPECT_THAT(err, HasSubstr("error sending request for url (" + standin.url(kRenderJobsPath) + ")"));
    // The report ends with the limit as its cause; its hint follows, naming the setting.
    EXPECT_THAT(err, HasSubstr(" timed out after 1 s\nHint: the render server at 127.0.0.1:"));
    EXPECT_THAT(err, ::testing::EndsWith(", or allow it longer than NEXRENDER_TIMEOUT's 1 s\n"));
  }
}

TEST(RunLock, AWaitingRunLogsInOnlyOnceTheLockIsFreeAndAStopEndsTheWaitAtOnce) {
  // 0 stands for no signal: in that round the lock is released instead.
  for (const int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig == 0 ? "released" : "stopped while waiting");
    FakeNas nas({"--workbook", kScheduleWorkbook.string()});
    NodePeer standin("render_standin.js");
    TempDir cwd;
    TempDir elsewhere;
    const auto lock_file = elsewhere.path() / "runs.lock";
    // The lock has to be taken before vestrel starts, or the run would find it free and never
    // wait.
    HeldLock other_run(lock_file);
    const auto vestrel =
        start_limited(nas, standin.url(kRenderJobsPath), cwd,
                      {{"SKIP_EXISTING_JOBS", "on"}, {"VESTREL_LOCK_FILE", lock_file.string()}});
    ASSERT_TRUE(vestrel->wait_for_stderr("Waiting for the run in progress to finish")) << vestrel->err();
    // The pause gives a run that logs the message but does not really wait the time to reach the
    // NAS.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(nas.requests().empty()) << "no login before the lock is taken";
    EXPECT_TRUE(vestrel->running());

    if (sig == 0) {
      other_run.release();
      ASSERT_EQ(vestrel->wait(30s), 0) << vestrel->err();
      // However long the wait lasts, it is announced once.
      const auto messages = log_messages(vestrel->err());
      EXPECT_EQ(std::ranges::count(messages, "Waiting for the run in progress to finish"), 1);
      EXPECT_THAT(messages, Contains("Submitted 15 jobs. Exiting."));
      continue;
    }
    const auto signalled = Clock::now();
    vestrel->signal(sig);
    // The lock is still held here, so only the signal can end the run; 143 is 128 plus SIGTERM's
    // 15.
    ASSERT_EQ(vestrel->wait(10s), 143) << vestrel->err();
    EXPECT_LT(Clock::now() - signalled, 2s);
    EXPECT_THAT(log_messages(vestrel->err()), Contains("Stopped by signal"));
    EXPECT_THAT(vestrel->err(), ::testing::Not(HasSubstr("Error:")));
    EXPECT_TRUE(nas.requests().empty());
  }
}

TEST(RunLock, TwoRunsStartedTogetherSubmitEachJobOnce) {
  // The export is slow enough that, without the lock, both runs would list the empty queue.
  FakeNas nas({"--workbook", kScheduleWorkbook.string()});
  nas.control(R"({"faults":{"export":"delay:400"}})");
  NodePeer render("nexrender_server.js", {"--quiet"});
  // Both runs share this directory and so the same default lock file.
  TempDir cwd;
  const Env skip = {{"SKIP_EXISTING_JOBS", "true"}};
  const auto first = start_limited(nas, render.url(kRenderJobsPath), cwd, skip);
  const auto second = start_limited(nas, render.url(kRenderJobsPath), cwd, skip);
  ASSERT_EQ(first->wait(60s), 0) << first->err();
  ASSERT_EQ(second->wait(60s), 0) << second->err();

  const auto jobs = json::parse(exchange("GET", render.url(kRenderJobsPath)).body).as_array();
  std::set<std::string> outputs;
  // Equal postrender actions collapse in the set. If both runs submitted everything there would be
  // 30 jobs but 15 outputs, so both counts are checked.
  for (const auto& job : jobs) outputs.insert(json::serialize(job.at("actions").at("postrender")));
  EXPECT_EQ(jobs.size(), 15u);
  EXPECT_EQ(outputs.size(), 15u) << "a job was submitted twice";
  // Either run may get the lock first, so the message is looked for in both logs together.
  EXPECT_THAT(first->err() + second->err(), HasSubstr("Waiting for the run in progress to finish"));
}

}  // namespace
}  // namespace vestrel::testing
