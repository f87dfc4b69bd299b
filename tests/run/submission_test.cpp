// The generation run's submission half: no contact without jobs, the clean-up before the first
// submission, one connection for all submissions, every outcome with its exact log lines, the
// jobs left out because the render server holds them, and dry runs.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "core/logging.hpp"
#include "render_peers.hpp"
#include "run/stopping.hpp"
#include "run/submission.hpp"

namespace vestrel {
namespace {

using render_test::Loop;
using render_test::RealServer;
using render_test::Standin;

// One row of the Start sheet. The default state "FALSE" marks a row whose jobs are still to be
// submitted; "TRUE" takes the row out of the run. An empty team name leaves its cell out of the
// row.
struct Event {
  std::string date;
  std::string time;
  std::string team_a;
  std::string team_b;
  std::string state = "FALSE";
};

// A workbook with the three reference sheets and a Start sheet of the given events.
std::vector<SheetTable> workbook(const std::vector<Event>& events) {
  // Sport, league and channel are the same for all events, so two events' job names can differ
  // only by date and teams. The LINK columns supply the media paths for the names that the Start
  // rows use.
  std::vector<SheetTable> tables;
  tables.push_back({"SPORT", {"SPORT", "LINK"}, {{{"SPORT", "Hockey"}, {"LINK", "D:\\packs\\hockey.mov"}}}});
  tables.push_back({"TEAMS",
                    {"TEAM", "SPORT", "LINK"},
                    {{{"TEAM", "Owls"}, {"SPORT", "Hockey"}, {"LINK", "D:\\logos\\owls.png"}},
                     {{"TEAM", "Hawks"}, {"SPORT", "Hockey"}, {"LINK", "D:\\logos\\hawks.png"}}}});
  tables.push_back({"CHANELL", {"CHANELL", "LINK"}, {{{"CHANELL", "Sport 1"}, {"LINK", "D:\\ch\\s1.png"}}}});
  // The channel column is spelled CHANEL here and CHANELL in the reference sheet. The row keys
  // below have to match the headers of this sheet letter for letter.
  SheetTable start{"Start", {"STATE", "SPORT", "LEAGUE", "TEAM A", "TEAM B", "CHANEL", "DATA", "TIME"}, {}};
  for (const auto& e : events) {
    NamedCells row{{"STATE", e.state},    {"SPORT", "Hockey"}, {"LEAGUE", "Cup"},
                   {"CHANEL", "Sport 1"}, {"DATA", e.date},    {"TIME", e.time}};
    // An absent cell is not the same as a cell with an empty string, so the row is given no team
    // cell at all when the name is empty.
    if (!e.team_a.empty()) row.emplace_back("TEAM A", e.team_a);
    if (!e.team_b.empty()) row.emplace_back("TEAM B", e.team_b);
    start.add_row(row);
  }
  tables.push_back(std::move(start));
  return tables;
}

// skip_existing_jobs is left at its default, under which a run submits everything again;
// skipping() turns it on. The double template is the one expected for events with two teams.
Config config_for(std::string jobs_url) {
  Config config;
  config.nexrender_api_url = std::move(jobs_url);
  // A job's output path is this folder, a forward slash, the job's name and the extension, as in
  // "D:\renders/20260305_Hockey_Cup_Owls_Hawks_Sport-1.mp4". held() relies on that slash to find
  // the name again.
  config.output_folder = "D:\\renders";
  config.template_double_src = "file:///templates/double.aep";
  config.template_single_src = "file:///templates/single.aep";
  config.template_composition = "main";
  config.template_output_module = "h264";
  config.template_output_ext = "mp4";
  return config;
}

// One event: its three jobs are 20260305_Hockey_Cup_Owls_Hawks_Sport-1 and its _Today and
// _Tomorrow variants, in that order.
const std::vector<Event> kOneEvent = {{"05.03.2026", "18:30", "Owls", "Hawks"}};
// The teams are swapped and the date and time are equal. The names stay distinct while the sort
// has nothing to choose by, so the expected order also fixes that tied jobs keep the order of
// their rows.
const std::vector<Event> kTwoEvents = {{"05.03.2026", "18:30", "Owls", "Hawks"},
                                       {"05.03.2026", "18:30", "Hawks", "Owls"}};
// The date 05.03.2026 is turned round to 20260305, and the blank in "Sport 1" becomes a hyphen.
// The time is not part of the name, which matters to the tests that move an event to another hour.
const std::string kBase = "20260305_Hockey_Cup_Owls_Hawks_Sport-1";
// The second event of kTwoEvents; on the same date and time the jobs go base, base, today, today,
// tomorrow, tomorrow.
const std::string kSwapped = "20260305_Hockey_Cup_Hawks_Owls_Sport-1";

// messages[i] is the bare text of lines[i]. JobDetailsOnlyWithDebugLogging uses the shared index
// to check the level of a message it has found.
struct Run {
  std::expected<std::vector<SubmittedJob>, SubmissionFailure> result;
  std::vector<std::string> messages;  // everything the run logged under vestrel::processor
  std::vector<std::string> lines;
};

// Runs the whole preparation and submission on a loop of its own and returns the result with what
// was logged meanwhile. The default options ask for neither a dry run nor a stop.
Run run(const std::vector<Event>& events,
        const Config& config,
        std::string_view filter = "info",
        SubmissionOptions options = {}) {
  // The capture has to exist before the run starts, or the first messages would be lost. It is
  // declared ahead of the loop, so it also outlives it.
  log::LogCapture capture(filter);
  Loop loop;
  const auto tables = workbook(events);
  Run out{loop.run(prepare_and_submit_jobs(tables, config, std::move(options))), {}, {}};
  auto lines = capture.lines();
  auto messages = capture.messages();
  // Lines and messages are read by one index, so both must be filtered together. Only the full
  // line shows the logging target; dropping other targets keeps the exact comparisons free of what
  // other components log.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(" vestrel::processor] ") == std::string::npos) continue;
    out.lines.push_back(lines[i]);
    out.messages.push_back(messages[i]);
  }
  return out;
}

// The settings are taken by value, so the caller's own object stays without the skip.
Config skipping(Config config) {
  config.skip_existing_jobs = true;
  return config;
}

// The messages of the submission half, from the skips or the clean-up on.
std::vector<std::string> submission_messages(const Run& r) {
  std::vector<std::string> out;
  // Once set, the flag stays set, and every later message is kept whatever its text. "Failed to
  // submit job" is not among the prefixes but still appears, and an unexpected message in the
  // middle would fail the comparison. Preparation messages such as "Jobs sorted by date and time
  // (earliest first)" are dropped. If nothing matches, the result is empty.
  bool started = false;
  for (const auto& m : r.messages) {
    started = started || m.starts_with("Cleaned up") || m.starts_with("Submitting job") ||
              m.starts_with("No jobs with") || m.starts_with("Skipping job") || m.starts_with("Skipped ");
    if (started) out.push_back(m);
  }
  return out;
}

// The whole message must be equal. A message that only contains the text does not count.
bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Gives "uid name" pairs. In a dry run the uid is empty, so an entry starts with the blank.
std::vector<std::string> names(const std::vector<SubmittedJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.uid + " " + j.output_name);
  return out;
}

