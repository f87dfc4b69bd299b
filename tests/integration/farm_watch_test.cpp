// A farm left alone: `vestrel --web` watching the real render server while two real nexrender
// workers render through the stand-in aerender, whose faults (tests/peers/aerender_standin.js)
// make renders fail or last long enough to kill their worker. The watch must queue a lost job
// again once it has gone without an update for FARM_STALL_AFTER, and a failed one up to
// FARM_RETRIES times, writing each attempt on the job's record; and any number of clients
// polling the job list must cost the render server no more listings than the watch makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "farm_peers.hpp"
#include "nexrender/job_summary.hpp"
#include "node_peer.hpp"
#include "process.hpp"
#include "web_probe.hpp"

namespace vestrel::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using web_test::fetch;
using web_test::WebServer;

// Polls `done` every 200 ms until it holds or `timeout` has passed; whether it held.
bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// The real render server, two real workers started with the stand-in's faults, and
// `vestrel --web` watching them with the given farm settings. Jobs are posted to the render
// server directly, as Vestrel's runs write them (encode, then copy to the output folder).
class WatchedFarm : public ::testing::Test {
 protected:
  // The render server and vestrel, with `settings` on top of the farm's own: with no page open
  // and no job active the watch lists every FARM_POLL_IDLE seconds (30 by default), which is
  // when it would first see a job posted past it; 2 s keeps the tests short.
  void start(const std::map<std::string, std::optional<std::string>>& settings) {
    fs::create_directories(output_);
    fs::create_directories(renders_);
    template_ = work_.write("templates/main.aep", "a project the stand-in aerender opens");
    server_ = std::make_unique<NodePeer>(
        "nexrender_server.js", std::vector<std::string>{"--quiet", "--secret", std::string(kFarmSecret)});
    jobs_url_ = server_->url(kRenderJobsPath);
    std::map<std::string, std::optional<std::string>> env = {{"FARM_POLL_IDLE", "2"}};
    for (const auto& [key, value] : settings) env[key] = value;
    env["NEXRENDER_API_URL"] = jobs_url_;
    env["NEXRENDER_SECRET"] = std::string(kFarmSecret);
    vestrel_ = std::make_unique<WebServer>(env);
  }

  // One more worker, rendering with the stand-in's `faults`, its renders counted in renders_.
  // This worker version lists the queued jobs and then reports the one it takes, so two workers
  // polling at once may both take the same job; a test that counts renders runs one at a time.
  FarmWorker& add_worker(std::map<std::string, std::optional<std::string>> faults) {
    faults["VESTREL_STANDIN_STATE"] = renders_.string();
    const std::string name = fmt::format("render-{}", workers_.size() + 1);
    return *workers_.emplace_back(std::make_unique<FarmWorker>(server_->url(""), name, work_.path(), faults));
  }

  // Posts a job that renders `name`.mp4 from `project`; returns its uid.
  std::string submit(const std::string& name, const fs::path& project) {
    json::object document;
    document["template"] = {{"src", "file://" + project.string()},
                            {"composition", "MAIN"},
                            {"outputModule", "h264"},
                            {"outputExt", "mp4"}};
    document["assets"] = json::array{
        json::object{{"type", "data"}, {"layerName", "TEAMS"}, {"property", "Source Text"}, {"value", name}}};
    document["actions"] = {
        {"postrender", json::array{json::object{{"module", "@nexrender/action-encode"},
                                                {"preset", "mp4"},
                                                {"output", "encoded.mp4"}},
                                   json::object{{"module", "@nexrender/action-copy"},
                                                {"input", "encoded.mp4"},
                                                {"output", (output_ / (name + ".mp4")).string()}}}}};
    const auto created =
        fetch(server_->port(), "POST", std::string(kRenderJobsPath),
              {{"Content-Type", "application/json"}, {"nexrender-secret", std::string(kFarmSecret)}},
              json::serialize(document));
    if (created.status != 200) throw std::runtime_error("the render server refused the job: " + created.body);
    return std::string(json::parse(created.body).at("uid").as_string());
  }

  // The job's record on the render server (null once it is gone).
  json::value record(const std::string& uid) const {
    for (const auto& job : farm_jobs(jobs_url_)) {
      if (job.at("uid") == uid.c_str()) return job;
    }
    return nullptr;
  }

