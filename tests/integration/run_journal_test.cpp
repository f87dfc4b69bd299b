// Every run of the vestrel program in its run journal, end to end: the fake NAS serves the fixture
// schedule, the render stand-in takes the jobs, and the journal file is read back through the
// journal's own API. How each kind of ending is recorded, a dry run, a one-time run and web mode
// writing one file at once, journals that cannot be used (the run goes on with one warning), the
// journal switched off, and `vestrel --runs`.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_nas.hpp"
#include "journal/journal.hpp"
#include "node_peer.hpp"
#include "process.hpp"
#include "program_output.hpp"

namespace vestrel::testing {
namespace {

using journal::Journal;
using journal::Outcome;
using journal::RunDetail;
using journal::StartedHow;
using synology_test::exchange;
using synology_test::FakeNas;
using ::testing::HasSubstr;

// The fixture's schedule: seven data rows in "Start", five of them usable (sheet rows 2 to 5 and
// 8), three jobs each; these teams of usable rows have no logo in TEAMS.
constexpr std::int64_t kRows = 7;
constexpr std::int64_t kJobs = 15;
// The tests compare this list as a whole vector with what the journal returns, so the order of the
// names counts as well as their spelling.
const std::vector<std::string> kTeamsWithoutLogo = {"Орёл (Без оформления)", "Спартак Москва (Футбол)",
                                                    "#1#120 (Футбол)"};

// (output name, uid) of each "Job submitted: NAME (UID: UID)" line, in order.
std::vector<std::pair<std::string, std::string>> submitted_in_log(const std::string& err) {
  // The whole message has to match, so the lines must come without their log prefix. The greedy
  // first group runs up to the last " (UID: ", so a name with brackets of its own stays whole:
  // "Job submitted: A (B) (UID: 7)" gives "A (B)" and "7".
  static const std::regex line(R"(Job submitted: (.*) \(UID: ([^)]*)\))");
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const auto& message : log_messages(err)) {
    std::smatch m;
    if (std::regex_match(message, m, line)) jobs.emplace_back(m[1], m[2]);
  }
  return jobs;
}

// Everything on standard error that is not a log line: the report and its hint, as printed.
std::string printed_report(const std::string& err) {
  std::string out;
  for (const auto& line : lines_of(err)) {
    // A log line is told by its opening bracket, so a report line that began with one would be
    // dropped here. The newline that splitting took away is put back, which lets the result be
    // compared byte for byte with the text in the journal.
    if (!line.starts_with("[")) out += line + "\n";
  }
  return out;
}

// The log lines that speak of the journal.
std::vector<std::string> journal_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (const auto& line : lines_of(err)) {
    if (line.find("vestrel::journal") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The log's messages with the uids the render server gave left out, and the journal's own left out.
std::vector<std::string> messages_without_journal(const std::string& err) {
  // Uids differ from run to run, so two runs of the same schedule can be compared only once each
  // uid is replaced by a fixed "(UID)".
  static const std::regex uid(R"(\(UID: [^)]*\))");
  std::vector<std::string> out;
  for (const auto& line : lines_of(err)) {
    if (line.find("vestrel::journal") != std::string::npos) continue;
    // Cuts the prefix with its timestamp, up to and including the first ']'. On a line without
    // one, find gives npos, adding 1 wraps to 0, and the whole line is kept, so printed text takes
    // part in the comparison too.
    out.push_back(std::regex_replace(line.substr(std::min(line.size(), line.find(']') + 1)), uid, "(UID)"));
  }
  return out;
}

// Every run of the journal at `path`, oldest first, with its jobs.
std::vector<RunDetail> runs_in(const std::filesystem::path& path) {
  // Goes from the list of summaries to each run's full record by its id. The journal lists the
  // newest first, hence the walk from the back. A journal that does not open is reported as a test
  // failure and gives an empty list, so callers check the size before they use an element.
  auto journal = Journal::open(path.string());
  EXPECT_TRUE(journal) << journal.error().message();
  if (!journal) return {};
  auto recent = journal->recent_runs(1000);
  EXPECT_TRUE(recent) << recent.error().message();
  std::vector<RunDetail> runs;
  for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
    auto detail = journal->run(it->id);
    // Two levels are checked: the outer one says whether the read succeeded, the inner one whether
    // a run with that id exists. Both must hold before the double dereference below.
    EXPECT_TRUE(detail && *detail);
    if (detail && *detail) runs.push_back(std::move(**detail));
  }
  return runs;
}

class RecordedRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nas_ = new FakeNas({"--workbook", kScheduleWorkbook.string()});
    standin_ = new NodePeer("render_standin.js", {});
  }
  static void TearDownTestSuite() {
    delete standin_;
    delete nas_;
  }
  void SetUp() override {
    nas_->reset();
    exchange("PUT", standin_->url("/__config"), R"({"jobs":[],"post":null,"posts":{},"delay_ms":0})");
  }