// The only row is "TRUE", so there is nothing to submit. That is a success with an empty list and
// not a failure, and the server does not even receive the list request that a clean-up would make.
TEST(Submission, NoActiveRowNeverContactsTheServer) {
  Standin standin;
  const auto r = run({{"05.03.2026", "18:30", "Owls", "Hawks", "TRUE"}}, config_for(standin.jobs_url()));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  EXPECT_TRUE(r.result->empty());
  ASSERT_FALSE(r.messages.empty());
  EXPECT_EQ(r.messages.back(), "No jobs with STATE='FALSE' found");
  EXPECT_TRUE(has(r.messages, "Jobs sorted by date and time (earliest first)"));
  EXPECT_TRUE(standin.requests().empty());
}

TEST(Submission, CleansUpFirstThenSubmitsInOrderOverOneConnection) {
  Standin standin(R"({"jobs":[{"uid":"old","state":"finished"},{"uid":"busy","state":"started"}]})");
  const auto r = run(kOneEvent, config_for(standin.jobs_url()));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  EXPECT_EQ(names(*r.result), (std::vector<std::string>{"standin-1 " + kBase, "standin-2 " + kBase + "_Today",
                                                        "standin-3 " + kBase + "_Tomorrow"}));
  EXPECT_EQ(submission_messages(r), (std::vector<std::string>{
                                        "Cleaned up completed job: old",
                                        "Submitting job: " + kBase,
                                        "Job submitted: " + kBase + " (UID: standin-1)",
                                        "Submitting job: " + kBase + "_Today",
                                        "Job submitted: " + kBase + "_Today (UID: standin-2)",
                                        "Submitting job: " + kBase + "_Tomorrow",
                                        "Job submitted: " + kBase + "_Tomorrow (UID: standin-3)",
                                        "Successfully submitted 3 jobs to Nexrender",
                                    }));
  // INFO is padded to the width of ERROR and DEBUG, which is why two blanks follow it in the
  // expected text.
  for (const auto& line : r.lines)
    EXPECT_NE(line.find(" INFO  vestrel::processor] "), std::string::npos) << line;

  const auto requests = standin.requests();
  std::vector<std::string> sent;
  for (const auto& q : requests) sent.push_back(q.method + " " + q.url);
  EXPECT_EQ(sent, (std::vector<std::string>{"GET /api/v1/jobs", "DELETE /api/v1/jobs/old",
                                            "POST /api/v1/jobs", "POST /api/v1/jobs", "POST /api/v1/jobs"}));
  // The connection checks index up to requests[4], so a wrong count has to end the test here.
  ASSERT_EQ(requests.size(), 5u);
  // The clean-up has a client of its own; the three submissions share the run's one connection.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[2].connection, requests[0].connection);
  EXPECT_EQ(requests[3].connection, requests[2].connection);
  EXPECT_EQ(requests[4].connection, requests[2].connection);
}

