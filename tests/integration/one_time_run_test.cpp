// The vestrel program in one-time mode, end to end: the fake NAS serves the fixture schedule
// workbook, the render server takes the jobs. What the render server receives, the exit status
// and the error report of each failure, dry runs, repeated runs with SKIP_EXISTING_JOBS (in the
// dashboard's runs too), and that no output ever shows the NAS password or the session id,
// whatever the log filter.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_nas.hpp"
#include "fixture_schedule.hpp"
#include "jobs/workbook_tables.hpp"
#include "node_peer.hpp"
#include "process.hpp"
#include "program_output.hpp"

namespace vestrel::testing {
namespace {

namespace json = boost::json;
using synology_test::exchange;
using synology_test::FakeNas;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds one job document per line. The tests compare it as raw text with the posted bodies and
// with the output of a dry run, so a changed member order or spacing fails them as surely as a
// changed value.
const std::filesystem::path kGolden = source_dir() / "tests/jobs/golden/fixture_jobs.jsonl";

// The final error report: everything on standard error that is not a log line or the hint.
std::string report_of(const std::string& err) {
  std::string out;
  // Lines are sorted by their first characters alone, so a log message that ran over several lines
  // would leave its later lines in the report. Blank lines stay, as the expected texts with an
  // empty line before "Caused by:" need, and each kept line gets its newline back.
  for (const auto& line : lines_of(err)) {
    if (!line.starts_with("[") && !line.starts_with("Hint: ")) out += line + "\n";
  }
  return out;
}

// The hint's line after the report, without its "Hint: "; empty when there is none.
std::string hint_of(const std::string& err) {
  std::string hint;
  for (const auto& line : lines_of(err)) {
    // 6 is the length of "Hint: ". Two hint lines would be joined with nothing between them, so a
    // second, unexpected hint still makes a comparison with the expected one fail.
    if (line.starts_with("Hint: ")) hint += line.substr(6);
  }
  return hint;
}

// The bodies of the job submissions a render stand-in received, in order, from its `first`
// request on (its record lasts as long as it runs).
std::vector<std::string> submitted_bodies(const NodePeer& standin, std::size_t first) {
  std::vector<std::string> bodies;
  const auto record = json::parse(exchange("GET", standin.url("/__requests")).body);
  const auto& requests = record.as_array();
  // A count of requests taken before a run is also the index of the first request made after it,
  // which is why callers pass the result of requests_so_far() here.
  for (std::size_t i = first; i < requests.size(); ++i) {
    // Listings of the jobs are GET requests in the same record and are passed over here.
    if (requests[i].at("method").as_string() == "POST")
      bodies.emplace_back(requests[i].at("body").as_string());
  }
  return bodies;
}

// Counts requests of whatever method, listings included. The tests rest on reads of /__requests
// not being counted themselves: the dry run expects the same number before and after, although
// both numbers come from such a read.
std::size_t requests_so_far(const NodePeer& standin) {
  return json::parse(exchange("GET", standin.url("/__requests")).body).as_array().size();
}

class OneTimeRun : public ::testing::Test {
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
    // Removes the answer that a test may have set for submissions, such as the status 500 of the
    // refused jobs, so that the next test's submissions are accepted again.
    exchange("PUT", standin_->url("/__config"), R"({"jobs":[],"post":null})");
  }

