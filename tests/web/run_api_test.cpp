// The run journal in the dashboard's API: /api/runs and /api/runs/{id} against a seeded journal,
// and the job list's members from it, with the render stand-in as the render server.
#include "web/run_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "farm/watch.hpp"
#include "node_peer.hpp"
#include "routed.hpp"
#include "web/generation_marker.hpp"
#include "web/router.hpp"
#include "web/run_end.hpp"

namespace vestrel::web {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::NodePeer;
using web_test::body_of;
using web_test::run;

// The milliseconds stand apart so that a test can name both the stored time and the shown one:
// at(1'700'000'042, 900) and at(1'700'000'042) differ in the journal but read the same in the API.
journal::Time at(std::int64_t seconds, std::int64_t ms = 0) {
  return journal::Time(std::chrono::seconds(seconds) + std::chrono::milliseconds(ms));
}

// The time as the API writes it: local, in whole seconds.
std::string shown(journal::Time time) {
  // floor cuts to the earlier second: 42.900 s becomes 42, where rounding would give 43.
  return format_rfc3339(local_time(std::chrono::floor<std::chrono::seconds>(time)));
}

// What varies besides the uid follows from the row, and the expected strings below spell it out.
// Row 2 gives Hockey_2, today, 02:30 and Team B; row 3 gives Hockey_3, base, 03:30 and an empty
// away team.
journal::JobEntry job(std::string uid, int row) {
  return {.uid = std::move(uid),
          .output_name = fmt::format("Hockey_{}", row),
          .variant = row % 2 == 0 ? "today" : "base",
          .air_date = "5 марта",
          .air_time = fmt::format("{:02}:30", row),
          .sport = "Хоккей",
          .league = "КХЛ",
          .home_team = "Team A",
          .away_team = row % 2 == 0 ? "Team B" : "",
          .channel = "Sport 1",
          .sheet_row = row};
}

// A journal file in a folder of its own, seeded with four runs: 1 completed (once, two jobs,
// two teams without a logo), 2 failed (dashboard), 3 stopped (dry run), 4 still going.
class SeededJournal {
 public:
  // The tests name the runs by number, in the order they are begun here, so a run inserted between
  // these shifts the expected ids. A journal that doesn't open throws, because gtest's ASSERT
  // macros can't be used in a constructor.
  SeededJournal() {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("vestrel-runs-{}-{}", ::getpid(),
                       std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
    auto opened = journal::Journal::open((dir_ / "journal.sqlite").string());
    if (!opened) throw std::runtime_error(opened.error().message());
    run_journal_ = std::make_shared<RunJournal>(RunJournal{std::move(*opened)});
    // This shares ownership with run_journal_ but points at the journal inside it (the aliasing
    // constructor of shared_ptr), so whoever holds either pointer keeps the whole RunJournal
    // alive.
    journal_ = std::shared_ptr<journal::Journal>(run_journal_, &run_journal_->journal);

    const auto first =
        *journal_->begin_run(journal::StartedHow::once, "render-host", 101, at(1'700'000'000, 250));
    EXPECT_TRUE(journal_->record_job(first, job("job-a", 2)));
    EXPECT_TRUE(journal_->record_job(first, job("job-b", 3)));
    // The outcome and exit status are left at their defaults, which the answer for run 1 shows as
    // "completed" and 0.
    journal::RunEnd completed;
    completed.ended = at(1'700'000'042, 900);
    // The first four counts differ, so two of them swapped in the answer would show. They also fit
    // together: 2 submitted match the two recorded jobs, and with 1 skipped they make the 3
    // planned.
    completed.counts = {.rows_read = 12,
                        .jobs_planned = 3,
                        .jobs_submitted = 2,
                        .jobs_skipped_existing = 1,
                        .teams_without_logo = 2};
    // Cyrillic letters and a quotation mark check the way names are written in JSON: the quote
    // must come out as \".
    completed.teams_without_logo = {"Сибирь", "Team \"Q\""};
    EXPECT_TRUE(journal_->finish_run(first, completed));

    const auto second =
        *journal_->begin_run(journal::StartedHow::dashboard, "render-host", 102, at(1'700'000'100));
    journal::RunEnd failed;
    failed.ended = at(1'700'000'101);
    failed.outcome = journal::Outcome::failed;
    failed.exit_status = 1;
    failed.error_report = "Error: API error: code 400\n\nCaused by:\n    login refused\n";
    failed.error_hint = "Check NAS_USER and NAS_PASSWORD";
    EXPECT_TRUE(journal_->finish_run(second, failed));

    const auto third = *journal_->begin_run(journal::StartedHow::dry_run, "other", 103, at(1'700'000'200));
    // No counts are set here, yet the list shows 0 for them because the run has ended; a run still
    // going has null for rows_read.
    journal::RunEnd stopped;
    stopped.ended = at(1'700'000'205);
    stopped.outcome = journal::Outcome::stopped;
    stopped.exit_status = 130;
    stopped.error_report = "Error: Stopped\n";
    EXPECT_TRUE(journal_->finish_run(third, stopped));

    // finish_run is not called for this run, which is what leaves its end, outcome and exit status
    // null in the answers.
    going_ = *journal_->begin_run(journal::StartedHow::dashboard, "render-host", 104, at(1'700'000'300));
    EXPECT_TRUE(journal_->record_job(going_, job("job-c", 4)));
    EXPECT_TRUE(journal_->flush());
  }
  ~SeededJournal() {
    journal_.reset();
    // With an error code, a failed removal doesn't throw; an exception leaving this destructor
    // would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::shared_ptr<journal::Journal>& journal() const { return journal_; }
  // The same journal as web mode holds it.
  const std::shared_ptr<RunJournal>& run_journal() const { return run_journal_; }
  std::string path() const { return (dir_ / "journal.sqlite").string(); }
  journal::RunId going() const { return going_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<RunJournal> run_journal_;
  std::shared_ptr<journal::Journal> journal_;
  journal::RunId going_ = 0;
};

// Keeps the order of the answer, so comparing with {4, 3, 2, 1} also checks that the newest run
// comes first.
std::vector<std::int64_t> ids_of(const std::string& body) {
  std::vector<std::int64_t> ids;
  const json::value parsed = json::parse(body);
  for (const auto& run : parsed.as_array()) ids.push_back(run.at("id").as_int64());
  return ids;
}

TEST(RunsApi, RoutesAnswerFromTheJournal) {
  const SeededJournal seeded;
  const Router router = make_router();
  WebState with;
  with.journal = seeded.run_journal();
  WebState without;
  WebState guarded;
  guarded.journal = seeded.run_journal();
  guarded.config.web_password = "secret";
  const std::string invalid_limit(kInvalidLimit);
  const std::string off(kJournalOff);
  // The status decides which expectation counts: ids for 200, text for the rest. The other one is
  // not looked at.
  struct Case {
    const char* name;
    const WebState* state;
    std::string target;
    int status;
    std::vector<std::int64_t> ids;  // for a list
    std::string text;               // for a text answer
  };
  // A limit runs from 1 to 500, so 0 and 501 sit just outside, and the huge one fits no 64-bit
  // integer. Without a journal the answers differ by route: a list gives 200 with no runs, a
  // single run gives 503, and a bad limit still gives 400.
  const Case cases[] = {
      {"no limit: the newest 20", &with, "/api/runs", 200, {4, 3, 2, 1}, ""},
      {"a limit", &with, "/api/runs?limit=2", 200, {4, 3}, ""},
      {"the largest limit", &with, "/api/runs?limit=500", 200, {4, 3, 2, 1}, ""},
      {"other parameters are ignored", &with, "/api/runs?x=1&limit=1&y", 200, {4}, ""},
      {"a limit of one", &with, "/api/runs?limit=1", 200, {4}, ""},
      {"zero", &with, "/api/runs?limit=0", 400, {}, invalid_limit},
      {"above 500", &with, "/api/runs?limit=501", 400, {}, invalid_limit},
      {"negative", &with, "/api/runs?limit=-1", 400, {}, invalid_limit},
      {"not a number", &with, "/api/runs?limit=ten", 400, {}, invalid_limit},
      {"trailing text", &with, "/api/runs?limit=5x", 400, {}, invalid_limit},
      {"empty", &with, "/api/runs?limit=", 400, {}, invalid_limit},
      {"huge", &with, "/api/runs?limit=99999999999999999999999", 400, {}, invalid_limit},
      {"an unknown run", &with, "/api/runs/99", 404, {}, "Run not found: 99"},
      {"a run id that is no number", &with, "/api/runs/abc", 400, {}, std::string(kInvalidRunId)},
      {"run id zero", &with, "/api/runs/0", 400, {}, std::string(kInvalidRunId)},
      {"run id with a sign", &with, "/api/runs/+1", 400, {}, std::string(kInvalidRunId)},
      {"no journal: the list is empty", &without, "/api/runs", 200, {}, ""},
      {"no journal: one run", &without, "/api/runs/1", 503, {}, off},
      {"no journal, a bad limit still says so", &without, "/api/runs?limit=0", 400, {}, invalid_limit},
      {"the login guards the list", &guarded, "/api/runs", 401, {}, "Unauthorized"},
      {"the login guards a run", &guarded, "/api/runs/1", 401, {}, "Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = run(router, {"GET", c.target, {}}, *c.state);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(ids_of(body_of(r)), c.ids);
      // An empty list alone can't tell a journal without runs from no journal at all; the header
      // reads "off" in the second case.
      EXPECT_EQ(r.header("X-Run-Journal"), c.state->journal ? "" : "off");
    } else {
      EXPECT_EQ(body_of(r), c.text);
    }
  }
}

// Pins the JSON down to the order of its members. The two forms differ: the list gives
// teams_without_logo as a number, while the answer for one run gives the names and adds the jobs.
TEST(RunsApi, ListAndOneRunCarryEveryMember) {
  const SeededJournal seeded;
  const Router router = make_router();
  WebState state;
  state.journal = seeded.run_journal();

  const auto list = run(router, {"GET", "/api/runs", {}}, state);
  ASSERT_EQ(list.status, 200);
  // Boost.JSON objects keep their members in the order they were parsed, so serializing one run
  // again still shows the order the API wrote.
  const auto runs = json::parse(body_of(list)).as_array();
  ASSERT_EQ(runs.size(), 4u);
  // Going, stopped, failed, completed: each as the list writes it, members in this order.
  EXPECT_EQ(
      json::serialize(runs[0]),
      fmt::format(R"({{"id":4,"started_how":"dashboard","host":"render-host","pid":104,"started_at":"{}",)"
                  R"("ended_at":null,"outcome":null,"exit_status":null,"error":null,"hint":null,)"
                  R"("rows_read":null,"jobs_planned":null,"submitted":1,"skipped_existing":null,)"
                  R"("teams_without_logo":null}})",
                  shown(at(1'700'000'300))));
  EXPECT_EQ(json::serialize(runs[1]),
            fmt::format(R"({{"id":3,"started_how":"dry_run","host":"other","pid":103,"started_at":"{}",)"
                        R"("ended_at":"{}","outcome":"stopped","exit_status":130,"error":"Error: Stopped\n",)"
                        R"("hint":null,"rows_read":0,"jobs_planned":0,"submitted":0,"skipped_existing":0,)"
                        R"("teams_without_logo":0}})",
                        shown(at(1'700'000'200)), shown(at(1'700'000'205))));
  EXPECT_EQ(runs[2].at("outcome"), "failed");
  EXPECT_EQ(runs[2].at("error"), "Error: API error: code 400\n\nCaused by:\n    login refused\n");
  EXPECT_EQ(runs[2].at("hint"), "Check NAS_USER and NAS_PASSWORD");
  EXPECT_EQ(runs[3].at("teams_without_logo"), 2);

  const auto one = run(router, {"GET", "/api/runs/1", {}}, state);
  ASSERT_EQ(one.status, 200);
  // The milliseconds of the times are dropped, not rounded.
  EXPECT_EQ(body_of(one),
            fmt::format(R"({{"id":1,"started_how":"once","host":"render-host","pid":101,"started_at":"{}",)"
                        R"("ended_at":"{}","outcome":"completed","exit_status":0,"error":null,"hint":null,)"
                        R"("rows_read":12,"jobs_planned":3,"submitted":2,"skipped_existing":1,)"
                        R"("teams_without_logo":["Сибирь","Team \"Q\""],"jobs":[)"
                        R"({{"uid":"job-a","output_name":"Hockey_2","variant":"today","air_date":"5 марта",)"
                        R"("air_time":"02:30","sport":"Хоккей","league":"КХЛ","home_team":"Team A",)"
                        R"("away_team":"Team B","channel":"Sport 1","sheet_row":2}},)"
                        R"({{"uid":"job-b","output_name":"Hockey_3","variant":"base","air_date":"5 марта",)"
                        R"("air_time":"03:30","sport":"Хоккей","league":"КХЛ","home_team":"Team A",)"
                        R"("away_team":"","channel":"Sport 1","sheet_row":3}}]}})",
                        shown(at(1'700'000'000)), shown(at(1'700'000'042))));
  EXPECT_TRUE(shown(at(1'700'000'042, 900)).find(".") == std::string::npos);

  // For a run still going, the single answer has an empty array of teams where the list has null,
  // and the job recorded so far already appears.
  const auto going = run(router, {"GET", fmt::format("/api/runs/{}", seeded.going()), {}}, state);
  ASSERT_EQ(going.status, 200);
  const auto detail = json::parse(body_of(going));
  EXPECT_TRUE(detail.at("outcome").is_null());
  EXPECT_EQ(json::serialize(detail.at("teams_without_logo")), "[]");
  EXPECT_EQ(detail.at("jobs").as_array().size(), 1u);
}

// The render stand-in lists three jobs; the journal knows two of them.
std::string standin_jobs() {
  // job-a was recorded under run 1 and job-c under run 4, while stranger belongs to no run. job-b
  // is in the journal but not listed here.
  return R"({"jobs":[{"uid":"job-a","state":"finished","template":{"dest":"a.mp4"}},)"
         R"({"uid":"stranger","state":"queued"},{"uid":"job-c","state":"started"}]})";
}

// Looks at the answer twice: parsed, to see which jobs carry the members, then as text, to see
// where they stand. With with_members false, no job may carry any of the four.
void expect_members_from_the_journal(const std::string& answer, bool with_members) {
  const auto jobs = json::parse(answer).as_array();
  ASSERT_EQ(jobs.size(), 3u) << answer;
  for (const auto& listed : jobs) {
    const auto& o = listed.as_object();
    const std::string uid(o.at("uid").as_string());
    SCOPED_TRACE(uid);
    const bool known = with_members && uid != "stranger";
    for (const char* key : {"run", "air_date", "air_time", "variant"})
      EXPECT_EQ(o.contains(key), known) << key;
  }
  if (!with_members) return;
  // Written after the record's own members, in this order.
  EXPECT_NE(answer.find(R"("uid":"job-a",)"), std::string::npos);
  // The closing brace in the pattern proves that nothing follows the added members. job-a was
  // recorded with row 2, hence 02:30; job-c below has row 4, hence 04:30.
  EXPECT_NE(answer.find(R"(,"run":1,"air_date":"5 марта","air_time":"02:30","variant":"today"})"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"(,"run":4,"air_date":"5 марта","air_time":"04:30","variant":"today"})"),
            std::string::npos)
      << answer;
}

// Runs the /api/jobs handler to its end on this thread. io.run() returns when no work is left, so
// get() then has its result at once, or throws what the handler threw.
Response list_through(const WebState& state) {
  asio::io_context io;
  // The router and the request outlive the full expression: the handler runs later, in io.run().
  const Router router = make_router();
  const Request request{"GET", "/api/jobs", {}};
  auto future = asio::co_spawn(io, router.handle(request, state), asio::use_future);
  io.run();
  return future.get();
}

// The watch is stopped here because a run() still going would keep io.run() in watched_answer from
// returning. The pointer is taken by value so that the coroutine owns the watch while it is
// suspended.
asio::awaitable<std::string> first_answer(std::shared_ptr<farm::FarmWatch> watch) {
  const auto listing = co_await watch->listing(0ms);
  watch->stop();
  co_return listing->answer;
}

// Returns the first job list the farm's watch gives, with run() and the reader taking turns on one
// thread. The journal is handed over before either starts, so the first listing can already use
// it; null means no journal.
std::string watched_answer(const Config& config, const std::shared_ptr<journal::Journal>& journal) {
  asio::io_context io;
  const auto watch = farm::FarmWatch::create(io.get_executor(), config, nullptr);
  watch->use_journal(journal);
  asio::co_spawn(io, watch->run(), asio::detached);
  auto future = asio::co_spawn(io, first_answer(watch), asio::use_future);
  io.run();
  return future.get();
}

// A job list comes either from a request on its own or from the farm's watch, and both must add
// the same members. Each is tried without and with the journal.
TEST(JobListRuns, JobsTheJournalKnowsCarryTheirRun) {
  const SeededJournal seeded;
  NodePeer render("render_standin.js", {"--config", standin_jobs()});
  WebState state;
  state.config.nexrender_api_url = render.url(testing::kRenderJobsPath);
  {
    SCOPED_TRACE("each request lists for itself");
    const Response plain = list_through(state);
    ASSERT_EQ(plain.status, 200);
    expect_members_from_the_journal(body_of(plain), false);
    state.journal = seeded.run_journal();
    const Response with = list_through(state);
    ASSERT_EQ(with.status, 200);
    expect_members_from_the_journal(body_of(with), true);
  }
  {
    SCOPED_TRACE("the farm's watch");
    expect_members_from_the_journal(watched_answer(state.config, nullptr), false);
    expect_members_from_the_journal(watched_answer(state.config, seeded.journal()), true);
  }
}

// A journal that another process holds locked keeps the journal's lock for its 5 s wait: the
// list comes without the members, at once, and says so once in the log.
TEST(JobListRuns, ALockedJournalNeitherFailsNorStallsTheList) {
  const SeededJournal seeded;
  NodePeer render("render_standin.js", {"--config", standin_jobs()});
  Config config;
  config.nexrender_api_url = render.url(testing::kRenderJobsPath);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(seeded.path().c_str(), &other), SQLITE_OK);
  // BEGIN EXCLUSIVE takes the lock at once, not at a first write, and holds it until the ROLLBACK
  // below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // A write of this process waits for the other one, holding the journal.
  auto writer = std::async(std::launch::async, [&seeded] {
    // Whether the write succeeded is asked at the end: it must still be waiting when the lock
    // goes, and then go through.
    return seeded.journal()->begin_run(journal::StartedHow::once, "h", 1, at(1'700'001'000)).has_value();
  });
  std::this_thread::sleep_for(100ms);  // the writer is at its wait

  log::LogCapture capture("warn");
  const auto started = std::chrono::steady_clock::now();
  const std::string first = watched_answer(config, seeded.journal());
  const auto took = std::chrono::steady_clock::now() - started;
  expect_members_from_the_journal(first, false);
  // Two seconds lie between the 250 ms the list allows the journal and the 5 s lock wait: room for
  // a slow machine, yet a list that sat out the wait would fail.
  EXPECT_LT(took, 2s);
  const auto warned = capture.lines();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Job list without the runs of its jobs: the run journal took longer than 250 ms"),
            std::string::npos)
      << warned[0];

  // The lock must go before writer.get(), which blocks until the write is done; the other way
  // round, the write would run out its wait and fail.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(writer.get());
}

}  // namespace
}  // namespace vestrel::web

namespace vestrel::web {
namespace {

// Checks the one-line message and the JSON that carries it. Without a run id the number drops out:
// "Run 12 failed" becomes "Generation failed", and "Run 12: Submitted 39 jobs" becomes "Submitted
// 39 jobs".
TEST(RunsApi, AGenerationEndReadsAsThePageShowsIt) {
  struct Case {
    const char* name;
    GenerationEnd end;
    std::string message;
  };
  // For a failure the message takes the first line of the report without its leading "Error: ", so
  // the causes below "API error: code 400" don't appear in it.
  const Case cases[] = {
      {"completed, its run known", {12, true, 39, "", std::nullopt}, "Run 12: Submitted 39 jobs"},
      {"completed, no journal", {std::nullopt, true, 39, "", std::nullopt}, "Submitted 39 jobs"},
      {"failed, its run known",
       {12, false, 0, "Error: API error: code 400\n\nCaused by:\n    refused\n", "Check the login"},
       "Run 12 failed: API error: code 400"},
      {"failed, no journal",
       {std::nullopt, false, 0, "Error: Stopped\n", std::nullopt},
       "Generation failed: Stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generation_end_message(c.end), c.message);
    const auto json = json::parse(generation_end_json(c.end, local_time(std::chrono::system_clock::now())));
    EXPECT_EQ(json.at("message").as_string(), c.message);
    // A missing hint must be a null member, not an absent one: at() throws for a key that isn't
    // there.
    EXPECT_EQ(json.at("hint").is_null(), !c.end.hint.has_value());
  }
}

}  // namespace
}  // namespace vestrel::web