// A refusal with an HTTP error costs one job and the run goes on. A 2xx answer without a uid also
// costs one job, but logs nothing about it. A 2xx body that is not JSON, or a lost connection,
// ends the run with an error. A refused list only does away with the clean-up, while an unreadable
// one ends the run before the first submission.
TEST(Submission, EachOutcomeIsCountedLoggedAndFollowedAsItShouldBe) {
  const std::string today = kBase + "_Today";
  const std::string tomorrow = kBase + "_Tomorrow";
  struct Case {
    const char* name;
    const char* config;  // the stand-in's script
    std::vector<Event> events;
    std::vector<std::string> submitted;  // "uid name" pairs; empty with an error
    std::string error;                   // the run's error text ("URL": the collection URL), or empty
    std::size_t documents;               // distinct documents the server received
    std::vector<std::string> log;        // every message from the first submission on
  };
  const Case cases[] = {
      {"500 on the second",
       R"({"posts":{"2":{"status":500,"body":"queue is full"}}})",
       kOneEvent,
       {"standin-1 " + kBase, "standin-2 " + tomorrow},
       "",
       3,
       {"Submitting job: " + kBase, "Job submitted: " + kBase + " (UID: standin-1)",
        "Submitting job: " + today, "Failed to submit job (500 Internal Server Error): queue is full",
        "Submitting job: " + tomorrow, "Job submitted: " + tomorrow + " (UID: standin-2)",
        "Successfully submitted 2 jobs to Nexrender"}},
      {"503 with a body cut short on the first",
       R"({"posts":{"1":{"status":503,"body":"Service Unavailable","truncate":true}}})",
       kOneEvent,
       {"standin-1 " + today, "standin-2 " + tomorrow},
       "",
       3,
       {"Submitting job: " + kBase,
        "Failed to submit job (503 Service Unavailable): ", "Submitting job: " + today,
        "Job submitted: " + today + " (UID: standin-1)", "Submitting job: " + tomorrow,
        "Job submitted: " + tomorrow + " (UID: standin-2)", "Successfully submitted 2 jobs to Nexrender"}},
      {"2xx without uid on the second",
       R"({"posts":{"2":{"status":200,"body":{"state":"queued"}}}})",
       kOneEvent,
       {"standin-1 " + kBase, "standin-2 " + tomorrow},
       "",
       3,
       {"Submitting job: " + kBase, "Job submitted: " + kBase + " (UID: standin-1)",
        "Submitting job: " + today, "Submitting job: " + tomorrow,
        "Job submitted: " + tomorrow + " (UID: standin-2)", "Successfully submitted 2 jobs to Nexrender"}},
      {"2xx not JSON on the second",
       R"({"posts":{"2":{"status":200,"body":"accepted"}}})",
       kOneEvent,
       {},
       "error decoding response body",
       2,
       {"Submitting job: " + kBase, "Job submitted: " + kBase + " (UID: standin-1)",
        "Submitting job: " + today}},
      {"connection dropped on the fourth and from then on",
       R"({"drop_from_post":4})",
       kTwoEvents,
       {},
       "error sending request for url (URL)",
       4,
       {"Submitting job: " + kBase, "Job submitted: " + kBase + " (UID: standin-1)",
        "Submitting job: " + kSwapped, "Job submitted: " + kSwapped + " (UID: standin-2)",
        "Submitting job: " + today, "Job submitted: " + today + " (UID: standin-3)",
        "Submitting job: " + kSwapped + "_Today"}},
      {"list unreadable",
       R"({"list":{"status":200,"body":{}}})",
       kOneEvent,
       {},
       "error decoding response body",
       0,
       {}},
      {"list refused",
       R"({"list":{"status":403,"body":"no"}})",
       kOneEvent,
       {"standin-1 " + kBase, "standin-2 " + today, "standin-3 " + tomorrow},
       "",
       3,
       {"Submitting job: " + kBase, "Job submitted: " + kBase + " (UID: standin-1)",
        "Submitting job: " + today, "Job submitted: " + today + " (UID: standin-2)",
        "Submitting job: " + tomorrow, "Job submitted: " + tomorrow + " (UID: standin-3)",
        "Successfully submitted 3 jobs to Nexrender"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin(c.config);
    const auto r = run(c.events, config_for(standin.jobs_url()));
    if (c.error.empty()) {
      ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
      EXPECT_EQ(names(*r.result), c.submitted);
    } else {
      ASSERT_FALSE(r.result.has_value());
      std::string expected = c.error;
      if (const auto at = expected.find("URL"); at != std::string::npos)
        expected.replace(at, 3, standin.jobs_url());
      EXPECT_EQ(r.result.error().error.message(), expected);
    }
    EXPECT_EQ(submission_messages(r), c.log);
    // Which documents reached the server (the transport's own handling of a dropped connection
    // aside, which RenderClient.SubmissionWithoutAnswerIsNotSentAgain covers).
    std::set<std::string> posted;
    for (const auto& q : standin.requests()) {
      if (q.method == "POST") posted.insert(q.body);
    }
    // A set counts a repeated document once. For the connection dropped on the fourth submission
    // the count is 4: three accepted documents and the one that got no answer. For the unreadable
    // list it is 0.
    EXPECT_EQ(posted.size(), c.documents);
    for (const auto& line : r.lines) {
      // Only the refusal message is logged as an error. Every other line of these runs has to be
      // at INFO, including those of runs that end with a failure.
      const bool failure = line.find("] Failed to submit job (") != std::string::npos;
      EXPECT_NE(line.find(failure ? " ERROR vestrel::processor] " : " INFO  vestrel::processor] "),
                std::string::npos)
          << line;
    }
  }
}

// A failed run takes nothing back. Its result holds only the error, but the three jobs accepted
// before the fourth submission are still on the server and will be rendered.
TEST(Submission, DroppedConnectionLeavesTheAcceptedJobsQueued) {
  Standin standin(R"({"drop_from_post":4})");
  const auto r = run(kTwoEvents, config_for(standin.jobs_url()));
  ASSERT_FALSE(r.result.has_value());
  const auto queued = standin.jobs().as_array();
  ASSERT_EQ(queued.size(), 3u);
  for (const auto& job : queued) EXPECT_EQ(job.at("state").as_string(), "queued");
  // The run went no further than the fourth submission.
  EXPECT_EQ(r.messages.back(), "Submitting job: " + kSwapped + "_Today");
}

// The clean-up's list request is the first contact with the server, so it is the one that fails.
// The last message therefore still belongs to the preparation, and no "Submitting job" is logged.
TEST(Submission, UnreachableServerEndsTheRunBeforeAnySubmission) {
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/jobs", render_test::free_port());
  const auto r = run(kOneEvent, config_for(url));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().error.message(), "error sending request for url (" + url + ")");
  EXPECT_EQ(r.messages.back(), "Jobs sorted by date and time (earliest first)");
}

TEST(Submission, JobDetailsOnlyWithDebugLogging) {
  // The cell used below holds "Owls#x#250", yet the details must show team_a='Owls': what follows
  // the first # is not part of the team's name.
  const std::string details =
      "Job details: sport='Hockey', league='Cup', channel='Sport 1', team_a='Owls', team_b='Hawks'";
  struct Case {
    const char* filter;
    long details;
  };
  // A level given for the target beats the general one in both directions.
  // "info,vestrel::processor=debug" shows the details once for each of the event's three jobs, and
  // "debug,vestrel::processor=info" shows none.
  const Case cases[] = {
      {"info", 0}, {"info,vestrel::processor=debug", 3}, {"debug,vestrel::processor=info", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    Standin standin;
    const auto r =
        run({{"05.03.2026", "18:30", "Owls#x#250", "Hawks"}}, config_for(standin.jobs_url()), c.filter);
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(std::count(r.messages.begin(), r.messages.end(), details), c.details);
    for (std::size_t i = 0; i < r.messages.size(); ++i) {
      if (r.messages[i] != details) continue;
      EXPECT_NE(r.lines[i].find(" DEBUG vestrel::processor] "), std::string::npos) << r.lines[i];
      // With i at 0 the index i - 1 would wrap round to a huge number, so the check has to stop
      // the test before the next line.
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(r.messages[i - 1].starts_with("Submitting job: ")) << r.messages[i - 1];
    }
  }
}

// Checks the documents against a real render server: two events give six jobs, and the server
// lists them in the order in which they were submitted. Both events have two teams, so every job
// uses the double template.
TEST(Submission, RealServerQueuesTheRunsJobs) {
  RealServer peer;
  const auto r = run(kTwoEvents, config_for(peer.jobs_url()));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  ASSERT_EQ(r.result->size(), 6u);
  const auto listed = render_test::exchange("GET", peer.jobs_url());
  const auto jobs = boost::json::parse(listed.body).as_array();
  ASSERT_EQ(jobs.size(), 6u);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].at("uid").as_string(), (*r.result)[i].uid);
    EXPECT_EQ(jobs[i].at("state").as_string(), "queued");
    EXPECT_EQ(jobs[i].at("template").at("src").as_string(), "file:///templates/double.aep");
  }
  EXPECT_EQ(r.messages.back(), "Successfully submitted 6 jobs to Nexrender");
}