  // The program in one-time mode with the fixture's settings on top of `overrides`.
  RunResult run_vestrel(const std::string& jobs_url,
                        const std::map<std::string, std::optional<std::string>>& overrides = {},
                        const std::vector<std::string>& args = {}) {
    auto env = fixture_env(jobs_url);
    // The assignment comes after the fixture's settings, so an override replaces the fixture's
    // value of the same name: a test that passes NAS_PASS logs in with its own password.
    for (const auto& [name, value] : overrides) env[name] = value;
    std::vector<std::string> argv = {vestrel_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // An empty working directory, so that no .env file of the checkout is read.
    return run({.argv = argv, .env = env, .cwd = workdir_.path()}, 60s);
  }

  // The fixture's settings: the fake NAS, `jobs_url`, and the template settings of the golden file.
  std::map<std::string, std::optional<std::string>> fixture_env(const std::string& jobs_url) {
    return fixture_run_env(nas_->base_url(), jobs_url);
  }

  // The names of the NAS API methods called, in order. Tests compare the whole list, so an extra
  // login, a repeated call or a missing logout fails them.
  std::vector<std::string> nas_calls() {
    std::vector<std::string> calls;
    for (const auto& r : nas_->requests()) {
      // A request with a query string names its method there, others in their body. Both are read
      // alike, as name=value pairs joined by ampersands.
      const auto& text = r.query ? *r.query : r.body;
      const auto method = text.find("method=");
      // 7 is the length of "method=". In "version=3&method=login&account=operator" the match is at
      // 10, the value starts at 17 and the next ampersand is at 22, so 22 - 10 - 7 = 5 characters,
      // "login", are taken. When method is the last parameter, find gives npos and substr takes
      // the rest of the text. The text must contain "method=".
      calls.push_back(text.substr(method + 7, text.find('&', method) - method - 7));
    }
    return calls;
  }

  static FakeNas* nas_;
  static NodePeer* standin_;
  TempDir workdir_;
};

// Null until SetUpTestSuite() starts the peers. They are plain pointers because GoogleTest makes a
// new fixture object for each test, while the peers have to outlast them all.
FakeNas* OneTimeRun::nas_ = nullptr;
NodePeer* OneTimeRun::standin_ = nullptr;

TEST_F(OneTimeRun, FixtureWorkbookHoldsTheGenerationFixture) {
  // The end-to-end expectations below rest on this: the exported workbook reads back as the
  // tables whose documents the golden file holds.
  const auto tables = read_workbook_tables(read_file(kScheduleWorkbook));
  ASSERT_TRUE(tables) << tables.error().message();
  const auto expected = fixture_workbook();
  // Stops the test on a different number of sheets, since the loop indexes both lists with the
  // same i.
  ASSERT_EQ(tables->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ((*tables)[i].name, expected[i].name);
    EXPECT_EQ((*tables)[i].headers, expected[i].headers);
    EXPECT_EQ((*tables)[i].rows, expected[i].rows);
  }
}

TEST_F(OneTimeRun, SubmitsTheScheduleDocumentsInOrderAndLogsOut) {
  const auto first = requests_so_far(*standin_);
  const auto result =
      run_vestrel(standin_->url(kRenderJobsPath), {{"VESTREL_LOG", "info,vestrel::processor=debug"}});
  ASSERT_EQ(result.status, 0) << result.err;
  // Standard output stays empty in a real run; it carries the job documents in a dry run.
  EXPECT_EQ(result.out, "");

  // Joining the bodies with newlines rebuilds the golden file's layout, so this one comparison
  // checks the number of jobs, their order and their bytes.
  std::string received;
  for (const auto& body : submitted_bodies(*standin_, first)) received += body + "\n";
  EXPECT_EQ(received, read_file(kGolden));

  EXPECT_EQ(nas_calls(), (std::vector<std::string>{"login", "get", "search", "download", "logout"}));
  EXPECT_TRUE(nas_->sessions().empty());

  const auto messages = log_messages(result.err);
  // Gives the index of the first message equal to the whole text, or messages.size() when there is
  // none. A missing milestone would therefore look like a very late one, so the loop checks
  // presence before order.
  const auto at = [&messages](std::string_view text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  // The size in the "Exported" line is read from the workbook file, so it follows the fixture when
  // that is exported anew. The logout stands before the "Submitted" line: a run reports its count
  // only once its session is closed.
  const std::vector<std::string> milestones = {
      "Successfully authenticated with Synology NAS",
      "Connected to NAS: BROADCAST-NAS",
      "Searching for file: /team-folders/Broadcast/Schedule.osheet",
      "Found file: Schedule.osheet",
      "Exporting file from Synology Office to Excel format (in-memory)...",
      "Exported " + std::to_string(std::filesystem::file_size(kScheduleWorkbook)) + " bytes to memory",
      "Workbook contains 4 sheets",
      "Sheet #1: 'SPORT' | Headers: 2 | Rows: 2",
      "Sheet #2: 'TEAMS' | Headers: 3 | Rows: 5",
      "Sheet #3: 'CHANELL' | Headers: 2 | Rows: 2",
      "Sheet #4: 'Start' | Headers: 8 | Rows: 7",
      "Session terminated successfully",
      "Submitted 15 jobs. Exiting.",
  };
  for (std::size_t i = 0; i < milestones.size(); ++i) {
    SCOPED_TRACE(milestones[i]);
    ASSERT_LT(at(milestones[i]), static_cast<long>(messages.size())) << result.err;
    if (i > 0) {
      // The milestone before this one was already asserted present in the previous pass, so the
      // comparison is between two real positions. Other messages may stand between them.
      EXPECT_GT(at(milestones[i]), at(milestones[i - 1]));
    }
  }
}

// A render server that answers each submission with an error status does not fail the run: it
// exits with 0 and counts no jobs. One that cannot be reached at all does fail it, as the "render
// server down" case shows.
TEST_F(OneTimeRun, RunWhoseJobsAreAllRefusedStillLogsOut) {
  exchange("PUT", standin_->url("/__config"), R"({"post":{"status":500,"body":"render queue full"}})");
  const auto result = run_vestrel(standin_->url(kRenderJobsPath));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(log_messages(result.err),
              ::testing::IsSupersetOf({"Session terminated successfully", "Submitted 0 jobs. Exiting."}));
  EXPECT_EQ(nas_calls(), (std::vector<std::string>{"login", "get", "search", "download", "logout"}));
}

TEST_F(OneTimeRun, RealRenderServerQueuesTheJobs) {
  NodePeer server("nexrender_server.js", {"--quiet"});
  const auto result = run_vestrel(server.url(kRenderJobsPath));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("Submitted 15 jobs. Exiting."));

  const auto listed = json::parse(exchange("GET", server.url(kRenderJobsPath)).body);
  std::vector<std::string> expected_outputs;
  for (const auto& line : lines_of(read_file(kGolden))) {
    const auto document = json::parse(line);
    // Element 1 of postrender is the second action, the copy to the output folder, so its output
    // is the finished file's path and tells the jobs apart.
    expected_outputs.emplace_back(document.at("actions").at("postrender").at(1).at("output").as_string());
  }
  std::vector<std::string> outputs;
  for (const auto& job : listed.as_array()) {
    EXPECT_EQ(job.at("state").as_string(), "queued");
    outputs.emplace_back(job.at("actions").at("postrender").at(1).at("output").as_string());
  }
  // Both lists are sorted because the order of the server's listing is not under test here. They
  // stay vectors, so a job queued twice or left out still shows.
  std::sort(outputs.begin(), outputs.end());
  std::sort(expected_outputs.begin(), expected_outputs.end());
  EXPECT_EQ(outputs, expected_outputs);
}

// The logout comes after the submissions, so its failure cannot take them back: the run exits with
// 1 and logs no "Submitted" line, yet all 15 jobs are on the render server and stay queued.
TEST_F(OneTimeRun, FailedLogoutFailsARunThatSubmittedJobs) {
  NodePeer server("nexrender_server.js", {"--quiet"});
  nas_->control(R"({"faults":{"logout":"fail:105"}})");
  const auto result = run_vestrel(server.url(kRenderJobsPath));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(report_of(result.err), "Error: API error: code 105 - None\n");
  EXPECT_THAT(result.err, Not(HasSubstr("Submitted")));
  EXPECT_THAT(result.err, Not(HasSubstr("Session terminated successfully")));

  const auto listed = json::parse(exchange("GET", server.url(kRenderJobsPath)).body);
  ASSERT_EQ(listed.as_array().size(), 15u);
  for (const auto& job : listed.as_array()) EXPECT_EQ(job.at("state").as_string(), "queued");
}

TEST_F(OneTimeRun, FailuresEndWithTheirReportAndStatusOne) {
  // A port that was free a moment ago, with nothing started on it, so that connections to it are
  // refused at once instead of timing out.
  const auto refused = std::to_string(synology_test::free_port());
  struct Case {
    const char* name;
    std::string faults;
    std::map<std::string, std::optional<std::string>> env;
    std::string report;  // the whole report, or its start when it ends in "..."
    std::vector<std::string> calls;
    std::string hint = {};  // the line after the report, without "Hint: "; empty: none
  };
  // The request URL as the connection error quotes it, with the password masked. The report holds
  // it twice, in the error itself and in its first cause.
  const std::string login_url =
      "/webapi/auth.cgi?api=SYNO.API.Auth&version=3&method=login&account=operator"
      "&passwd=********&session=FileStation&format=sid";
  // The calls of each case show where the run stopped. A login that gave no session id is followed
  // by no logout; a failure after a good login is followed by one. The "export error document"
  // case gets as far as opening the workbook, because the NAS's error document is taken for the
  // file's content.
  const std::vector<Case> cases = {
      {"wrong password",
       "{}",
       {{"NAS_PASS", "not-the-password"}},
       "Error: API error: code 400 - None\n",
       {"login"},
       "the NAS refused the login (DSM code 400: no such account or wrong password); check NAS_USER and "
       "NAS_PASS"},
      {"NAS unreachable",
       "{}",
       {{"NAS_FQDN", "http://127.0.0.1:" + refused + "/"}},
       "Error: HTTP error: error sending request for url (http://127.0.0.1:" + refused + login_url +
           ")\n\nCaused by:\n    0: error sending request for url (http://127.0.0.1:" + refused + login_url +
           ")\n...",
       {},
       "nothing accepts connections at 127.0.0.1:" + refused +
           ", where NAS_FQDN (http://127.0.0.1:" + refused +
           "/) says the NAS is; check that the NAS is running and that NAS_FQDN names its host and port"},
      {"render server down",
       "{}",
       {{"NEXRENDER_API_URL", "http://127.0.0.1:" + refused + "/api/v1/jobs"}},
       "Error: error sending request for url (http://127.0.0.1:" + refused +
           "/api/v1/jobs)\n\nCaused by:\n    Connection refused\n",
       {"login", "get", "search", "download", "logout"},
       "nothing accepts connections at 127.0.0.1:" + refused +
           ", where NEXRENDER_API_URL (http://127.0.0.1:" + refused +
           "/api/v1/jobs) says the render server is; check that the render server is running and "
           "that NEXRENDER_API_URL names its host and port"},
      {"login reply without sid",
       R"({"login":"data:{\"is_portal_port\":false}"})",
       {},
       "Error: Invalid response format: Missing sid in response\n",
       {"login"}},
      {"information refused",
       R"({"info":"fail:119"})",
       {},
       "Error: API error: code 119 - None\n",
       {"login", "get", "logout"},
       "the NAS refused a request (DSM code 119: the NAS does not know the session id); run again; if it "
       "keeps happening, check that NAS_FQDN names the NAS itself and not a proxy that drops the session"},
      {"spreadsheet unknown",
       "{}",
       {{"NAS_FILE", "/Team Folder/Broadcast/Missing.osheet"}},
       "Error: File 'Missing.osheet' not found\n",
       {"login", "get", "search", "logout"}},
      {"spreadsheet in another folder",
       "{}",
       {{"NAS_FILE", "/Team Folder/Archive/Schedule.osheet"}},
       "Error: File not found at: /team-folders/Archive/Schedule.osheet\n",
       {"login", "get", "search", "logout"}},
      {"search refused",
       R"({"search":"fail:408"})",
       {},
       R"t(Error: API error: code 408 - Some("Some({\"code\":408})"))t"
       "\n",
       {"login", "get", "search", "logout"}},
      {"export error document",
       R"({"export":"fail:1002"})",
       {},
       "Error: Failed to open workbook from memory: ...",
       {"login", "get", "search", "download", "logout"}},
      {"export error status",
       R"({"export":"reply:500:export failed"})",
       {},
       "Error: API error: code 500 - Some(\"export failed\")\n",
       {"login", "get", "search", "download", "logout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the calls and faults of the case before, as SetUp() runs once per test and not once
    // per case.
    nas_->reset();
    nas_->control(R"({"faults":)" + c.faults + "}");
    const auto first = requests_so_far(*standin_);
    const auto result = run_vestrel(standin_->url(kRenderJobsPath), c.env);
    EXPECT_EQ(result.status, 1) << result.err;
    const auto report = report_of(result.err);
    if (c.report.ends_with("...")) {
      // Cuts the three dots off the expected text and compares the start only, for reports whose
      // later causes are not spelled out here.
      EXPECT_THAT(report, ::testing::StartsWith(c.report.substr(0, c.report.size() - 3)));
    } else {
      EXPECT_EQ(report, c.report);
    }
    // Compared in cases without a hint too, where both sides must be empty, so a hint that appears
    // where none belongs fails the case.
    EXPECT_EQ(hint_of(result.err), c.hint);
    EXPECT_THAT(result.err, Not(HasSubstr("Submitted")));
    // A run that had logged in logs out after its failure, quietly: its log reads as if it had not.
    EXPECT_EQ(nas_calls(), c.calls);
    EXPECT_TRUE(nas_->sessions().empty());
    EXPECT_THAT(result.err, Not(HasSubstr("Session")));
    EXPECT_TRUE(submitted_bodies(*standin_, first).empty());
  }
}

TEST_F(OneTimeRun, DryRunPrintsThePreviewsDocumentsAndTellsTheRenderServerNothing) {
  const auto first = requests_so_far(*standin_);
  const auto result = run_vestrel(standin_->url(kRenderJobsPath), {}, {"--dry-run"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, read_file(kGolden));
  // The same bytes as vestrel-preview prints for the workbook the NAS exported.
  const auto preview = run({.argv = {preview_binary(), kScheduleWorkbook.string()},
                            .env = fixture_env("unused"),
                            .cwd = workdir_.path()});
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(result.out, preview.out);

  // Counts listings as well as submissions. SKIP_EXISTING_JOBS is not overridden here; with it on,
  // a dry run does ask the render server for its list.
  EXPECT_EQ(requests_so_far(*standin_), first) << "no request at all reaches the render server";
  EXPECT_EQ(nas_calls(), (std::vector<std::string>{"login", "get", "search", "download", "logout"}));
  EXPECT_TRUE(nas_->sessions().empty());
  const auto messages = log_messages(result.err);
  EXPECT_THAT(messages, ::testing::IsSupersetOf(
                            {"Searching for file: /team-folders/Broadcast/Schedule.osheet",
                             "Workbook contains 4 sheets", "Generated 15 total jobs (including variants)",
                             "Session terminated successfully"}));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Dry run: 15 jobs would be submitted. Exiting.");
  // The shortened word catches both "Submitting" and "Submitted". The match is case-sensitive, so
  // "would be submitted" in the last line does not trip it.
  EXPECT_THAT(result.err, Not(HasSubstr("Submitt")));
  EXPECT_THAT(result.err, HasSubstr(" INFO  vestrel] Dry run: 15 jobs would be submitted. Exiting.\n"));
}

// Each case runs twice under the same fault, and the dry run is measured against the real one
// instead of a fixed text. In the "logout refused" case the real run has already submitted its
// jobs, and the dry run must still end with the same report.
TEST_F(OneTimeRun, DryRunFailsLikeARealRun) {
  struct Case {
    const char* name;
    std::string faults;
    std::map<std::string, std::optional<std::string>> env;
  };
  const std::vector<Case> cases = {
      {"spreadsheet in another folder", "{}", {{"NAS_FILE", "/Team Folder/Archive/Schedule.osheet"}}},
      {"export error status", R"({"export":"reply:500:export failed"})", {}},
      {"logout refused", R"({"logout":"fail:105"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nas_->reset();
    nas_->control(R"({"faults":)" + c.faults + "}");
    const auto real = run_vestrel(standin_->url(kRenderJobsPath), c.env);
    const auto real_calls = nas_calls();
    // The second reset keeps the real run's calls out of the dry run's list. It also drops the
    // faults, so they are set again before the dry run.
    nas_->reset();
    nas_->control(R"({"faults":)" + c.faults + "}");
    const auto dry = run_vestrel(standin_->url(kRenderJobsPath), c.env, {"--dry-run"});
    EXPECT_EQ(dry.status, 1) << dry.err;
    EXPECT_EQ(real.status, 1) << real.err;
    EXPECT_EQ(report_of(dry.err), report_of(real.err));
    EXPECT_EQ(nas_calls(), real_calls);
    EXPECT_THAT(dry.err, Not(HasSubstr("Dry run:")));
  }
}

TEST_F(OneTimeRun, SkipExistingJobsMakesASecondRunSubmitNothing) {
  NodePeer server("nexrender_server.js", {"--quiet"});
  const std::map<std::string, std::optional<std::string>> skip = {{"SKIP_EXISTING_JOBS", "Yes"}};
  auto result = run_vestrel(server.url(kRenderJobsPath), skip);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(log_messages(result.err), ::testing::Contains("Submitted 15 jobs. Exiting."));
  // Matches "Skipping" and "Skipped" alike: with an empty render server the setting leaves no
  // trace in the log, not even a count of zero.
  EXPECT_THAT(result.err, Not(HasSubstr("Skipp")));

  result = run_vestrel(server.url(kRenderJobsPath), skip);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto messages = log_messages(result.err);
  std::size_t skipped = 0;
  for (const auto& m : messages)
    skipped += m.starts_with("Skipping job already on the render server: ") ? 1 : 0;
  // One "Skipping" line per job. The closing "Skipped 15 jobs" line has another beginning and is
  // not counted.
  EXPECT_EQ(skipped, 15u);
  EXPECT_THAT(messages,
              ::testing::IsSupersetOf({"Skipped 15 jobs already on the render server",
                                       "Successfully submitted 0 jobs to Nexrender",
                                       "Session terminated successfully", "Submitted 0 jobs. Exiting."}));
  EXPECT_THAT(result.err, Not(HasSubstr("Submitting job")));
  EXPECT_EQ(json::parse(exchange("GET", server.url(kRenderJobsPath)).body).as_array().size(), 15u);

  // A dry run with the setting lists the jobs and prints none, since all are held.
  result = run_vestrel(server.url(kRenderJobsPath), skip, {"--dry-run"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(log_messages(result.err),
              ::testing::IsSupersetOf({"Skipped 15 jobs already on the render server",
                                       "Dry run: 0 jobs would be submitted. Exiting."}));

  // With the setting off (unset or empty) the same run submits everything again.
  result = run_vestrel(server.url(kRenderJobsPath), {{"SKIP_EXISTING_JOBS", ""}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(log_messages(result.err), ::testing::Contains("Submitted 15 jobs. Exiting."));
  // 15 jobs from the first run and 15 from this one. The server takes the same documents twice, so
  // leaving out the duplicates is vestrel's work alone.
  EXPECT_EQ(json::parse(exchange("GET", server.url(kRenderJobsPath)).body).as_array().size(), 30u);
}

// When the list cannot be read, the run fails instead of submitting jobs that may already be
// there. It holds for an error status and for a good status whose body is not an array, in real
// and dry runs alike.
TEST_F(OneTimeRun, UnreadableJobListWithSkipExistingJobsFailsAndLogsOut) {
  const std::map<std::string, std::optional<std::string>> skip = {{"SKIP_EXISTING_JOBS", "on"}};
  struct Case {
    const char* name;
    std::string list;  // the stand-in's answer to the list
    std::string report;
  };
  const std::vector<Case> cases = {
      {"refused", R"({"status":503,"body":"render queue offline"})",
       "Error: Failed to list render server jobs: 503 Service Unavailable\n\nCaused by:\n    503 Service "
       "Unavailable\n"},
      {"not a list", R"({"status":200,"body":{"jobs":[]}})",
       "Error: Failed to list render server jobs: error decoding response body\n\nCaused by:\n    0: error "
       "decoding response body\n..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* mode : {"", "--dry-run"}) {
      SCOPED_TRACE(mode);
      nas_->reset();
      exchange("PUT", standin_->url("/__config"), R"({"list":)" + c.list + "}");
      const auto first = requests_so_far(*standin_);
      std::vector<std::string> args;
      // The empty mode stands for a real run and must add no argument; passed on, it would reach
      // the program as an empty one.
      if (*mode != '\0') args.emplace_back(mode);
      const auto result = run_vestrel(standin_->url(kRenderJobsPath), skip, args);
      EXPECT_EQ(result.status, 1) << result.err;
      const auto report = report_of(result.err);
      if (c.report.ends_with("...")) {
        EXPECT_THAT(report, ::testing::StartsWith(c.report.substr(0, c.report.size() - 3)));
      } else {
        EXPECT_EQ(report, c.report);
      }
      EXPECT_EQ(result.out, "");
      // Nothing was submitted, and the session did not stay open.
      EXPECT_EQ(requests_so_far(*standin_), first + 1);
      EXPECT_TRUE(submitted_bodies(*standin_, first).empty());
      EXPECT_EQ(nas_calls(), (std::vector<std::string>{"login", "get", "search", "download", "logout"}));
      EXPECT_TRUE(nas_->sessions().empty());
      // Unlike the failures in FailuresEndWithTheirReportAndStatusOne, whose logs must not mention
      // the session, this one logs its logout.
      EXPECT_THAT(log_messages(result.err), ::testing::Contains("Session terminated successfully"));
    }
  }
  exchange("PUT", standin_->url("/__config"), R"({"list":null})");
}

TEST_F(OneTimeRun, GenerationFromTheDashboardSkipsWhatTheRenderServerHolds) {
  NodePeer server("nexrender_server.js", {"--quiet"});
  auto env = fixture_env(server.url(kRenderJobsPath));
  env["SKIP_EXISTING_JOBS"] = "TRUE";
  env["WEB_PORT"] = std::to_string(free_port());
  // The server's debug line after the bind is its readiness signal.
  env["VESTREL_LOG"] = "info,vestrel::web=debug";
  Process web({.argv = {vestrel_binary(), "--web"}, .env = env, .cwd = workdir_.path()});
  ASSERT_TRUE(web.wait_for_stderr("Accepting connections on port")) << web.err();
  const std::string dashboard = "http://127.0.0.1:" + *env["WEB_PORT"];
  // 202 only says that the generation was accepted; it goes on after the reply. The test waits for
  // its log line before asking for the second one, which then finds all 15 jobs on the server.
  EXPECT_EQ(exchange("POST", dashboard + "/api/generate").status, 202);
  ASSERT_TRUE(web.wait_for_stderr("Generation completed, 15 jobs submitted")) << web.err();
  EXPECT_EQ(exchange("POST", dashboard + "/api/generate").status, 202);
  // The count makes this text differ from the first generation's line, so the wait cannot be met
  // by what is already in the log.
  ASSERT_TRUE(web.wait_for_stderr("Generation completed, 0 jobs submitted")) << web.err();
  EXPECT_THAT(web.err(), HasSubstr("Skipped 15 jobs already on the render server"));
  EXPECT_EQ(json::parse(exchange("GET", server.url(kRenderJobsPath)).body).as_array().size(), 15u);
  web.signal(SIGTERM);
  web.wait();
}

TEST(SecretsSweep, NoOutputShowsThePasswordOrTheSessionId) {
  // A password that percent-encoding changes, so that both spellings can be looked for.
  const std::string password = "Tr0ub4dor&3 = ÿes+%";
  // The same password percent-encoded by hand: the ampersand becomes %26, a space %20, the equals
  // sign %3D, and ÿ, two bytes in UTF-8, becomes %C3%BF. A log that shows a request URL would
  // carry this spelling, which a search for the plain one would miss.
  const std::string encoded = "Tr0ub4dor%263%20%3D%20%C3%BFes%2B%25";
  const std::string sid = "S3ss10n-Id_4f9c2a7e81b0d6c3e5a9f1b2c4d6e8";
  TempDir workdir;
  FakeNas nas({"--workbook", kScheduleWorkbook.string(), "--password", password, "--sid", sid});
  NodePeer standin("render_standin.js", {});
  const auto refused = std::to_string(synology_test::free_port());

  struct Case {
    const char* name;
    std::string faults;
    std::string nas_url;  // empty: the fake
    int status;
    bool logged_in;  // whether a login reply (with its sid) reached the log
  };
  // Error pages of the fake quote the request URL, with the password or the session id in it.
  const std::vector<Case> cases = {
      {"complete run", "{}", "", 0, true},
      {"login answered by an error page", R"({"login":"status:500"})", "", 1, false},
      {"information answered by an error page", R"({"info":"status:502"})", "", 1, true},
      {"logout answered by an error page", R"({"logout":"status:500"})", "", 1, true},
      {"NAS unreachable", "{}", "http://127.0.0.1:" + refused, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nas.reset();
    nas.control(R"({"faults":)" + c.faults + "}");
    auto env = full_config_env(c.nas_url.empty() ? nas.base_url() : c.nas_url, standin.url(kRenderJobsPath));
    // Replaces the password of the full configuration with the one the fake NAS was started with;
    // otherwise the login would be refused and the search would be for a password the program
    // never had.
    env["NAS_PASS"] = password;
    // The most detailed level for all log targets, so that requests and replies are written out
    // too.
    env["VESTREL_LOG"] = "trace";
    const auto result = run({.argv = {vestrel_binary()}, .env = env, .cwd = workdir.path()}, 60s);
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::string all = result.out + result.err;
    for (const auto& secret : {password, encoded, sid, std::string("vQ7tK2xPz9Lm")})
      EXPECT_THAT(all, Not(HasSubstr(secret)));
    // The lines that would carry them are there, masked.
    EXPECT_THAT(all, HasSubstr("&passwd=********&"));
    // After a login the session id has two ways into the log: the login reply's JSON and the _sid
    // parameter of later requests. Asking for both masks proves that those lines were written;
    // without that, an empty log would pass the checks above.
    if (c.logged_in) {
      EXPECT_THAT(all, HasSubstr(R"("sid":"********")"));
      EXPECT_THAT(all, HasSubstr("&_sid=********"));
    }
  }
}

}  // namespace
}  // namespace vestrel::testing