  // The job's summary in vestrel's own list, as the dashboard reads it.
  json::value summary(const std::string& uid) const {
    const auto listed = fetch(vestrel_->port(), "GET", "/api/jobs", {{"Cache-Control", "no-cache"}});
    if (listed.status != 200) throw std::runtime_error("GET /api/jobs: " + listed.body);
    const auto jobs = json::parse(listed.body);
    for (const auto& job : jobs.as_array()) {
      if (job.at("uid") == uid.c_str()) return job;
    }
    return nullptr;
  }

  // The PIDs of the workers that began a render of the job, one per render, from the stand-in's
  // count.
  std::vector<std::string> renders_of(const std::string& uid) const {
    const auto file = renders_ / (uid + ".renders");
    return fs::exists(file) ? lines_of(read_file(file)) : std::vector<std::string>{};
  }

  bool wait_until_ended(const std::string& uid, std::chrono::milliseconds timeout) const {
    return holds_within(
        [&] {
          const auto job = record(uid);
          return job.is_object() && has_ended(job);
        },
        timeout);
  }

  std::string logs() const {
    std::string text = "vestrel:\n" + vestrel_->process().err();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      text += fmt::format("\nrender-{}:\n{}", i + 1, workers_[i]->log_tail());
    }
    return text;
  }

  // The lines of vestrel's log that contain `needle`.
  std::vector<std::string> logged(std::string_view needle) const {
    std::vector<std::string> found;
    for (const auto& message : log_messages(vestrel_->process().err())) {
      if (message.find(needle) != std::string::npos) found.push_back(message);
    }
    return found;
  }

  TempDir work_{"vestrel-watched-farm"};
  fs::path output_ = work_.path() / "renders";
  fs::path renders_ = work_.path() / "standin";
  fs::path template_;
  std::unique_ptr<NodePeer> server_;
  std::string jobs_url_;
  std::unique_ptr<WebServer> vestrel_;
  std::vector<std::unique_ptr<FarmWorker>> workers_;
};

// A worker that dies mid-render tells nobody: its job stays "started" with its last update. A
// minute later the watch counts it lost and queues it again as the job's second attempt, and the
// other worker renders it.
TEST_F(WatchedFarm, LostJobIsQueuedAgainAndTheOtherWorkerFinishesIt) {
  start({{"FARM_STALL_AFTER", "1"}});
  // The first render of each job lasts two minutes, far past the stall limit. The second worker
  // joins once the first holds the job, so that it is the first that takes it.
  const std::map<std::string, std::optional<std::string>> slow_once = {{"VESTREL_STANDIN_SLOW", "120"},
                                                                       {"VESTREL_STANDIN_SLOW_RENDERS", "1"}};
  FarmWorker& killed = add_worker(slow_once);
  const std::string uid = submit("lost", template_);
  ASSERT_TRUE(holds_within([&] { return renders_of(uid).size() == 1; }, 30s)) << logs();
  FarmWorker& survivor = add_worker(slow_once);
  ASSERT_THAT(renders_of(uid), ElementsAre(std::to_string(killed.pid())));
  ASSERT_EQ(record(uid).at("state"), "started");
  const auto killed_at = Clock::now();
  killed.kill();

  const std::string warning = fmt::format("Requeued lost job {} (lost.mp4): no update for 1 min", uid);
  ASSERT_TRUE(vestrel_->process().wait_for_stderr(warning, 90s)) << logs();
  EXPECT_LT(Clock::now() - killed_at, 90s);
  ASSERT_TRUE(wait_until_ended(uid, 60s)) << logs();

  const auto job = record(uid);
  EXPECT_EQ(job.at("state"), "finished") << json::serialize(job);
  // The worker that finished it wrote back the record it took, the attempts member included.
  EXPECT_EQ(job.at("vestrel"), json::parse(R"({"attempts":2,"errors":["no update for 1 min"]})"));
  EXPECT_THAT(renders_of(uid), ElementsAre(std::to_string(killed.pid()), std::to_string(survivor.pid())));
  EXPECT_TRUE(fs::exists(output_ / "lost.mp4"));
  const auto listed = summary(uid);
  EXPECT_EQ(listed.at("attempts"), 2);
  EXPECT_EQ(listed.at("attempt_errors"), json::parse(R"(["no update for 1 min"])"));
  EXPECT_EQ(logged("Requeued lost job").size(), 1u) << logs();
}