// The jobs on the real server as "uid output-name" (the copy step's output file, extension
// dropped), in the server's order, with their states.
struct Held {
  // An entry here and the one in states at the same index belong to the same job.
  std::vector<std::string> jobs;
  std::vector<std::string> states;
};
// The name is read from the second postrender action, which holds the output path in the documents
// this program submits. A job without that action would make at() throw, so this is for servers
// that hold such jobs only.
Held held(const RealServer& peer) {
  Held out;
  const auto listed = boost::json::parse(render_test::exchange("GET", peer.jobs_url()).body);
  for (const auto& job : listed.as_array()) {
    std::string output(job.at("actions").at("postrender").at(1).at("output").as_string());
    // "D:\renders/20260305_Hockey_Cup_Owls_Hawks_Sport-1.mp4" becomes
    // "20260305_Hockey_Cup_Owls_Hawks_Sport-1.mp4" here and loses ".mp4" in the next step. Without
    // a slash, npos + 1 wraps to 0 and the whole text is kept.
    output = output.substr(output.rfind('/') + 1);
    output = output.substr(0, output.rfind('.'));
    out.jobs.push_back(std::string(job.at("uid").as_string()) + " " + output);
    out.states.emplace_back(job.at("state").as_string());
  }
  return out;
}

// Turns held()'s "uid name" entries into the messages expected when all of them are skipped. The
// result follows the order of the input, so the caller has to pass the jobs in the order of the
// run.
std::vector<std::string> skip_lines(const std::vector<std::string>& jobs) {
  std::vector<std::string> out;
  for (const auto& job : jobs) {
    // The first blank divides the entry, since the uid contains none: "held-1 abc" gives the uid
    // "held-1" and the name "abc".
    const auto blank = job.find(' ');
    out.push_back(fmt::format("Skipping job already on the render server: {} (UID: {})",
                              job.substr(blank + 1), job.substr(0, blank)));
  }
  return out;
}

