// The demo's sample week on a render farm of real peers, end to end: the fake NAS exports
// demo/sample-schedule.xlsx, vestrel submits its jobs to the real render server, and two real
// nexrender workers (tests/peers/nexrender_worker.js) fetch each job's graphics from the share
// that demo/make_sample_schedule.py fills, render through the stand-in aerender, encode and copy
// the clip to the output folder. Every job must end as the sample intends: the three rows broken
// on purpose fail with the worker's own error, naming the file it could not open, and every other
// job finishes with exactly one clip under the name the dashboard shows for it, carrying its
// row's texts. The final states are read from the render server's own job list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_nas.hpp"
#include "farm_peers.hpp"
#include "nexrender/job_summary.hpp"
#include "node_peer.hpp"
#include "process.hpp"

namespace vestrel::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The "Source Text" values of a job record's data assets, by layer.
std::map<std::string, std::string> farm_texts(const json::value& job) {
  std::map<std::string, std::string> texts;
  for (const auto& asset : job.at("assets").as_array()) {
    const auto& a = asset.as_object();
    if (a.at("type").as_string() == "data" && a.at("property").as_string() == "Source Text") {
      texts[std::string(a.at("layerName").as_string())] = std::string(a.at("value").as_string());
    }
  }
  return texts;
}

// Whether a file is an MP4 clip: its first box is "ftyp".
bool is_mp4(const std::string& bytes) {
  return bytes.size() > 8 && bytes.compare(4, 4, "ftyp") == 0;
}

struct BrokenRow {
  std::string output_name;  // of the base job; "_Today" and "_Tomorrow" follow for the variants
  std::string missing;      // the path the worker could not open
};

