// The demo's sample week on a render farm of real peers, end to end: the fake NAS exports
// demo/sample-schedule.xlsx, vestrel submits its jobs to the real render server, and two real
// nexrender workers (tests/peers/nexrender_worker.js) fetch each job's graphics from the share
// that demo/make_sample_schedule.py fills, render through the stand-in aerender, encode and copy
// the clip to the output folder. Every job must end as the sample intends: the three rows broken
// on purpose fail with the worker's own error, naming the file it could not open, and every other
// job finishes with exactly one clip under the name the dashboard shows for it, carrying its
// row's texts. The final states are read from the render server's own job list.
#include <signal.h>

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

#include "coroutine_loop.hpp"
#include "fake_nas.hpp"
#include "http/client.hpp"
#include "nexrender/job_summary.hpp"
#include "node_peer.hpp"
#include "process.hpp"

namespace vestrel::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kFarmSecret = "farm-secret";

// A worker of tests/peers/nexrender_worker.js, ready once it has printed READY; stopped with
// SIGTERM so that it ends its aerender and removes its work folder.
class FarmWorker {
 public:
  FarmWorker(const std::string& host, const std::string& name, const fs::path& share) {
    ProcessOptions options;
    options.argv = {"node",      (peers_dir() / "nexrender_worker.js").string(),
                    "--host",    host,
                    "--secret",  std::string(kFarmSecret),
                    "--name",    name,
                    "--polling", "100",
                    "--clip",    "64x36:1"};
    options.env = {{"GRAPHICS_SHARE", share.string()}, {"NEXRENDER_SECRET", std::nullopt}};
    process_ = std::make_unique<Process>(std::move(options));
    if (!process_->wait_for_line([](std::string_view line) { return line == "READY"; }, 30s)) {
      throw std::runtime_error(name + " did not start: " + process_->err());
    }
  }
  ~FarmWorker() {
    process_->signal(SIGTERM);
    process_->wait(10s);
  }
  FarmWorker(const FarmWorker&) = delete;
  FarmWorker& operator=(const FarmWorker&) = delete;

  // The end of the worker's log, for a failure message.
  std::string log_tail() const {
    const auto err = process_->err();
    return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
  }

 private:
  std::unique_ptr<Process> process_;
};

// The render server's job records, read with the secret.
json::array farm_jobs(const std::string& jobs_url) {
  Loop loop;
  http::Client client(loop.executor());
  auto answer =
      loop.run(client.send({"GET", jobs_url, {{"nexrender-secret", std::string(kFarmSecret)}}, {}}));
  if (!answer || answer->status != 200) throw std::runtime_error("cannot list the render server's jobs");
  return json::parse(answer->body).as_array();
}

bool has_ended(const json::value& job) {
  const auto& state = job.at("state").as_string();
  return state == "finished" || state == "error";
}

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

TEST(RealFarm, SampleWeekRendersAndFailsAsTheSampleIntends) {
  TempDir work("vestrel-farm");
  const auto share = work.path() / "graphics";
  const auto output = work.path() / "renders";
  fs::create_directories(output);
  const auto made =
      run({.argv = {(source_dir() / "demo/make_sample_schedule.py").string(), "--graphics", share.string()},
           .env = {},
           .cwd = {}},
          60s);
  ASSERT_EQ(made.status, 0) << made.err;

  synology_test::FakeNas nas({"--workbook", (source_dir() / "demo/sample-schedule.xlsx").string()});
  NodePeer server("nexrender_server.js", {"--quiet", "--secret", std::string(kFarmSecret)});
  const auto jobs_url = server.url("/api/v1/jobs");
  FarmWorker first(server.url(""), "render-1", share);
  FarmWorker second(server.url(""), "render-2", share);

  auto env = full_config_env(nas.base_url(), jobs_url);
  env["NEXRENDER_SECRET"] = std::string(kFarmSecret);
  env["OUTPUT_FOLDER"] = output.string();
  env["TEMPLATE_DOUBLE_SRC"] = "file://$GRAPHICS_SHARE/Templates/double.aep";
  env["TEMPLATE_SINGLE_SRC"] = "file://$GRAPHICS_SHARE/Templates/single.aep";
  // The encode action writes encoded.mp4 and the copy action reads encoded.<extension>.
  env["TEMPLATE_OUTPUT_EXT"] = "mp4";
  TempDir cwd;
  const auto submitted = run({.argv = {vestrel_binary()}, .env = env, .cwd = cwd.path()}, 60s);
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  ASSERT_THAT(submitted.err, HasSubstr("Submitted 39 jobs. Exiting."));

  json::array jobs;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    jobs = farm_jobs(jobs_url);
    if (std::all_of(jobs.begin(), jobs.end(), has_ended)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the workers did not end every job\nrender-1:\n"
                                                          << first.log_tail() << "\nrender-2:\n"
                                                          << second.log_tail();
    std::this_thread::sleep_for(200ms);
  }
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

}  // namespace
}  // namespace vestrel::testing