// Four runs against one server, each building on what the last one left there, so the steps cannot
// be reordered. The server holds 6 jobs after the first run, still 6 after the second, and 9 after
// the third and the fourth.
TEST(SkipExistingJobs, RepeatedRunsSubmitOnlyWhatTheRealServerDoesNotHold) {
  RealServer peer;
  const Config config = skipping(config_for(peer.jobs_url()));

  // The first run finds nothing to leave out.
  auto r = run(kTwoEvents, config);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  ASSERT_EQ(r.result->size(), 6u);
  EXPECT_EQ(r.messages.back(), "Successfully submitted 6 jobs to Nexrender");
  // This snapshot is the baseline: the second run must leave it as it is, uids included, and the
  // job marked as failed later is taken from it.
  const auto first = held(peer).jobs;
  ASSERT_EQ(first.size(), 6u);

  // The same schedule again: every job is held, so nothing is submitted.
  r = run(kTwoEvents, config);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  EXPECT_TRUE(r.result->empty());
  auto expected = skip_lines(first);
  // With everything skipped the run still ends normally, with the count of skipped jobs followed
  // by a success message for 0 jobs.
  expected.push_back("Skipped 6 jobs already on the render server");
  expected.push_back("Successfully submitted 0 jobs to Nexrender");
  EXPECT_EQ(submission_messages(r), expected);
  EXPECT_EQ(held(peer).jobs, first);

  // One row's time changes: exactly its three jobs differ, and only they are submitted.
  auto moved = kTwoEvents;
  // The new time changes none of the job names. That these three are submitted all the same shows
  // that a held job is matched by more than its output name.
  moved[1].time = "19:45";
  r = run(moved, config);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  EXPECT_EQ(names(*r.result).size(), 3u);
  std::vector<std::string> submitted;
  for (const auto& job : *r.result) submitted.push_back(job.output_name);
  EXPECT_EQ(submitted, (std::vector<std::string>{kSwapped, kSwapped + "_Today", kSwapped + "_Tomorrow"}));
  // The first event's jobs are left out; the second's old jobs (18:30) match nothing.
  EXPECT_EQ(std::count_if(r.messages.begin(), r.messages.end(),
                          [](const std::string& m) { return m.starts_with("Skipping job"); }),
            3);
  EXPECT_TRUE(has(r.messages, "Skipped 3 jobs already on the render server"));
  EXPECT_EQ(r.messages.back(), "Successfully submitted 3 jobs to Nexrender");
  auto now = held(peer);
  // Six jobs were held and three are new. The old jobs of the moved event stay on the server,
  // because they are neither finished nor failed and the clean-up does not touch them.
  ASSERT_EQ(now.jobs.size(), 9u);

  // A job that failed on the server does not count: it is cleaned up and submitted again.
  const std::string failed_uid = first[0].substr(0, first[0].find(' '));
  const auto marked =
      render_test::exchange("PUT", peer.jobs_url() + "/" + failed_uid, R"({"state":"error"})");
  ASSERT_EQ(marked.status, 200) << marked.body;
  r = run(moved, config);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  // Of the run's six jobs five are still held, and only the failed one is missing.
  ASSERT_EQ(r.result->size(), 1u);
  EXPECT_EQ((*r.result)[0].output_name, kBase);
  EXPECT_TRUE(has(r.messages, "Cleaned up completed job: " + failed_uid));
  EXPECT_TRUE(has(r.messages, "Skipped 5 jobs already on the render server"));
  EXPECT_EQ(r.messages.back(), "Successfully submitted 1 jobs to Nexrender");
  now = held(peer);
  // One job was deleted and one added, so the count stays 9. All of them are queued, which shows
  // that the failed entry itself is gone.
  EXPECT_EQ(now.jobs.size(), 9u);
  EXPECT_EQ(std::count(now.states.begin(), now.states.end(), "queued"), 9);
}

// A finished job that a run leaves out stands for work that is done: the run's clean-up keeps it,
// so the next run finds it and leaves it out again, instead of rendering it every other time.
TEST(SkipExistingJobs, FinishedJobsStayForTheNextRun) {
  RealServer peer;
  const Config config = skipping(config_for(peer.jobs_url()));
  auto r = run(kOneEvent, config);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  ASSERT_EQ(r.result->size(), 3u);
  const auto first = held(peer).jobs;
  ASSERT_EQ(first.size(), 3u);
  // A job of another schedule is on the server too: the second event's base job.
  const auto other = run(kTwoEvents, config_for(peer.jobs_url()));
  ASSERT_TRUE(other.result.has_value());
  // The other run had no skipping, so it submitted all six of its jobs. Events at the same time go
  // base, base first, which puts the second event's base job at index 1.
  const std::string stray = other.result->at(1).uid;
  ASSERT_EQ(other.result->at(1).output_name, kSwapped);
  // Deletes the other run's five remaining jobs. Four are left on the server: the three from the
  // first run and the stray.
  for (const auto& job : *other.result) {
    if (job.uid != stray) render_test::exchange("DELETE", peer.jobs_url() + "/" + job.uid);
  }
  // The workers are done with all of them.
  std::vector<std::string> done;
  for (const auto& job : *r.result) done.push_back(job.uid);
  done.push_back(stray);
  for (const auto& uid : done) {
    const auto marked = render_test::exchange("PUT", peer.jobs_url() + "/" + uid, R"({"state":"finished"})");
    ASSERT_EQ(marked.status, 200) << marked.body;
  }

  // One repeat would not be enough. If the second run deleted the finished jobs it had just
  // skipped, its result would still be empty, and only the third would submit them again.
  for (const char* pass : {"second run", "third run"}) {
    SCOPED_TRACE(pass);
    r = run(kOneEvent, config);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
    EXPECT_TRUE(r.result->empty());
    auto expected = skip_lines(first);
    // Only the finished job that matches nothing of the run is cleaned up, on the first pass.
    if (std::string_view(pass) == "second run") expected.push_back("Cleaned up completed job: " + stray);
    expected.push_back("Skipped 3 jobs already on the render server");
    expected.push_back("Successfully submitted 0 jobs to Nexrender");
    EXPECT_EQ(submission_messages(r), expected);
    const auto now = held(peer);
    // The entries include the uids, so an equal list means that the jobs are the original ones and
    // not new submissions under the same names.
    EXPECT_EQ(now.jobs, first);
    EXPECT_EQ(now.states, (std::vector<std::string>(3, "finished")));
  }
}

