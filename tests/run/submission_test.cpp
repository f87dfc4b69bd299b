// The generation run's submission half: no contact without jobs, the clean-up before the first
// submission, one connection for all submissions, and every outcome with its exact log lines.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "core/logging.hpp"
#include "render_peers.hpp"
#include "run/submission.hpp"

namespace vestrel {
namespace {

using render_test::Loop;
using render_test::RealServer;
using render_test::Standin;

struct Event {
  std::string date;
  std::string time;
  std::string team_a;
  std::string team_b;
  std::string state = "FALSE";
};

// A workbook with the three reference sheets and a Start sheet of the given events.
std::vector<SheetTable> workbook(const std::vector<Event>& events) {
  std::vector<SheetTable> tables;
  tables.push_back({"SPORT", {"SPORT", "LINK"}, {{{"SPORT", "Hockey"}, {"LINK", "D:\\packs\\hockey.mov"}}}});
  tables.push_back({"TEAMS",
                    {"TEAM", "SPORT", "LINK"},
                    {{{"TEAM", "Owls"}, {"SPORT", "Hockey"}, {"LINK", "D:\\logos\\owls.png"}},
                     {{"TEAM", "Hawks"}, {"SPORT", "Hockey"}, {"LINK", "D:\\logos\\hawks.png"}}}});
  tables.push_back({"CHANELL", {"CHANELL", "LINK"}, {{{"CHANELL", "Sport 1"}, {"LINK", "D:\\ch\\s1.png"}}}});
  SheetTable start{"Start", {"STATE", "SPORT", "LEAGUE", "TEAM A", "TEAM B", "CHANEL", "DATA", "TIME"}, {}};
  for (const auto& e : events) {
    NamedCells row{{"STATE", e.state},    {"SPORT", "Hockey"}, {"LEAGUE", "Cup"},
                   {"CHANEL", "Sport 1"}, {"DATA", e.date},    {"TIME", e.time}};
    if (!e.team_a.empty()) row.emplace_back("TEAM A", e.team_a);
    if (!e.team_b.empty()) row.emplace_back("TEAM B", e.team_b);
    start.add_row(row);
  }
  tables.push_back(std::move(start));
  return tables;
}

Config config_for(std::string jobs_url) {
  Config config;
  config.nexrender_api_url = std::move(jobs_url);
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
const std::vector<Event> kTwoEvents = {{"05.03.2026", "18:30", "Owls", "Hawks"},
                                       {"05.03.2026", "18:30", "Hawks", "Owls"}};
const std::string kBase = "20260305_Hockey_Cup_Owls_Hawks_Sport-1";
// The second event of kTwoEvents; on the same date and time the jobs go base, base, today, today,
// tomorrow, tomorrow.
const std::string kSwapped = "20260305_Hockey_Cup_Hawks_Owls_Sport-1";

struct Run {
  Result<std::vector<SubmittedJob>> result;
  std::vector<std::string> messages;  // everything the run logged under vestrel::processor
  std::vector<std::string> lines;
};

Run run(const std::vector<Event>& events, const Config& config, std::string_view filter = "info") {
  log::LogCapture capture(filter);
  Loop loop;
  const auto tables = workbook(events);
  Run out{loop.run(prepare_and_submit_jobs(tables, config)), {}, {}};
  auto lines = capture.lines();
  auto messages = capture.messages();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(" vestrel::processor] ") == std::string::npos) continue;
    out.lines.push_back(lines[i]);
    out.messages.push_back(messages[i]);
  }
  return out;
}

// The messages of the submission half, from the clean-up on.
std::vector<std::string> submission_messages(const Run& r) {
  std::vector<std::string> out;
  bool started = false;
  for (const auto& m : r.messages) {
    started = started || m.starts_with("Cleaned up") || m.starts_with("Submitting job") ||
              m.starts_with("No jobs with");
    if (started) out.push_back(m);
  }
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> names(const std::vector<SubmittedJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.uid + " " + j.output_name);
  return out;
}

TEST(Submission, NoActiveRowNeverContactsTheServer) {
  Standin standin;
  const auto r = run({{"05.03.2026", "18:30", "Owls", "Hawks", "TRUE"}}, config_for(standin.jobs_url()));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_TRUE(r.result->empty());
  ASSERT_FALSE(r.messages.empty());
  EXPECT_EQ(r.messages.back(), "No jobs with STATE='FALSE' found");
  EXPECT_TRUE(has(r.messages, "Jobs sorted by date and time (earliest first)"));
  EXPECT_TRUE(standin.requests().empty());
}

TEST(Submission, CleansUpFirstThenSubmitsInOrderOverOneConnection) {
  Standin standin(R"({"jobs":[{"uid":"old","state":"finished"},{"uid":"busy","state":"started"}]})");
  const auto r = run(kOneEvent, config_for(standin.jobs_url()));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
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
  for (const auto& line : r.lines)
    EXPECT_NE(line.find(" INFO  vestrel::processor] "), std::string::npos) << line;

  const auto requests = standin.requests();
  std::vector<std::string> sent;
  for (const auto& q : requests) sent.push_back(q.method + " " + q.url);
  EXPECT_EQ(sent, (std::vector<std::string>{"GET /api/v1/jobs", "DELETE /api/v1/jobs/old",
                                            "POST /api/v1/jobs", "POST /api/v1/jobs", "POST /api/v1/jobs"}));
  ASSERT_EQ(requests.size(), 5u);
  // The clean-up has a client of its own; the three submissions share the run's one connection.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[2].connection, requests[0].connection);
  EXPECT_EQ(requests[3].connection, requests[2].connection);
  EXPECT_EQ(requests[4].connection, requests[2].connection);
}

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
      ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
      EXPECT_EQ(names(*r.result), c.submitted);
    } else {
      ASSERT_FALSE(r.result.has_value());
      std::string expected = c.error;
      if (const auto at = expected.find("URL"); at != std::string::npos)
        expected.replace(at, 3, standin.jobs_url());
      EXPECT_EQ(r.result.error().message(), expected);
    }
    EXPECT_EQ(submission_messages(r), c.log);
    // Which documents reached the server (the transport's own handling of a dropped connection
    // aside, which RenderClient.SubmissionWithoutAnswerIsNotSentAgain covers).
    std::set<std::string> posted;
    for (const auto& q : standin.requests()) {
      if (q.method == "POST") posted.insert(q.body);
    }
    EXPECT_EQ(posted.size(), c.documents);
    for (const auto& line : r.lines) {
      const bool failure = line.find("] Failed to submit job (") != std::string::npos;
      EXPECT_NE(line.find(failure ? " ERROR vestrel::processor] " : " INFO  vestrel::processor] "),
                std::string::npos)
          << line;
    }
  }
}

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

TEST(Submission, UnreachableServerEndsTheRunBeforeAnySubmission) {
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/jobs", render_test::free_port());
  const auto r = run(kOneEvent, config_for(url));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), "error sending request for url (" + url + ")");
  EXPECT_EQ(r.messages.back(), "Jobs sorted by date and time (earliest first)");
}

TEST(Submission, JobDetailsOnlyWithDebugLogging) {
  const std::string details =
      "Job details: sport='Hockey', league='Cup', channel='Sport 1', team_a='Owls', team_b='Hawks'";
  struct Case {
    const char* filter;
    long details;
  };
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
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(r.messages[i - 1].starts_with("Submitting job: ")) << r.messages[i - 1];
    }
  }
}

TEST(Submission, RealServerQueuesTheRunsJobs) {
  RealServer peer;
  const auto r = run(kTwoEvents, config_for(peer.jobs_url()));
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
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

}  // namespace
}  // namespace vestrel