// Each failure is queued again after FARM_RETRY_DELAY, doubled per attempt, until the job has had
// 1 + FARM_RETRIES attempts: one whose render fails twice then passes ends finished on its third;
// one whose project is missing fails every time and stays failed after its third.
TEST_F(WatchedFarm, FailedJobsAreQueuedAgainWithinTheirAttempts) {
  start({{"FARM_RETRIES", "2"}, {"FARM_RETRY_DELAY", "1"}});
  add_worker({{"VESTREL_STANDIN_FAILS", "2"}});
  const std::string flaky = submit("flaky", template_);
  const fs::path missing = work_.path() / "templates/missing.aep";
  const std::string broken = submit("broken", missing);

  for (const auto& [uid, name] : {std::pair{flaky, "flaky"}, std::pair{broken, "broken"}}) {
    SCOPED_TRACE(name);
    for (int attempt = 2; attempt <= 3; ++attempt) {
      EXPECT_TRUE(vestrel_->process().wait_for_stderr(
          fmt::format("Retrying failed job {} ({}.mp4): attempt {} of 3", uid, name, attempt), 60s))
          << logs();
    }
  }
  ASSERT_TRUE(wait_until_ended(flaky, 60s)) << logs();
  ASSERT_TRUE(holds_within(
      [&] {
        const auto job = record(broken);
        return job.at("state") == "error" && job.at("vestrel").at("attempts") == 3;
      },
      60s))
      << logs();

  // The flaky job: three renders, the third one finished. This worker version writes a render's
  // failure into the record as {} (an Error's message is none of its members), so the errors
  // kept are the empty texts Vestrel reads from that.
  const auto finished = record(flaky);
  EXPECT_EQ(finished.at("state"), "finished") << json::serialize(finished);
  EXPECT_EQ(finished.at("vestrel"), json::parse(R"({"attempts":3,"errors":["",""]})"));
  EXPECT_EQ(renders_of(flaky).size(), 3u);
  EXPECT_TRUE(fs::exists(output_ / "flaky.mp4"));
  const auto listed = summary(flaky);
  EXPECT_EQ(listed.at("attempts"), 3);
  EXPECT_EQ(listed.at("attempt_errors"), json::parse(R"(["",""])"));

  // The broken job fails in the worker's download, whose error names the missing file: each
  // attempt's error is kept, and no fourth attempt comes, however long one waits (the next
  // pause would have been 4 s).
  std::this_thread::sleep_for(10s);
  const auto failed = record(broken);
  EXPECT_EQ(failed.at("state"), "error");
  const auto error = summarize_job(failed)->error;
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, ::testing::HasSubstr(missing.string()));
  EXPECT_EQ(failed.at("vestrel"), (json::value{{"attempts", 3}, {"errors", json::array{*error, *error}}}));
  EXPECT_TRUE(renders_of(broken).empty()) << "it never reached aerender";
  EXPECT_TRUE(logged(fmt::format("{} (broken.mp4): attempt 4", broken)).empty()) << logs();
  EXPECT_EQ(logged("Retrying failed job").size(), 4u) << logs();
}

// Clients that poll the job list without asking for a fresh one are answered from the watch's
// listings: ten of them, five times a second each, cost the render server no more than the
// watch's own listing per FARM_POLL_ACTIVE period (a page is connected), and one more for the
// period under way when they began.
TEST(WatchedFarmList, TenPollingClientsShareTheWatchsListings) {
  NodePeer render("render_standin.js", {"--config", R"({"jobs":[{"uid":"a1","state":"queued"}]})"});
  WebServer vestrel({{"NEXRENDER_API_URL", render.url(kRenderJobsPath)}, {"FARM_POLL_ACTIVE", "2"}});
  const auto listings = [&] {
    int count = 0;
    const auto requests = json::parse(fetch(render.port(), "GET", "/__requests").body);
    for (const auto& request : requests.as_array()) {
      if (request.at("method") == "GET" && request.at("url") == kRenderJobsPath.data()) ++count;
    }
    return count;
  };
  ASSERT_TRUE(holds_within([&] { return listings() > 0; }, 10s)) << "the watch's first listing";

  constexpr auto kPolling = 6s;
  const int before = listings();
  const auto began = Clock::now();
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() - began < kPolling) {
        const auto answer = fetch(vestrel.port(), "GET", "/api/jobs");
        ++(answer.status == 200 && answer.body.find(R"("uid":"a1")") != std::string::npos ? answered : wrong);
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  for (auto& client : clients) client.join();
  const int during = listings() - before;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();

  EXPECT_EQ(wrong, 0);
  // A request that finds the list older than a second waits for the next one, at most a second
  // away: each client is answered at least once every 1.2 s.
  EXPECT_GE(answered, 10 * 5);
  EXPECT_LE(during, seconds / 2 + 1) << during << " listings in " << seconds << " s";
  RecordProperty("listings", during);
}

}  // namespace
}  // namespace vestrel::testing