// The second run neither looks for its jobs on the server nor removes the queued ones, so the
// server ends up with two copies of each: 3 + 3 = 6.
TEST(SkipExistingJobs, OffSubmitsEverythingAgain) {
  RealServer peer;
  const Config config = config_for(peer.jobs_url());
  ASSERT_TRUE(run(kOneEvent, config).result.has_value());
  const auto r = run(kOneEvent, config);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  EXPECT_EQ(r.result->size(), 3u);
  EXPECT_FALSE(has(r.messages, "Skipped 3 jobs already on the render server"));
  EXPECT_EQ(held(peer).jobs.size(), 6u);
}

TEST(SkipExistingJobs, ListedOnceBeforeTheCleanUpSoFinishedJobsCount) {
  // A server that holds the run's three jobs as a first run left them, the first one since
  // finished and the second failed, and a finished job of another run.
  Standin standin(R"({"jobs":[]})");
  {
    // The held documents come from an actual run, so they match what the run under test will
    // build. Handwritten ones would have to be kept in step with every change to the document.
    const auto seed = run(kOneEvent, config_for(standin.jobs_url()));
    ASSERT_TRUE(seed.result.has_value());
  }
  auto jobs = standin.jobs().as_array();
  ASSERT_EQ(jobs.size(), 3u);
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].as_object()["uid"] = fmt::format("held-{}", i + 1);
  jobs[0].as_object()["state"] = "finished";
  jobs[1].as_object()["state"] = "error";
  // This entry has nothing but a uid and a state. Comparing it with the run's jobs must therefore
  // cope with an entry that has no template or output.
  jobs.push_back(boost::json::object{{"uid", "other-run"}, {"state", "finished"}});
  Standin server(boost::json::serialize(boost::json::object{{"jobs", jobs}}));

  const auto r = run(kOneEvent, skipping(config_for(server.jobs_url())));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  EXPECT_EQ(names(*r.result), (std::vector<std::string>{"standin-1 " + kBase + "_Today"}));
  EXPECT_EQ(submission_messages(r),
            (std::vector<std::string>{
                "Skipping job already on the render server: " + kBase + " (UID: held-1)",
                "Skipping job already on the render server: " + kBase + "_Tomorrow (UID: held-3)",
                // The finished job the run left out stays; the failed one and the other run's go.
                "Cleaned up completed job: held-2",
                "Cleaned up completed job: other-run",
                "Submitting job: " + kBase + "_Today",
                "Job submitted: " + kBase + "_Today (UID: standin-1)",
                "Skipped 2 jobs already on the render server",
                "Successfully submitted 1 jobs to Nexrender",
            }));
  std::vector<std::string> sent;
  for (const auto& q : server.requests()) sent.push_back(q.method + " " + q.url);
  // The first GET is the look for held jobs, the second the clean-up's own list. If the clean-up
  // came first, the finished job held-1 would be deleted before it could be recognised, and then
  // rendered again.
  EXPECT_EQ(sent,
            (std::vector<std::string>{"GET /api/v1/jobs", "GET /api/v1/jobs", "DELETE /api/v1/jobs/held-2",
                                      "DELETE /api/v1/jobs/other-run", "POST /api/v1/jobs"}));
}

