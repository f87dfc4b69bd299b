// Records that are JSON but odd (lone surrogate escapes, bytes that are not UTF-8, deep nesting),
// planted on the real render server as a worker would plant them, and records that are not JSON
// inside, from the stand-in: the list is read past them, each action goes on past them, and a
// warning names them.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "nexrender/job_list_json.hpp"
#include "render_peers.hpp"
#include "render_server/client.hpp"
#include "render_server/job_control.hpp"

namespace vestrel {
namespace {

using render_test::exchange;
using render_test::Loop;
using render_test::RealServer;
using render_test::Standin;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string done_of(const Result<JobsChanged>& changed) {
  if (!changed) return "error: " + changed.error().message();
  return fmt::format("{} of {}", changed->done, changed->attempted);
}

bool logged_line(const log::LogCapture& capture, std::string_view text) {
  const auto messages = capture.messages();
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

TEST(RenderOddRecords, TheRealServersOddRecordsAreReadAndEveryActionGoesPastThem) {
  RealServer peer;
  const RenderServer server{peer.jobs_url(), std::nullopt, std::nullopt};
  Loop loop;
  auto client = make_render_client(loop.executor(), server);
  const std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
  struct Planted {
    const char* name;
    std::string put;    // merged into the job's record
    const char* error;  // the summary's error, "" for none
  };
  const std::vector<Planted> planted = {
      {"lone surrogates", R"({"state":"error","error":"bad \ud800 end","note":"\udc00"})",
       "bad \xEF\xBF\xBD end"},
      {"deep nesting", R"({"state":"started","deep":)" + deep + "}", ""},
      // The server decodes its PUT bodies as UTF-8 itself: a byte that is not is stored as U+FFFD.
      {"bytes that are not UTF-8", "{\"state\":\"error\",\"error\":\"raw \xff end\",\"x\":\"\xc3\"}",
       "raw \xEF\xBF\xBD end"},
      {"usual", R"({"state":"queued"})", ""},
  };
  std::vector<std::string> uids;
  for (const auto& p : planted) {
    auto outcome = loop.run(submit_job(
        client, server,
        R"({"template":{"src":"file:///t.aep","composition":"main"},"actions":{"postrender":[]}})"));
    ASSERT_TRUE(outcome && std::get_if<Accepted>(&*outcome) && std::get<Accepted>(*outcome).uid);
    uids.push_back(*std::get<Accepted>(*outcome).uid);
    const auto put = exchange("PUT", server.jobs_url + "/" + uids.back(), p.put);
    ASSERT_EQ(put.status, 200) << p.name << ": " << put.body;
  }

  log::LogCapture capture("warn");
  std::vector<JobSummary> summaries;
  auto listed = loop.run(list_job_summaries_to(server, [&](const JobSummary& s) { summaries.push_back(s); }));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(summaries.size(), planted.size());
  for (std::size_t i = 0; i < planted.size(); ++i) {
    SCOPED_TRACE(planted[i].name);
    EXPECT_EQ(summaries[i].uid, uids[i]);
    EXPECT_EQ(summaries[i].error.value_or(""), planted[i].error);
  }
  EXPECT_TRUE(
      logged_line(capture, fmt::format("Job {} of the render server's job list holds text that is not UTF-8 "
                                       "or a lone surrogate escape",
                                       uids[0])))
      << capture.text();

  auto found = loop.run(find_job(server, uids[0]));
  ASSERT_TRUE(found && *found);
  EXPECT_NE((*found)->error.find(kReplacement), std::string::npos);
  EXPECT_EQ(done_of(loop.run(requeue_failed_jobs(server, "vestrel::web"))), "2 of 2");
  EXPECT_EQ(done_of(loop.run(stop_active_jobs(server, "vestrel::web"))), "4 of 4");
  auto left = loop.run(list_jobs_or_fail(server));
  ASSERT_TRUE(left.has_value()) << left.error().message();
  EXPECT_TRUE(left->empty());
}

TEST(RenderOddRecords, ARecordThatIsNotJsonInsideIsLeftOutOfEachActionWithAWarning) {
  // A list as a broken peer might answer it: two records that are not JSON inside, between
  // records of every state that an action picks.
  const std::string list =
      R"([{"uid":"e1","state":"error"},{"uid":"bad","state":"error","x":tru},{"uid":"q1","state":"queued"},)"
      R"({"state":"error","uid":[1,}],{"uid":"f1","state":"finished"},{"uid":"e2","state":"error"}])";
  struct Case {
    const char* name;
    std::function<std::string(const RenderServer&, Loop&)> act;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // The stand-in holds none of the jobs it lists, and refuses each requeue.
      {"requeue the failed ones",
       [](const RenderServer& s, Loop& loop) { return done_of(loop.run(requeue_failed_jobs(s, "t"))); },
       "0 of 2"},
      {"stop the active ones",
       [](const RenderServer& s, Loop& loop) { return done_of(loop.run(stop_active_jobs(s, "t"))); },
       "1 of 1"},
      {"clean up",
       [](const RenderServer& s, Loop& loop) {
         auto done = loop.run(cleanup_completed_jobs(s));
         return done ? std::string("ok") : done.error().message();
       },
       "ok"},
      {"find one after them",
       [](const RenderServer& s, Loop& loop) {
         auto found = loop.run(find_job(s, "e2"));
         return found ? (*found ? (*found)->state : "none") : found.error().message();
       },
       "error"},
      {"list for a run that matches its jobs",
       [](const RenderServer& s, Loop& loop) {
         auto listed = loop.run(list_jobs_to_match(s));
         return listed ? fmt::format("{} jobs", listed->size()) : listed.error().message();
       },
       "4 jobs"},
      {"summaries",
       [](const RenderServer& s, Loop& loop) {
         JobListJson answer;
         auto listed = loop.run(list_job_summaries(s, answer));
         if (!listed) return listed.error().message();
         return answer.take();
       },
       R"([{"uid":"e1","outfile_name":"job_e1","state":"error","active":false,"created_at":null,"updated_at":null},)"
       R"({"uid":"q1","outfile_name":"job_q1","state":"queued","active":true,"created_at":null,"updated_at":null},)"
       R"({"uid":"f1","outfile_name":"job_f1","state":"finished","active":false,"created_at":null,"updated_at":null},)"
       R"({"uid":"e2","outfile_name":"job_e2","state":"error","active":false,"created_at":null,"updated_at":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin(fmt::format(R"({{"list":{{"status":200,"body":{}}}}})",
                                boost::json::serialize(boost::json::string(list))));
    const RenderServer server{standin.jobs_url(), std::nullopt, std::nullopt};
    Loop loop;
    log::LogCapture capture("warn");
    EXPECT_EQ(c.act(server, loop), c.expected);
    // Each warning is logged once in a process: only the first case sees them.
    if (&c == &cases.front()) {
      EXPECT_TRUE(logged_line(capture,
                              "Left out job bad of the render server's job list: syntax error (its record "
                              "starts at byte 30)"))
          << capture.text();
      EXPECT_TRUE(logged_line(capture,
                              "Left out the record at byte 98 of the render server's job list: syntax error"))
          << capture.text();
    }
  }
}

}  // namespace
}  // namespace vestrel