  std::map<std::string, std::optional<std::string>> env(
      const std::map<std::string, std::optional<std::string>>& overrides = {}) {
    auto env = fixture_run_env(nas_->base_url(), standin_->url("/api/v1/jobs"));
    env["VESTREL_JOURNAL"] = journal_.string();
    // Overrides go in last and so win over the fixture's settings and over the journal path set
    // just above. A nullopt value replaces a setting with "unset" rather than leaving the default
    // in place.
    for (const auto& [name, value] : overrides) env[name] = value;
    return env;
  }

  RunResult run_vestrel(const std::map<std::string, std::optional<std::string>>& overrides = {},
                        const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {vestrel_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run({.argv = argv, .env = env(overrides), .cwd = workdir_.path()}, 60s);
  }

  static FakeNas* nas_;
  static NodePeer* standin_;
  TempDir workdir_;
  // Initialised from workdir_, so it must stay declared after it: members are initialised in the
  // order of their declaration.
  std::filesystem::path journal_ = workdir_.path() / "journal.sqlite";
};

// Static members that are not inline need this definition outside the class. They are null until
// SetUpTestSuite fills them.
FakeNas* RecordedRuns::nas_ = nullptr;
NodePeer* RecordedRuns::standin_ = nullptr;

// All cases write to the one journal of this test, so each case also shows that a new run is added
// beside the earlier ones, whatever their endings were.
TEST_F(RecordedRuns, EachRunIsRecordedAsItEnded) {
  struct Case {
    const char* name;
    std::string nas_faults;
    std::string render_config;  // the stand-in's configuration for the run
    bool own_standin;           // on a stand-in of its own (whose submissions count from 1)
    std::vector<std::string> args;
    StartedHow how;
    Outcome outcome;
    int status;
    std::int64_t submitted;
    std::int64_t planned;  // 0: the run ended before its plan
  };
  // A refusal of single jobs does not fail a run: with every submission answered by 500 it still
  // completes with status 0, 15 planned and 0 submitted. Lost connections do: when answers stop at
  // the third submission, the first two are recorded, the run fails with status 1, and the plan of
  // 15 stays on record.
  const std::vector<Case> cases = {
      {"completed", "{}", "{}", false, {}, StartedHow::once, Outcome::completed, 0, kJobs, kJobs},
      {"completed with --once",
       "{}",
       "{}",
       false,
       {"--once"},
       StartedHow::once,
       Outcome::completed,
       0,
       kJobs,
       kJobs},
      {"every submission refused",
       "{}",
       R"({"post":{"status":500,"body":"queue full"}})",
       false,
       {},
       StartedHow::once,
       Outcome::completed,
       0,
       0,
       kJobs},
      {"login refused",
       R"({"login":"fail:400"})",
       "{}",
       false,
       {},
       StartedHow::once,
       Outcome::failed,
       1,
       0,
       0},
      {"export refused",
       R"({"export":"fail:1002"})",
       "{}",
       false,
       {},
       StartedHow::once,
       Outcome::failed,
       1,
       0,
       0},
      {"submissions unanswered from the third on",
       "{}",
       R"({"drop_from_post":3})",
       true,
       {},
       StartedHow::once,
       Outcome::failed,
       1,
       2,
       kJobs},
      {"dry run", "{}", "{}", false, {"--dry-run"}, StartedHow::dry_run, Outcome::completed, 0, 0, kJobs},
  };
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nas_->reset();
    nas_->control(R"({"faults":)" + c.nas_faults + "}");
    // SetUp runs once per test, not per case, so the 500 answer of "every submission refused" is
    // cleared here before the next case applies its own configuration.
    exchange("PUT", standin_->url("/__config"), R"({"jobs":[],"post":null,"posts":{}})");
    std::optional<NodePeer> own;
    std::map<std::string, std::optional<std::string>> overrides;
    if (c.own_standin) {
      own.emplace("render_standin.js", std::vector<std::string>{"--config", c.render_config});
      overrides["NEXRENDER_API_URL"] = own->url("/api/v1/jobs");
    } else {
      exchange("PUT", standin_->url("/__config"), c.render_config);
    }
    const auto before = std::chrono::system_clock::now();
    const auto result = run_vestrel(overrides, c.args);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(result.status, c.status) << result.err;
    EXPECT_THAT(journal_lines(result.err), ::testing::IsEmpty());

    const auto runs = runs_in(journal_);
    // Exactly one run more than after the case before: 1 after the first, 7 after the last. As
    // runs_in puts the oldest first, the last element is the run just made.
    ASSERT_EQ(runs.size(), ++recorded);
    const auto& run = runs.back();
    const auto& summary = run.summary;
    EXPECT_EQ(summary.started_how, c.how);
    EXPECT_GT(summary.pid, 0);
    EXPECT_FALSE(summary.host.empty());
    // Recorded times are in whole milliseconds, so the lower bound is rounded down as well. With
    // 5.3457 s taken before the run and a start recorded as 5.345 s, the unrounded comparison
    // would fail. The upper bound needs no rounding, since cutting digits off only makes a
    // recorded time earlier.
    EXPECT_GE(summary.started, std::chrono::floor<std::chrono::milliseconds>(before));
    ASSERT_TRUE(summary.end.has_value());
    const auto& end = *summary.end;
    EXPECT_GE(end.ended, summary.started);
    EXPECT_LE(end.ended, after);
    EXPECT_EQ(end.outcome, c.outcome);
    EXPECT_EQ(end.exit_status, c.status);
    // The report and hint are those the operator was shown.
    if (c.outcome == Outcome::failed) {
      // The journal keeps the hint without its "Hint: " label and line end, which are added here
      // to rebuild the printed form. The report itself is stored with its final newline, as
      // nothing is added between the two.
      const std::string hint = end.error_hint.empty() ? "" : "Hint: " + end.error_hint + "\n";
      EXPECT_EQ(end.error_report + hint, printed_report(result.err));
      EXPECT_THAT(end.error_report, ::testing::StartsWith("Error: "));
    } else {
      EXPECT_EQ(end.error_report, "");
      EXPECT_EQ(end.error_hint, "");
    }
    // A planned count of 0 marks the cases that ended at login or export: no rows read and no
    // teams listed. Every other case, the dry run included, has read all 7 rows and lists the 3
    // teams, even if nothing was submitted.
    EXPECT_EQ(end.counts.rows_read, c.planned == 0 ? 0 : kRows);
    EXPECT_EQ(end.counts.jobs_planned, c.planned);
    EXPECT_EQ(end.counts.jobs_submitted, c.submitted);
    EXPECT_EQ(end.counts.jobs_skipped_existing, 0);
    EXPECT_EQ(end.teams_without_logo, c.planned == 0 ? std::vector<std::string>{} : kTeamsWithoutLogo);
    EXPECT_EQ(end.counts.teams_without_logo, static_cast<std::int64_t>(end.teams_without_logo.size()));

    // The jobs: what the server accepted, under the uids it gave; in a dry run every job without one.
    if (c.how == StartedHow::dry_run) {
      ASSERT_EQ(run.jobs.size(), static_cast<std::size_t>(kJobs));
      // A dry run prints one JSON document per line on standard output, in the order in which the
      // journal holds the jobs, so the two are compared index by index.
      const auto documents = lines_of(result.out);
      ASSERT_EQ(documents.size(), run.jobs.size());
      for (std::size_t i = 0; i < run.jobs.size(); ++i) {
        EXPECT_EQ(run.jobs[i].uid, "");
        const auto document = boost::json::parse(documents[i]);
        const std::string output(document.at("actions").at("postrender").at(1).at("output").as_string());
        // The leading slash makes the whole file name count. Without it, a longer name that merely
        // ends in the recorded one would pass.
        EXPECT_THAT(output, ::testing::EndsWith("/" + run.jobs[i].output_name + ".mp4"));
      }
    } else {
      const auto logged = submitted_in_log(result.err);
      // Both sizes are asserted before the loop, which indexes the two lists side by side.
      ASSERT_EQ(run.jobs.size(), logged.size());
      ASSERT_EQ(run.jobs.size(), static_cast<std::size_t>(c.submitted));
      for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(run.jobs[i].output_name, logged[i].first);
        EXPECT_EQ(run.jobs[i].uid, logged[i].second);
      }
    }
  }
}