// When jobs are to be skipped, not knowing what the server holds must end the run: taking a
// refused list for an empty one would submit every job a second time.
TEST(SkipExistingJobs, AListThatCannotBeReadStopsTheRunBeforeAnythingIsSent) {
  const std::string unreachable = fmt::format("http://127.0.0.1:{}/api/v1/jobs", render_test::free_port());
  struct Case {
    const char* name;
    const char* list;  // the stand-in's answer to the list, or nullptr: nothing listens
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused with 503", R"({"status":503,"body":"busy"})",
       "Failed to list render server jobs: 503 Service Unavailable"},
      {"refused with 404", R"({"status":404,"body":"Not Found"})",
       "Failed to list render server jobs: 404 Not Found"},
      {"not a list", R"({"status":200,"body":{}})",
       "Failed to list render server jobs: error decoding response body"},
      {"nothing listens", nullptr,
       "Failed to list render server jobs: error sending request for url (" + unreachable + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Standin> standin;
    // Doubled braces stand for single ones in the format string. The 503 case gives
    // {"list":{"status":503,"body":"busy"}}.
    if (c.list != nullptr) standin.emplace(fmt::format(R"({{"list":{}}})", c.list));
    const auto url = standin ? standin->jobs_url() : unreachable;
    // A dry run reads the list too when skipping is on, and must fail in the same way.
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(dry ? "dry run" : "real run");
      SubmissionOptions options;
      std::size_t written = 0;
      // The callback counts through a reference to a local that is declared before the run and
      // read after it, so it stays valid although the options are moved away.
      if (dry) options.dry_run = [&written](std::string_view) { ++written; };
      const auto r = run(kOneEvent, skipping(config_for(url)), "info", std::move(options));
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().error.message(), c.error);
      ASSERT_NE(r.result.error().error.cause(), nullptr);
      // The flag must be set on this path, in contrast to the failed clean-up at the end of this
      // test, where it must be clear.
      EXPECT_TRUE(r.result.error().close_session);
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(r.messages.back(), "Jobs sorted by date and time (earliest first)");
    }
    if (standin) {
      // The record may hold list requests only: a DELETE or a POST would mean that the run had
      // changed the server before it gave up.
      for (const auto& q : standin->requests()) EXPECT_EQ(q.method + " " + q.url, "GET /api/v1/jobs");
    }
  }
  // Without the setting a refused list is an empty one, and an unreadable one fails the clean-up,
  // which leaves the NAS session to its caller as before.
  Standin standin(R"({"list":{"status":200,"body":{}}})");
  // The same unreadable list gives the bare decoding error here, without the "Failed to list
  // render server jobs" prefix, because it is the clean-up that meets it.
  const auto r = run(kOneEvent, config_for(standin.jobs_url()));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().error.message(), "error decoding response body");
  EXPECT_FALSE(r.result.error().close_session);
}

TEST(DryRun, WritesTheDocumentsInOrderAndTellsTheServerNothing) {
  Standin standin(R"({"jobs":[{"uid":"old","state":"finished"}]})");
  std::vector<std::string> written;
  SubmissionOptions options;
  // The callback gets only a view, so the text is copied into a string of its own before the
  // callback returns.
  options.dry_run = [&written](std::string_view document) { written.emplace_back(document); };
  const auto r = run(kTwoEvents, config_for(standin.jobs_url()), "info", std::move(options));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  EXPECT_TRUE(standin.requests().empty());
  const std::vector<std::string> order = {
      kBase, kSwapped, kBase + "_Today", kSwapped + "_Today", kBase + "_Tomorrow", kSwapped + "_Tomorrow"};
  // A dry run gets no uids from a server, so each expected entry is the name after a single blank.
  EXPECT_EQ(names(*r.result), [&order] {
    std::vector<std::string> out;
    for (const auto& name : order) out.push_back(" " + name);
    return out;
  }());
  ASSERT_EQ(written.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // Each document has to fit on one line, so that output with one document per line can be split
    // again.
    EXPECT_EQ(written[i].find('\n'), std::string::npos);
    const auto document = boost::json::parse(written[i]);
    const std::string output(document.at("actions").at("postrender").at(1).at("output").as_string());
    EXPECT_EQ(output, "D:\\renders/" + order[i] + ".mp4");
  }
  EXPECT_TRUE(submission_messages(r).empty()) << fmt::format("{}", fmt::join(submission_messages(r), "\n"));
}

// Here the dry run does contact the server, but only to read what is held. The first event's three
// jobs are already there, so just the second event's three are written.
TEST(DryRun, WithSkipExistingJobsOnlyListsAndWritesWhatWouldBeSubmitted) {
  RealServer peer;
  const Config config = skipping(config_for(peer.jobs_url()));
  ASSERT_TRUE(run(kOneEvent, config).result.has_value());
  const auto before = held(peer).jobs;
  ASSERT_EQ(before.size(), 3u);

  std::vector<std::string> written;
  SubmissionOptions options;
  options.dry_run = [&written](std::string_view document) { written.emplace_back(document); };
  const auto r = run(kTwoEvents, config, "info", std::move(options));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().error.message();
  ASSERT_EQ(written.size(), 3u);
  std::vector<std::string> would;
  for (const auto& job : *r.result) would.push_back(job.output_name);
  EXPECT_EQ(would, (std::vector<std::string>{kSwapped, kSwapped + "_Today", kSwapped + "_Tomorrow"}));
  auto expected = skip_lines(before);
  // The skip messages are the same as in a real run, but no "Successfully submitted" line follows,
  // since nothing was submitted.
  expected.push_back("Skipped 3 jobs already on the render server");
  EXPECT_EQ(submission_messages(r), expected);
  EXPECT_EQ(held(peer).jobs, before);
}

