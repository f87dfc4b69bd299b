// The job-control actions against the stand-in: which listed jobs each one picks, what it sends
// for them, what it reports back and logs, and how a list it cannot use ends it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/logging.hpp"
#include "render_peers.hpp"
#include "render_server/job_control.hpp"

namespace vestrel {
namespace {

using render_test::Loop;
using render_test::Standin;

constexpr std::string_view kCallerTarget = "vestrel::web";

// The stand-in's record as "METHOD url" lines. A request repeated at once is listed once: the
// client sends an idempotent request again when the kept-alive connection it went out on turns
// out to be closed, which is how a dropped delete looks.
std::vector<std::string> sent_to(Standin& standin) {
  std::vector<std::string> sent;
  for (const auto& r : standin.requests()) {
    std::string line = r.method + " " + r.url;
    if (sent.empty() || sent.back() != line) sent.push_back(std::move(line));
  }
  return sent;
}

std::string changed_text(const Result<JobsChanged>& changed) {
  if (!changed) return "error: " + changed.error().message();
  std::string text = fmt::format("{} of {}", changed->done, changed->attempted);
  if (changed->first_failure) {
    text += fmt::format("; {}: {}", changed->first_failure->uid, changed->first_failure->error.message());
  }
  return text;
}

// Records of every shape a list may hold, in the states that matter to one action or another: the
// stand-in's answer to the list (its own records must be objects).
constexpr const char* kMixedList = R"([
    {"uid":"q1","state":"queued"},{"uid":"e1","state":"error"},{"uid":"f1","state":"finished"},
    {"uid":"r1","state":"render:dorender"},{"uid":"n1"},{"uid":"s1","state":null},{"state":"error"},
    {"uid":7,"state":"queued"},"text",null,{"uid":"E1","state":"Error"},{"uid":"p1","state":"picked"},
    {"uid":"e2","state":"error"}])";

TEST(RenderJobControl, FindJobGivesTheListedUidAndStateOrNone) {
  struct Case {
    const char* uid;
    const char* expected;  // "uid [state]", "none" or the error
  };
  const Case cases[] = {
      {"e1", "e1 [error]"}, {"r1", "r1 [render:dorender]"}, {"n1", "n1 []"}, {"s1", "s1 []"},
      {"7", "none"},        {"E1", "E1 [Error]"},           {"e", "none"},   {"missing", "none"},
  };
  Standin standin(fmt::format(R"({{"list":{{"body":{}}}}})", kMixedList));
  const RenderServer server{standin.jobs_url(), std::nullopt, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    Loop loop;
    const auto found = loop.run(find_job(server, c.uid));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found ? fmt::format("{} [{}]", (*found)->uid, (*found)->state) : "none", c.expected);
  }
}

TEST(RenderJobControl, ListsItCannotUseEndEachActionBeforeAnyChange) {
  struct Case {
    const char* name;
    const char* list;  // the stand-in's answer to the list
    const char* find;  // find_job's error, or "none"
    const char* stop;  // stop_active_jobs' outcome
    const char* requeue;
  };
  const Case cases[] = {
      // Only stopping takes a refused list for an empty one.
      {"503", R"({"status":503,"body":[{"uid":"e1","state":"error"}]})", "error: 503 Service Unavailable",
       "0 of 0", "error: 503 Service Unavailable"},
      {"an object", R"({"status":200,"body":{"uid":"e1","state":"error"}})",
       "error: error decoding response body", "error: error decoding response body",
       "error: error decoding response body"},
      {"cut short", R"({"status":200,"body":[{"uid":"e1","state":"error"}],"truncate":true})",
       "error: error decoding response body", "error: error decoding response body",
       "error: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin(fmt::format(R"({{"list":{}}})", c.list));
    const RenderServer server{standin.jobs_url(), std::nullopt, std::nullopt};
    Loop loop;
    const auto found = loop.run(find_job(server, "e1"));
    EXPECT_EQ(found ? (*found ? "found" : "none") : "error: " + found.error().message(), c.find);
    EXPECT_EQ(changed_text(loop.run(stop_active_jobs(server, std::string(kCallerTarget)))), c.stop);
    EXPECT_EQ(changed_text(loop.run(requeue_failed_jobs(server, std::string(kCallerTarget)))), c.requeue);
    EXPECT_EQ(standin.requests().size(), 3u);
    for (const auto& r : standin.requests()) EXPECT_EQ(r.method + " " + r.url, "GET /api/v1/jobs");
  }
}

TEST(RenderJobControl, StopActiveJobsDeletesEachActiveJobAndCountsWhatItSent) {
  // The deletes are best effort: one the server refuses or drops still counts as sent.
  for (const char* answer : {"null", R"({"status":500,"body":"no"})", R"({"drop":true})"}) {
    SCOPED_TRACE(answer);
    Standin standin(fmt::format(R"({{"list":{{"body":{}}},"delete":{}}})", kMixedList, answer));
    const RenderServer server{standin.jobs_url(), std::nullopt, std::nullopt};
    log::LogCapture capture("info");
    Loop loop;
    EXPECT_EQ(changed_text(loop.run(stop_active_jobs(server, std::string(kCallerTarget)))), "3 of 3");
    EXPECT_EQ(sent_to(standin),
              (std::vector<std::string>{"GET /api/v1/jobs", "DELETE /api/v1/jobs/q1",
                                        "DELETE /api/v1/jobs/r1", "DELETE /api/v1/jobs/p1"}));
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Stopped job: q1", "Stopped job: r1",
                                                            "Stopped job: p1", "Stopped 3 active jobs"}));
    for (const auto& line : capture.lines())
      EXPECT_NE(line.find(" INFO  vestrel::web] "), std::string::npos) << line;
  }
}

TEST(RenderJobControl, RequeueFailedJobsGoesOnPastARefusalAndNamesTheFirst) {
  // The list names three failed jobs; the server holds only e2, and refuses to requeue the others.
  Standin standin(R"({"jobs":[{"uid":"e2","state":"error"}],"list":{"status":200,"body":[
      {"uid":"e1","state":"error"},{"uid":"q1","state":"queued"},{"uid":"e2","state":"error"},
      {"uid":"f1","state":"finished"},{"uid":"e3","state":"error"}]}})");
  const RenderServer server{standin.jobs_url(), std::nullopt, std::nullopt};
  log::LogCapture capture("info");
  Loop loop;
  EXPECT_EQ(changed_text(loop.run(requeue_failed_jobs(server, std::string(kCallerTarget)))),
            R"(1 of 3; e1: 404 Not Found: {"error":"no such job"})");
  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(sent_to(standin), (std::vector<std::string>{"GET /api/v1/jobs", "PUT /api/v1/jobs/e1",
                                                        "PUT /api/v1/jobs/e2", "PUT /api/v1/jobs/e3"}));
  for (const auto& r : requests) EXPECT_EQ(r.connection, requests.front().connection);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    R"(Failed to requeue job e1: 404 Not Found: {"error":"no such job"})",
                                    "Requeued job: e2",
                                    R"(Failed to requeue job e3: 404 Not Found: {"error":"no such job"})",
                                    "Requeued 1 failed jobs",
                                }));
  for (const auto& line : capture.lines()) EXPECT_NE(line.find(" vestrel::web] "), std::string::npos) << line;
  EXPECT_EQ(standin.jobs().at(0).at("state").as_string(), "queued");
}

}  // namespace
}  // namespace vestrel