TEST_F(RecordedRuns, JobsCarryTheirScheduleRow) {
  const auto result = run_vestrel();
  ASSERT_EQ(result.status, 0) << result.err;
  const auto runs = runs_in(journal_);
  ASSERT_EQ(runs.size(), 1u);
  const auto& jobs = runs.front().jobs;
  ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kJobs));
  // The first row's base job, by what the sheet's row 2 holds, and each variant of it.
  const auto first = std::find_if(jobs.begin(), jobs.end(), [](const auto& j) { return j.sheet_row == 2; });
  ASSERT_NE(first, jobs.end());
  // The search stops at the first job of sheet row 2, so this also fixes the order within a row:
  // the base job is recorded before its variants.
  EXPECT_EQ(first->variant, "base");
  EXPECT_EQ(first->air_time, "18:30");
  EXPECT_EQ(first->sport, "Хоккей");
  EXPECT_EQ(first->league, "Кубок");
  EXPECT_EQ(first->home_team, "Орёл");
  EXPECT_EQ(first->away_team, "Сокол");
  EXPECT_EQ(first->channel, "Спорт 1");
  std::multiset<std::int64_t> rows;
  std::multiset<std::string> variants;
  for (const auto& job : jobs) {
    rows.insert(job.sheet_row);
    variants.insert(job.variant);
    EXPECT_FALSE(job.air_date.empty());
  }
  // A multiset keeps duplicates and ignores order, so this checks three jobs for each usable row.
  // Rows 6 and 7 are missing because they yield no jobs.
  EXPECT_EQ(rows, (std::multiset<std::int64_t>{2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 8, 8, 8}));
  EXPECT_EQ(variants.count("base"), 5u);
  EXPECT_EQ(variants.count("today"), 5u);
  EXPECT_EQ(variants.count("tomorrow"), 5u);
}