// A stop asked for at a chosen moment: the first log line that contains `trigger` requests it,
// from inside the run, so that the moment is exact. "" asks for it before the run starts.
TEST(Submission, StopIsHonouredBeforeTheCleanUpAndBetweenJobs) {
  const std::string today = kBase + "_Today";
  const std::string tomorrow = kBase + "_Tomorrow";
  struct Case {
    const char* name;
    const char* config;  // the stand-in's script
    std::string trigger;
    bool stopped;                   // false: the run completes
    std::vector<std::string> sent;  // what the stand-in received
    std::vector<std::string> log;   // every message from the clean-up on
  };
  // A stop does not break off a submission in flight: its answer is awaited and logged, and the
  // run ends before the next one. The number in the final message counts the jobs tried, so after
  // one accepted and one refused job it says 2 of 3. During the last job there is no next one to
  // hold back, and the run completes as a success.
  const Case cases[] = {
      {"before the run", "{}", "", true, {}, {"Stopped by signal"}},
      {"while the first job is in flight",
       "{}",
       "Submitting job: " + kBase,
       true,
       {"GET /api/v1/jobs", "POST /api/v1/jobs"},
       {"Submitting job: " + kBase, "Job submitted: " + kBase + " (UID: standin-1)",
        "Stopped by signal after submitting 1 of 3 jobs"}},
      {"after a refused job",
       R"({"posts":{"2":{"status":500,"body":"queue is full"}}})",
       "Failed to submit job",
       true,
       {"GET /api/v1/jobs", "POST /api/v1/jobs", "POST /api/v1/jobs"},
       {"Submitting job: " + kBase, "Job submitted: " + kBase + " (UID: standin-1)",
        "Submitting job: " + today, "Failed to submit job (500 Internal Server Error): queue is full",
        "Stopped by signal after submitting 2 of 3 jobs"}},
      {"while the last job is in flight: nothing is left to stop",
       "{}",
       "Submitting job: " + tomorrow,
       false,
       {"GET /api/v1/jobs", "POST /api/v1/jobs", "POST /api/v1/jobs", "POST /api/v1/jobs"},
       {"Submitting job: " + kBase, "Job submitted: " + kBase + " (UID: standin-1)",
        "Submitting job: " + today, "Job submitted: " + today + " (UID: standin-2)",
        "Submitting job: " + tomorrow, "Job submitted: " + tomorrow + " (UID: standin-3)",
        "Successfully submitted 3 jobs to Nexrender"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin(c.config);
    std::stop_source stop;
    if (c.trigger.empty()) stop.request_stop();
    // Guards the messages while the capture is active. The checks after the inner block read them
    // without it, because by then the capture and the loop are gone.
    std::mutex mutex;
    std::vector<std::string> messages;
    {
      const log::CaptureForTesting capture("info", [&](std::string_view line) {
        if (line.find(" vestrel::processor] ") == std::string_view::npos) return;
        // The text after the first "] " is the message. The next step drops the line's last
        // character, its line end, so that the text can be compared as a whole.
        std::string message(line.substr(line.find("] ") + 2));
        message.pop_back();
        // The request is made while the run is still inside its logging call, so the stop is in
        // place before the run takes its next step.
        if (!c.trigger.empty() && message.find(c.trigger) != std::string::npos) stop.request_stop();
        // request_stop runs registered stop callbacks on the calling thread, so the lock is taken
        // only after it. A callback that logged would otherwise come back here and lock the same
        // mutex twice.
        const std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
      });
      Loop loop;
      const auto tables = workbook(kOneEvent);
      SubmissionOptions options;
      options.stop = stop.get_token();
      const auto result = loop.run(prepare_and_submit_jobs(tables, config_for(standin.jobs_url()), options));
      if (c.stopped) {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(is_stop(result.error().error)) << result.error().error.message();
      } else {
        ASSERT_TRUE(result.has_value()) << result.error().error.message();
        EXPECT_EQ(result->size(), 3u);
      }
    }
    // Skips the preparation's messages, which come first in every case. If neither text was
    // logged, the range is empty and the comparison below fails.
    const auto from = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("Submitting job") || m.starts_with("Stopped by signal");
    });
    EXPECT_EQ(std::vector<std::string>(from, messages.end()), c.log);
    std::vector<std::string> sent;
    for (const auto& q : standin.requests()) sent.push_back(q.method + " " + q.url);
    // For a stop before the run the list is empty, so not even the clean-up's list request was
    // sent.
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(Submission, OnlyTheStopsOwnErrorCountsAsAStop) {
  // The functions that make the stop errors also log them, so calling one is enough to write the
  // message. They have to pass a filter of "warn", so a quiet log still shows why the run ended.
  const log::LogCapture capture("warn");
  EXPECT_TRUE(is_stop(stopped_before_submission()));
  EXPECT_TRUE(is_stop(stopped_during_submission(4, 9)));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Stopped by signal",
                                                          "Stopped by signal after submitting 4 of 9 jobs"}));
  // The kind decides, not the text: the same message as a plain failure, or a stop wrapped as the
  // cause of another error, is no stop.
  for (const auto& error :
       {Error("Stopped by signal"), Error("Stopped by signal", Error("cause")),
        stopped_before_submission().context("Generation failed"), Error("Sheet 'Start' not found"),
        Error("error sending request for url (http://127.0.0.1:9/api/v1/jobs)")}) {
    SCOPED_TRACE(error.message());
    // An added context is enough to hide a stop, whereas failure_hint finds its code through such
    // a layer. Code that passes a stop on must hand over the error unwrapped if its caller is to
    // recognise it.
    EXPECT_FALSE(is_stop(error));
  }
}

}  // namespace
}  // namespace vestrel