// The sample week's peers: the share, the fake NAS, the render server and two workers, and the
// settings of a run against them.
class RealFarm : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = work_.path() / "graphics";
    output_ = work_.path() / "renders";
    fs::create_directories(output_);
    const auto made = run(
        {.argv = {(source_dir() / "demo/make_sample_schedule.py").string(), "--graphics", share_.string()},
         .env = {},
         .cwd = {}},
        60s);
    ASSERT_EQ(made.status, 0) << made.err;

    nas_ = std::make_unique<synology_test::FakeNas>(
        std::vector<std::string>{"--workbook", (source_dir() / "demo/sample-schedule.xlsx").string()});
    server_ = std::make_unique<NodePeer>(
        "nexrender_server.js", std::vector<std::string>{"--quiet", "--secret", std::string(kFarmSecret)});
    jobs_url_ = server_->url("/api/v1/jobs");
    first_ = std::make_unique<FarmWorker>(server_->url(""), "render-1", share_);
    second_ = std::make_unique<FarmWorker>(server_->url(""), "render-2", share_);

    env_ = full_config_env(nas_->base_url(), jobs_url_);
    env_["NEXRENDER_SECRET"] = std::string(kFarmSecret);
    env_["OUTPUT_FOLDER"] = output_.string();
    env_["TEMPLATE_DOUBLE_SRC"] = "file://$GRAPHICS_SHARE/Templates/double.aep";
    env_["TEMPLATE_SINGLE_SRC"] = "file://$GRAPHICS_SHARE/Templates/single.aep";
    // The encode action writes encoded.mp4 and the copy action reads encoded.<extension>.
    env_["TEMPLATE_OUTPUT_EXT"] = "mp4";
  }

  // A one-time run in a working directory of the farm's (the lock file of repeated runs lives
  // there), which must succeed.
  RunResult run_once() {
    auto result = run({.argv = {vestrel_binary()}, .env = env_, .cwd = cwd_.path()}, 60s);
    EXPECT_EQ(result.status, 0) << result.err;
    return result;
  }

  // The render server's jobs once every one of them has ended.
  json::array wait_until_ended() {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    for (;;) {
      auto jobs = farm_jobs(jobs_url_);
      if (std::all_of(jobs.begin(), jobs.end(), has_ended)) return jobs;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the workers did not end every job\nrender-1:\n"
                      << first_->log_tail() << "\nrender-2:\n"
                      << second_->log_tail();
        return jobs;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  TempDir work_{"vestrel-farm"};
  TempDir cwd_;
  fs::path share_;
  fs::path output_;
  std::unique_ptr<synology_test::FakeNas> nas_;
  std::unique_ptr<NodePeer> server_;
  std::string jobs_url_;
  std::unique_ptr<FarmWorker> first_;
  std::unique_ptr<FarmWorker> second_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(RealFarm, SampleWeekRendersAndFailsAsTheSampleIntends) {
  const auto submitted = run_once();
  ASSERT_THAT(submitted.err, HasSubstr("Submitted 39 jobs. Exiting."));
  const auto share = share_;
  const auto output = output_;

  const json::array jobs = wait_until_ended();
  ASSERT_EQ(jobs.size(), 39u);

  const std::vector<BrokenRow> broken = {
      {"20261223_Hokkey_KHL_Avangard_Spartak_KHL-TV", (share / "Logos/KHL/spartak.png").string()},
      {"20261225_Biatlon_Kubok-Sodruzhestva_Rossiya_Match!-Arena", "//D:/Graphics/Packs/biathlon_pack.mov"},
      {"20261227_Boks_Vecher-boksa_Dmitriy-Bivol_Artur-Beterbiev_Match-TV",
       "//MEDIA-SRV/Graphics/Photos/bivol.png"},
  };
  std::map<std::string, std::string> missing_by_name;
  for (const auto& row : broken) {
    for (const char* variant : {"", "_Today", "_Tomorrow"}) {
      missing_by_name[row.output_name + variant + ".mp4"] = row.missing;
    }
  }

  std::set<std::string> names;
  std::set<std::string> finished;
  std::size_t failed = 0;
  for (const auto& job : jobs) {
    const auto summary = summarize_job(job);
    ASSERT_TRUE(summary.has_value());
    SCOPED_TRACE(summary->outfile_name);
    names.insert(summary->outfile_name);
    const auto* error = job.as_object().if_contains("error");
    const auto missing = missing_by_name.find(summary->outfile_name);
    if (summary->state == "finished") finished.insert(summary->outfile_name);
    if (missing == missing_by_name.end()) {
      EXPECT_EQ(summary->state, "finished") << (error ? json::serialize(*error) : "");
      const auto* progress = job.as_object().if_contains("renderProgress");
      EXPECT_TRUE(progress && *progress == 100) << "the worker read the stand-in's progress lines";
      continue;
    }
    ++failed;
    EXPECT_EQ(summary->state, "error");
    // This worker version keeps the members of the error object, not its message.
    ASSERT_TRUE(error && error->is_object()) << json::serialize(job);
    EXPECT_EQ(error->at("code"), "ENOENT");
    EXPECT_EQ(error->at("syscall"), "open");
    EXPECT_EQ(error->at("path"), json::value(missing->second));
  }
  EXPECT_EQ(names.size(), jobs.size()) << "every job has an output name of its own";
  EXPECT_EQ(failed, missing_by_name.size());
  EXPECT_EQ(finished.size(), 30u);

  // One clip per finished job, named as its summary names it, and nothing else.
  std::set<std::string> clips;
  for (const auto& entry : fs::directory_iterator(output)) clips.insert(entry.path().filename().string());
  EXPECT_EQ(clips, finished);

  // Each clip shows its own row: the stand-in took the texts from the job script the worker wrote,
  // and put them into the clip's comment too, which the encode keeps as UTF-8 text.
  for (const auto& job : jobs) {
    const auto summary = summarize_job(job);
    if (!clips.contains(summary->outfile_name)) continue;
    SCOPED_TRACE(summary->outfile_name);
    const auto clip = read_file(output / summary->outfile_name);
    EXPECT_TRUE(is_mp4(clip));
    const auto texts = farm_texts(job);
    for (const char* layer : {"TEAMS", "LEAGUE", "SPORT", "DATA", "TIME"}) {
      if (texts.contains(layer)) {
        EXPECT_THAT(clip, HasSubstr(texts.at(layer))) << layer;
      }
    }
  }
}

// The worker writes what it did into each record (the template's and the assets' "dest", the
// work folder, the output); the finished jobs must still count as the run's own, so that runs
// repeated with skipping render none of them again and their clean-ups delete none of them. The
// failed ones are submitted again each time, as failed renders are.
TEST_F(RealFarm, RepeatedRunsWithSkippingKeepWhatTheWorkersFinished) {
  env_["SKIP_EXISTING_JOBS"] = "true";
  ASSERT_THAT(run_once().err, HasSubstr("Submitted 39 jobs. Exiting."));
  const json::array rendered = wait_until_ended();
  std::set<std::string> finished;
  for (const auto& job : rendered) {
    if (job.at("state") == "finished") finished.insert(std::string(job.at("uid").as_string()));
  }
  ASSERT_EQ(finished.size(), 30u);
  const auto clip_times = [&] {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::directory_iterator(output_)) {
      times[entry.path().filename().string()] = entry.last_write_time();
    }
    return times;
  };
  const auto clips = clip_times();
  ASSERT_EQ(clips.size(), 30u);

  for (int repeat = 1; repeat <= 2; ++repeat) {
    SCOPED_TRACE(repeat);
    const auto again = run_once();
    EXPECT_THAT(again.err, HasSubstr("Skipped 30 jobs already on the render server"));
    EXPECT_THAT(again.err, HasSubstr("Submitted 9 jobs. Exiting."));
    const json::array jobs = wait_until_ended();
    std::set<std::string> uids;
    std::map<std::string, int> by_name;
    for (const auto& job : jobs) {
      uids.insert(std::string(job.at("uid").as_string()));
      ++by_name[summarize_job(job)->outfile_name];
    }
    EXPECT_EQ(jobs.size(), 39u);
    for (const auto& uid : finished) EXPECT_TRUE(uids.contains(uid)) << uid << " was deleted";
    for (const auto& [name, count] : by_name) EXPECT_EQ(count, 1) << name;
  }
  EXPECT_EQ(clip_times(), clips) << "no clip was rendered again";
}

}  // namespace
}  // namespace vestrel::testing