TEST_F(RecordedRuns, StoppedRunIsRecordedAsStopped) {
  // The delay keeps the run busy long enough for the signal to arrive after the first accepted job
  // and before the fifteenth.
  exchange("PUT", standin_->url("/__config"), R"({"delay_ms":300})");
  Process vestrel({.argv = {vestrel_binary()}, .env = env(), .cwd = workdir_.path()});
  ASSERT_TRUE(vestrel.wait_for_stderr("Job submitted:")) << vestrel.err();
  vestrel.signal(SIGTERM);
  // 143 is 128 plus 15, the number of SIGTERM. Waiting for the exit also ensures that the run's
  // end has been written before the journal is read.
  ASSERT_EQ(vestrel.wait(), 143) << vestrel.err();
  const auto runs = runs_in(journal_);
  ASSERT_EQ(runs.size(), 1u);
  const auto& end = runs.front().summary.end;
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->outcome, Outcome::stopped);
  EXPECT_EQ(end->exit_status, 143);
  EXPECT_EQ(end->error_report, "");
  const auto logged = submitted_in_log(vestrel.err());
  EXPECT_GE(logged.size(), 1u);
  // How many jobs get through depends on timing, so any count from 1 to 14 is accepted. The
  // journal's counter and its job list must then both agree with the number of jobs in the log.
  EXPECT_LT(logged.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(end->counts.jobs_submitted, static_cast<std::int64_t>(logged.size()));
  EXPECT_EQ(runs.front().jobs.size(), logged.size());
}

TEST_F(RecordedRuns, OneTimeRunAndWebModeShareOneFile) {
  // Slow answers, so that the two runs' submissions overlap.
  exchange("PUT", standin_->url("/__config"), R"({"delay_ms":40})");
  auto web_env = env({{"WEB_PORT", std::to_string(free_port())}, {"VESTREL_LOG", "info,vestrel::web=debug"}});
  Process web({.argv = {vestrel_binary(), "--web"}, .env = web_env, .cwd = workdir_.path()});
  // The port must be open before the first request, or the connection would be refused.
  ASSERT_TRUE(web.wait_for_stderr("Accepting connections on port")) << web.err();
  // 202 means accepted, not done: the request returns while the generation is still going on, so
  // the one-time run started next writes to the journal alongside it.
  ASSERT_EQ(exchange("POST", "http://127.0.0.1:" + *web_env["WEB_PORT"] + "/api/generate").status, 202);
  const auto once = run_vestrel();
  ASSERT_EQ(once.status, 0) << once.err;
  ASSERT_TRUE(web.wait_for_stderr("Generation completed, 15 jobs submitted")) << web.err();
  // A second Generate run of the same server goes to the same, already open, journal.
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(exchange("POST", "http://127.0.0.1:" + *web_env["WEB_PORT"] + "/api/generate").status, 202);
  // The text of the first completion stays in the captured output, so finding the message once
  // more proves nothing about the second run. Counting the messages does.
  const auto completions = [&web] {
    std::size_t n = 0;
    for (const auto& message : log_messages(web.err()))
      n += message == "Generation completed, 15 jobs submitted";
    return n;
  };
  // Polls for at most 600 times 50 ms, about 30 seconds. Running out of time is not reported by
  // the loop itself but by the assertion after it.
  for (int i = 0; i < 600 && completions() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(completions(), 2u) << web.err();
  web.signal(SIGTERM);
  // In web mode SIGTERM is the ordinary way to stop, so the status is 0, unlike the 143 of a
  // one-time run.
  EXPECT_EQ(web.wait(), 0);
  EXPECT_THAT(journal_lines(web.err() + once.err), ::testing::IsEmpty());

  const auto runs = runs_in(journal_);
  ASSERT_EQ(runs.size(), 3u);
  // The order in which the overlapping runs were begun is not fixed, so the ways they were started
  // are compared without regard to it.
  std::multiset<StartedHow> hows;
  std::set<std::string> uids;
  for (const auto& run : runs) {
    hows.insert(run.summary.started_how);
    ASSERT_TRUE(run.summary.end.has_value());
    EXPECT_EQ(run.summary.end->outcome, Outcome::completed);
    EXPECT_EQ(run.summary.end->counts.jobs_submitted, kJobs);
    ASSERT_EQ(run.jobs.size(), static_cast<std::size_t>(kJobs));
    for (const auto& job : run.jobs) uids.insert(job.uid);
  }
  EXPECT_EQ(hows,
            (std::multiset<StartedHow>{StartedHow::once, StartedHow::dashboard, StartedHow::dashboard}));
  // Every job of the three runs, under its own uid, and the one-time run's as its log named them.
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(3 * kJobs));
  const auto once_run = std::find_if(runs.begin(), runs.end(),
                                     [](const auto& r) { return r.summary.started_how == StartedHow::once; });
  const auto logged = submitted_in_log(once.err);
  ASSERT_EQ(logged.size(), once_run->jobs.size());
  for (std::size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(once_run->jobs[i].uid, logged[i].second);
}

TEST_F(RecordedRuns, UnusableJournalWarnsOnceAndTheRunGoesOn) {
  // The run without a journal, to compare with.
  const auto plain = run_vestrel({{"VESTREL_JOURNAL", "off"}});
  ASSERT_EQ(plain.status, 0) << plain.err;

  const std::filesystem::path folder = workdir_.path() / "a-folder";
  std::filesystem::create_directory(folder);
  // An SQLite file begins with a fixed header, which 8192 times 'x' does not contain. The same
  // bytes are expected back at the end.
  const std::filesystem::path corrupt = workdir_.write("corrupt.sqlite", std::string(8192, 'x'));
  // Read-only: a file of the superuser's that the run, as nobody, may only read.
  const std::filesystem::path read_only = workdir_.path() / "read-only.sqlite";
  // This run creates a valid journal holding one run before the file is made read-only. The count
  // of 1 at the end of the test shows that the later, refused run added nothing.
  ASSERT_EQ(run_vestrel({{"VESTREL_JOURNAL", read_only.string()}}).status, 0);
  ::chmod(read_only.c_str(), 0444);
  ::chmod(workdir_.path().c_str(), 0755);
  struct Case {
    const char* name;
    std::filesystem::path journal;
    std::string why;
    bool as_nobody = false;
  };
  const std::vector<Case> cases = {
      {"a directory", folder, "it is a directory"},
      {"not a database", corrupt, "file is not a database"},
      {"a missing folder", workdir_.path() / "missing" / "journal.sqlite", "does not exist"},
      {"read-only", read_only, "read-only", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {vestrel_binary()};
    // Permission bits do not stop the superuser, so this case drops to user and group 65534 and
    // clears the supplementary groups. Changing ids needs privilege, so the test itself has to run
    // with it.
    if (c.as_nobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", vestrel_binary()};
    const auto result = run(
        {.argv = argv, .env = env({{"VESTREL_JOURNAL", c.journal.string()}}), .cwd = workdir_.path()}, 60s);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto warnings = journal_lines(result.err);
    ASSERT_EQ(warnings.size(), 1u) << result.err;
    EXPECT_THAT(warnings.front(), HasSubstr("WARN"));
    EXPECT_THAT(warnings.front(), HasSubstr(c.journal.string()));
    EXPECT_THAT(warnings.front(), HasSubstr(c.why));
    EXPECT_THAT(warnings.front(), HasSubstr("this run is not recorded"));
    // Apart from the one warning, which is filtered out, the log must read just as it does with
    // the journal off.
    EXPECT_EQ(messages_without_journal(result.err), messages_without_journal(plain.err));
    EXPECT_EQ(submitted_in_log(result.err).size(), static_cast<std::size_t>(kJobs));
  }
  // Nothing was made of the files that could not be used.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(read_file(corrupt), std::string(8192, 'x'));
  EXPECT_EQ(runs_in(read_only).size(), 1u);
}

TEST_F(RecordedRuns, WhereTheJournalIs) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::vector<std::string> files;  // what the run leaves in its working directory
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, {"vestrel-journal.sqlite"}},
      {"empty", "", {"vestrel-journal.sqlite"}},
      {"named", "named.db", {"named.db"}},
      {"off", "off", {}},
      {"OFF", "OFF", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that the listing below shows what this one run left and
    // nothing from the case before.
    const TempDir dir;
    auto settings = env({{"VESTREL_JOURNAL", c.setting}});
    const auto result = run({.argv = {vestrel_binary()}, .env = settings, .cwd = dir.path()}, 60s);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      files.push_back(entry.path().filename().string());
    }
    // The order of a directory listing is unspecified. The comparison that follows also rules out
    // extra files, such as side files of SQLite left beside the database.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    if (!c.files.empty()) {
      EXPECT_EQ(runs_in(dir.path() / c.files.front()).size(), 1u);
    }
  }
}

TEST_F(RecordedRuns, OldRunsAreRemovedAtARunsStart) {
  {
    // The inner block closes this connection before the program opens the same file.
    auto journal = Journal::open(journal_.string());
    ASSERT_TRUE(journal);
    // Eleven days lies between the two limits tried below, 12 and 10, so the same old run is first
    // kept and then removed.
    const auto long_ago = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) -
                          std::chrono::days(11);
    const auto id = journal->begin_run(StartedHow::once, "old-host", 1, long_ago);
    ASSERT_TRUE(id);
    journal::RunEnd end;
    end.ended = long_ago + std::chrono::minutes(1);
    ASSERT_TRUE(journal->finish_run(*id, end));
  }
  ASSERT_EQ(run_vestrel({{"VESTREL_JOURNAL_DAYS", "12"}}).status, 0);
  EXPECT_EQ(runs_in(journal_).size(), 2u);
  ASSERT_EQ(run_vestrel({{"VESTREL_JOURNAL_DAYS", "10"}}).status, 0);
  const auto runs = runs_in(journal_);
  // The count is 2 after both runs: first the old run and a new one, then two new ones, as the
  // third run brought one in and removed one. The check of the host name tells the two situations
  // apart.
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_NE(run.summary.host, "old-host");
}

TEST_F(RecordedRuns, RunsListsTheNewestRuns) {
  // Three different endings are made in a known order, so that they get the numbers 1 to 3. The
  // NAS is reset after the first, or its login fault would fail the others too. Listing records no
  // run itself, since the later cases still find number 3 as the newest.
  nas_->control(R"({"faults":{"login":"fail:400"}})");
  ASSERT_EQ(run_vestrel().status, 1);
  nas_->reset();
  ASSERT_EQ(run_vestrel({}, {"--dry-run"}).status, 0);
  ASSERT_EQ(run_vestrel().status, 0);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> runs;  // each line's number, how, outcome, submitted, skipped, no logo, error
  };
  const std::vector<Case> cases = {
      {{"--runs"},
       {"3 once completed 15 0 3", "2 dry run completed 0 0 3",
        "1 once failed 0 0 0 API error: code 400 - None"}},
      {{"--runs", "2"}, {"3 once completed 15 0 3", "2 dry run completed 0 0 3"}},
      {{"--runs", "1"}, {"3 once completed 15 0 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    const auto listed = run_vestrel({}, c.args);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto lines = lines_of(listed.out);
    // One line more than the runs, for the header.
    ASSERT_EQ(lines.size(), c.runs.size() + 1) << listed.out;
    EXPECT_THAT(lines.front(),
                ::testing::MatchesRegex(" *# +Started +How +Outcome +Submitted +Skipped +No logo +Error"));
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      // The started time, then the rest with the columns' blanks squeezed.
      static const std::regex row(R"( *(\d+)  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (.*))");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i + 1], m, row)) << lines[i + 1];
      // Two or more blanks become one, so the check does not depend on column widths, while the
      // single blank inside "dry run" stays. The started time in the second group varies and is
      // left out of the comparison.
      const std::string rest = std::regex_replace(std::string(m[3]), std::regex("  +"), " ");
      EXPECT_EQ(std::string(m[1]) + " " + rest, c.runs[i]);
    }
  }
}

TEST_F(RecordedRuns, RunsWithoutAJournalSaysSo) {
  struct Case {
    const char* name;
    std::string setting;
    int status;
    std::string out, err;
  };
  const std::string missing = (workdir_.path() / "none.sqlite").string();
  // A journal that does not exist yet is a normal state, answered on standard output with status
  // 0. A journal that is switched off cannot be listed, which goes to standard error with status
  // 1.
  const std::vector<Case> cases = {
      {"no file yet", missing, 0, "No runs recorded yet: there is no run journal " + missing + "\n", ""},
      {"off", "off", 1, "", "The run journal is off (VESTREL_JOURNAL=off): no runs are recorded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing needs none of the run's settings.
    const auto result = run({.argv = {vestrel_binary(), "--runs"},
                             .env = {{"VESTREL_JOURNAL", c.setting}, {"NAS_FQDN", std::nullopt}},
                             .cwd = workdir_.path()},
                            60s);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // Asking for the list must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace vestrel::testing
