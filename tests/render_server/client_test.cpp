// The render server client against the real nexrender server (submit, list, clean-up, the
// shared secret) and against the stand-in for the answers the real server never gives.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/logging.hpp"
#include "render_peers.hpp"
#include "render_server/client.hpp"
#include "render_server/job_control.hpp"

namespace vestrel {
namespace {

using render_test::exchange;
using render_test::Loop;
using render_test::RealServer;
using render_test::Standin;

// A small job document as posted, rendering to D:\renders\<name>.mp4 (`name` needs no escape).
std::string sample_job(const std::string& name) {
  return R"({"template":{"src":"file:///templates/double.aep","composition":"main","outputModule":"h264",)"
         R"("outputExt":"mp4"},"actions":{"postrender":[)"
         R"({"module":"@nexrender/action-encode","preset":"mp4","output":"encoded.mp4"},)"
         R"({"module":"@nexrender/action-copy","input":"encoded.mp4","output":"D:\\renders\\)" +
         name +
         R"(.mp4"}]},"assets":[{"type":"data","layerName":"DATA","property":"Source Text","value":"5 марта"}]})";
}

// One outcome as a line of text, so that tables can name what they expect.
std::string describe(const Result<SubmitOutcome>& outcome) {
  // The error has to be ruled out before the variant is read, as dereferencing a Result without a
  // value is undefined. Only the outermost message is given here; summaries_text below also adds
  // the causes.
  if (!outcome) return "error: " + outcome.error().message();
  if (const auto* accepted = std::get_if<Accepted>(&*outcome)) {
    // A missing uid has its own wording because the submission still counts as accepted: the
    // server took the job but named no string uid for it.
    return accepted->uid ? "accepted " + *accepted->uid : "accepted without uid";
  }
  // std::get throws if the variant holds anything but Rejected, so an outcome that this function
  // does not know fails the test instead of being described wrongly.
  const auto& rejected = std::get<Rejected>(*outcome);
  return fmt::format("rejected {} [{}]", rejected.status, rejected.body);
}

// Builds a loop and a client for a single submission, so consecutive calls share no connection;
// tests that count connections keep a client of their own. The client is declared after the loop
// and is thus destroyed first, while the io_context behind its executor still exists.
Result<SubmitOutcome> submit_one(const RenderServer& server, const std::string& job) {
  Loop loop;
  auto client = make_render_client(loop.executor(), server);
  return loop.run(submit_job(client, server, job));
}

// Keeps the order of the list, so comparisons against the result check order as well as content. A
// record without a uid, or with one that is not a string, makes at() or as_string() throw, which
// fails the test; use it only on lists where every record has a string uid.
std::vector<std::string> uids_of(const std::vector<boost::json::value>& jobs) {
  std::vector<std::string> uids;
  for (const auto& job : jobs) uids.emplace_back(job.at("uid").as_string());
  return uids;
}

// --- the real render server ---

TEST(RenderServerPeer, AcceptsSubmissionsOverOneConnectionAndListsThem) {
  RealServer peer;
  const RenderServer server{peer.jobs_url(), std::nullopt, std::nullopt};
  Loop loop;
  // One client serves both submissions, so that its connection count can show reuse. Going through
  // submit_one would hide this, as it makes a new client per call.
  auto client = make_render_client(loop.executor(), server);
  std::vector<std::string> uids;
  for (const char* name : {"first", "second"}) {
    const auto job = sample_job(name);
    auto outcome = loop.run(submit_job(client, server, job));
    // The fatal form leaves the test here, before the outcome is dereferenced below.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    const auto* accepted = std::get_if<Accepted>(&*outcome);
    ASSERT_TRUE(accepted != nullptr && accepted->uid.has_value()) << describe(outcome);
    uids.push_back(*accepted->uid);
  }
  // Two submissions and one connection opened means that the second POST reused the first one's.
  // The listing below is not given this client, so it plays no part in the count.
  EXPECT_EQ(client.connections_opened(), 1u);

  auto listed = loop.run(list_jobs(server));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // The server is expected to list jobs in the order of their submission; the clean-up tests rely
  // on the same order when they index into uids.
  EXPECT_EQ(uids_of(*listed), uids);
  // The sample job names two outputs, encoded.mp4 for the encoding step and D:\renders\first.mp4
  // for the copy. The summary has to take the copy's path and cut it down to the file name,
  // first.mp4. The posted document has no state and no times, so those come from the server.
  const auto summary = summarize_job(listed->front());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->outfile_name, "first.mp4");
  EXPECT_EQ(summary->state, "queued");
  EXPECT_TRUE(summary->created_at.has_value());
  EXPECT_TRUE(summary->updated_at.has_value());
  // The server stored the document as posted.
  EXPECT_EQ(listed->front().at("assets").at(0).at("value").as_string(), "5 марта");
}

TEST(RenderServerPeer, CleanupDeletesFinishedAndFailedJobsAndLeavesTheRest) {
  RealServer peer;
  const RenderServer server{peer.jobs_url(), std::nullopt, std::nullopt};
  // Jobs to be deleted stand at indexes 0, 2 and 6, with others between them, so a clean-up that
  // went by position or stopped at the first job it keeps would be noticed. The remaining states
  // are ones in which a job is still waiting or being worked on.
  const char* states[] = {"finished", "queued",          "error",    "started",
                          "picked",   "render:dorender", "finished", "processing"};
  std::vector<std::string> uids;
  for (const char* state : states) {
    auto outcome = submit_one(server, sample_job(state));
    ASSERT_TRUE(outcome.has_value() && std::holds_alternative<Accepted>(*outcome)) << describe(outcome);
    const std::string uid = *std::get<Accepted>(*outcome).uid;
    uids.push_back(uid);
    // A new job is already queued on the server, so that state needs no request.
    if (std::string_view(state) != "queued") {
      // In the format string doubled braces stand for one literal brace and the inner pair takes
      // the state, so "error" gives {"state":"error"}. The PUT changes the record on the server
      // directly, playing the part of a render worker.
      const auto marked =
          exchange("PUT", peer.jobs_url() + "/" + uid, fmt::format(R"({{"state":"{}"}})", state));
      ASSERT_EQ(marked.status, 200) << marked.body;
    }
  }

  // Created after the jobs are set up, so that the exact comparison below concerns the clean-up
  // alone.
  log::LogCapture capture("info");
  Loop loop;
  const auto cleaned = loop.run(cleanup_completed_jobs(server));
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
  // The messages follow the order of the list, which gives indexes 0, 2 and 6.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Cleaned up completed job: " + uids[0],
                                                          "Cleaned up completed job: " + uids[2],
                                                          "Cleaned up completed job: " + uids[6]}));
  // The list is read again because the log line is no proof: as
  // CleanupGoesOnWhenADeleteIsRefusedOrDropped shows, it is written even when the server refuses
  // the delete.
  auto listed = loop.run(list_jobs(server));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(uids_of(*listed), (std::vector<std::string>{uids[1], uids[3], uids[4], uids[5], uids[7]}));
}

TEST(RenderServerPeer, CleanupKeepsTheFinishedJobsItIsToldToKeep) {
  RealServer peer;
  const RenderServer server{peer.jobs_url(), std::nullopt, std::nullopt};
  // Two finished jobs, so that one can be named as kept and the other not; the failed one shows
  // that naming does not protect it.
  const char* states[] = {"finished", "finished", "error", "queued"};
  std::vector<std::string> uids;
  for (const char* state : states) {
    auto outcome = submit_one(server, sample_job(state));
    ASSERT_TRUE(outcome.has_value() && std::holds_alternative<Accepted>(*outcome)) << describe(outcome);
    uids.push_back(*std::get<Accepted>(*outcome).uid);
    const auto marked =
        exchange("PUT", peer.jobs_url() + "/" + uids.back(), fmt::format(R"({{"state":"{}"}})", state));
    ASSERT_EQ(marked.status, 200) << marked.body;
  }
  // A failed job goes even when it is named: only finished work is kept.
  log::LogCapture capture("info");
  Loop loop;
  // Of the three names, uids[0] is finished and stays, uids[2] is in error and is deleted all the
  // same, and "not-listed" matches no job and has no effect. uids[1] is finished but not named, so
  // it goes; uids[3] is queued and was never a candidate.
  ASSERT_TRUE(loop.run(cleanup_completed_jobs(server, {uids[0], uids[2], "not-listed"})).has_value());
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Cleaned up completed job: " + uids[1],
                                                          "Cleaned up completed job: " + uids[2]}));
  auto listed = loop.run(list_jobs(server));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(uids_of(*listed), (std::vector<std::string>{uids[0], uids[3]}));
}

TEST(RenderServerPeer, RequeueQueuesAFailedJobAgainAndStopDeletesOne) {
  RealServer peer;
  const RenderServer server{peer.jobs_url(), std::nullopt, std::nullopt};
  std::vector<std::string> uids;
  for (const char* name : {"failed", "rendering"}) {
    auto outcome = submit_one(server, sample_job(name));
    ASSERT_TRUE(outcome.has_value() && std::holds_alternative<Accepted>(*outcome)) << describe(outcome);
    uids.push_back(*std::get<Accepted>(*outcome).uid);
  }
  // As a worker leaves a job that failed.
  const auto failed = exchange(
      "PUT", peer.jobs_url() + "/" + uids[0],
      R"({"state":"error","renderProgress":37,"errorAt":"2026-03-05T10:00:00.000Z","executor":"render-01",)"
      R"("error":{"errno":-2,"code":"ENOENT","syscall":"open","path":"//media-nas/x.png"}})");
  // The failure fields must really be on the record first. Otherwise the checks after the requeue,
  // progress 0 instead of 37 and two nulls, would prove nothing.
  ASSERT_EQ(failed.status, 200) << failed.body;
  // The second job is put in the middle of rendering, so that stop_job is tried on a job in
  // progress and not on one that has already ended.
  const auto rendering =
      exchange("PUT", peer.jobs_url() + "/" + uids[1], R"({"state":"render:dorender","renderProgress":12})");
  ASSERT_EQ(rendering.status, 200) << rendering.body;

  Loop loop;
  auto client = make_render_client(loop.executor(), server);
  const auto requeued = loop.run(requeue_job(client, server, uids[0]));
  ASSERT_TRUE(requeued.has_value()) << requeued.error().message();
  // Fetches the single record instead of the list, to look at the fields as the server holds them.
  // The requeue sets the error fields to null and does not remove them; at() would throw if they
  // were absent.
  const auto record = boost::json::parse(exchange("GET", peer.jobs_url() + "/" + uids[0]).body).as_object();
  EXPECT_EQ(record.at("state").as_string(), "queued");
  EXPECT_TRUE(record.at("error").is_null());
  EXPECT_TRUE(record.at("errorAt").is_null());
  EXPECT_EQ(record.at("renderProgress").as_int64(), 0);
  // Merged into the record: the job itself is as it was submitted.
  EXPECT_EQ(record.at("actions").at("postrender").at(1).at("output").as_string(), "D:\\renders\\failed.mp4");

  // Stopping a job means deleting its record, so afterwards the list holds just the requeued one.
  const auto stopped = loop.run(stop_job(client, server, uids[1]));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  auto listed = loop.run(list_jobs(server));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(uids_of(*listed), std::vector<std::string>{uids[0]});
  // The PUT of the requeue and the DELETE of the stop went over one connection. The exchange() and
  // list_jobs() calls in between do not use this client and are not counted.
  EXPECT_EQ(client.connections_opened(), 1u);

  // The server refuses to requeue a job it does not hold, and says why.
  const auto unknown = loop.run(requeue_job(client, server, "no-such-job"));
  ASSERT_FALSE(unknown.has_value());
  // The message is the status line followed by the server's own text. Only its start and one
  // phrase are checked, which leaves the rest of the server's wording free to differ.
  EXPECT_TRUE(unknown.error().message().starts_with("400 Bad Request: AssertionError"))
      << unknown.error().message();
  EXPECT_NE(unknown.error().message().find("job must have uid"), std::string::npos)
      << unknown.error().message();
}

TEST(RenderServerPeer, SecretIsSentWithEveryRequestAndNeverLogged) {
  const std::string secret = "s3cr3t-Value";
  // These arguments replace the default list of RealServer, so "--quiet" has to be given again.
  RealServer peer({"--quiet", "--secret", secret});
  // The two descriptions differ in the secret alone, so a different answer from the server can
  // only come from the header.
  const RenderServer with_secret{peer.jobs_url(), secret, std::nullopt};
  const RenderServer without_secret{peer.jobs_url(), std::nullopt, std::nullopt};

  // The real server refuses a request that lacks the header, so this is what the header buys.
  EXPECT_EQ(describe(submit_one(without_secret, sample_job("refused"))),
            "rejected 403 [Wrong or no authentication secret provided. Please check the \"nexrender-secret\" "
            "header.]");

  // Captures from the trace level up, so that the secret would be found even in low-level output.
  // It starts after the refused submission, which is therefore not part of what is checked.
  log::LogCapture capture("trace");
  auto outcome = submit_one(with_secret, sample_job("done"));
  ASSERT_TRUE(outcome.has_value() && std::holds_alternative<Accepted>(*outcome)) << describe(outcome);
  const std::string uid = *std::get<Accepted>(*outcome).uid;
  Loop loop;
  auto listed = loop.run(list_jobs(with_secret));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(uids_of(*listed), std::vector<std::string>{uid});

  // Marked finished by hand (the test's own request carries the secret too), then cleaned up.
  http::ClientOptions marker_options;
  // exchange() has no parameter for headers, and this server refuses requests without the secret,
  // so the marking goes through a client that adds the header by default.
  marker_options.default_headers.push_back({"nexrender-secret", secret});
  http::Client marker(loop.executor(), std::move(marker_options));
  http::Request mark{
      "PUT", peer.jobs_url() + "/" + uid, {{"Content-Type", "application/json"}}, R"({"state":"finished"})"};
  auto marked = loop.run(marker.send(std::move(mark)));
  // Without this change the job would still be queued, and the clean-up would rightly leave it
  // alone.
  ASSERT_TRUE(marked.has_value() && marked->status == 200);
  ASSERT_TRUE(loop.run(cleanup_completed_jobs(with_secret)).has_value());
  listed = loop.run(list_jobs(with_secret));
  ASSERT_TRUE(listed.has_value());
  // An empty list also shows that the DELETE carried the secret, since the server turns away
  // requests without it.
  EXPECT_TRUE(listed->empty());
  // Exactly one message, even at trace level. The next check then searches the whole captured text
  // for the secret, not just the messages.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Cleaned up completed job: " + uid});
  EXPECT_EQ(capture.text().find(secret), std::string::npos);
}

// --- the stand-in ---

TEST(RenderClient, SubmitTurnsEachAnswerIntoItsOutcome) {
  struct Case {
    const char* name;
    const char* answer;  // the stand-in's answer to the submission
    const char* expected;
  };
  // A 2xx answer must be one complete JSON value: any such value counts as accepted, but a uid is
  // taken only from a string member of a top-level object. A 2xx body that is empty, cut short or
  // followed by more text is an error. Any other status is a rejection with the body as text;
  // there a cut-off body becomes empty and the status is kept. The charset of the content type
  // decides how bytes turn into text, and a byte that is not valid UTF-8 becomes U+FFFD, the bytes
  // EF BF BD.
  const Case cases[] = {
      {"uid", R"({"status":200,"body":{"uid":"abc","state":"queued"}})", "accepted abc"},
      {"uid among blanks", R"({"status":201,"body":"  {\"uid\":\"x1\"}\n"})", "accepted x1"},
      {"no uid", R"({"status":200,"body":{"state":"queued"}})", "accepted without uid"},
      {"uid not a string", R"({"status":200,"body":{"uid":17}})", "accepted without uid"},
      {"JSON array", R"({"status":200,"body":[{"uid":"in-array"}]})", "accepted without uid"},
      {"not JSON", R"({"status":200,"body":"<html>ok</html>"})", "error: error decoding response body"},
      {"JSON and more", R"({"status":200,"body":"{\"uid\":\"a\"} {}"})",
       "error: error decoding response body"},
      {"empty 2xx", R"({"status":200,"body":""})", "error: error decoding response body"},
      {"2xx body cut short", R"({"status":200,"body":{"uid":"abcdefgh"},"truncate":true})",
       "error: error decoding response body"},
      {"500", R"({"status":500,"body":"render queue full"})", "rejected 500 [render queue full]"},
      {"400 JSON body", R"({"status":400,"body":{"error":"bad"}})", "rejected 400 [{\"error\":\"bad\"}]"},
      {"503 body cut short", R"({"status":503,"body":"Service Unavailable, try later","truncate":true})",
       "rejected 503 []"},
      {"Latin-1 body",
       R"({"status":422,"body_base64":"Y2Fm6Q==","content_type":"text/plain; charset=ISO-8859-1"})",
       "rejected 422 [café]"},
      {"invalid UTF-8 body", R"({"status":500,"body_base64":"b2v/","content_type":"text/plain"})",
       "rejected 500 [ok\xEF\xBF\xBD]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin(fmt::format(R"({{"post":{}}})", c.answer));
    EXPECT_EQ(describe(submit_one({standin.jobs_url(), std::nullopt, std::nullopt}, sample_job("m"))),
              c.expected);
  }
}

TEST(RenderClient, SubmitPostsTheCompactDocumentWithoutHeadersOfItsOwn) {
  Standin standin;
  const auto job = sample_job("match");
  ASSERT_EQ(describe(submit_one({standin.jobs_url(), std::nullopt, std::nullopt}, job)),
            "accepted standin-1");
  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "/api/v1/jobs");
  EXPECT_EQ(requests[0].headers.at("content-type").as_string(), "application/json");
  // Without a secret the header is left out altogether, not sent empty.
  EXPECT_FALSE(requests[0].headers.contains("nexrender-secret"));
  // Equality of the whole text means that the client passes the document on as it is, without
  // parsing it and writing it anew.
  EXPECT_EQ(requests[0].body, job);
}

TEST(RenderClient, SecretHeaderGoesWithListDeleteAndSubmit) {
  // The one finished job gives the clean-up something to delete; with an empty list no DELETE
  // would be sent and its header would go unchecked.
  Standin standin(R"({"jobs":[{"uid":"done","state":"finished"}]})");
  const RenderServer server{standin.jobs_url(), "top secret", std::nullopt};
  Loop loop;
  ASSERT_TRUE(loop.run(list_jobs(server)).has_value());
  ASSERT_TRUE(loop.run(cleanup_completed_jobs(server)).has_value());
  ASSERT_EQ(describe(submit_one(server, sample_job("m"))), "accepted standin-1");
  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 4u);  // list, list and delete, post
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.url);
    // Checked fatally first, since at() throws on a header that is missing.
    ASSERT_TRUE(r.headers.contains("nexrender-secret"));
    EXPECT_EQ(r.headers.at("nexrender-secret").as_string(), "top secret");
  }
}

TEST(RenderClient, RejectionEchoingTheSecretIsMasked) {
  // A proxy's error page may quote the request's headers; the body is logged as it is.
  Standin standin(
      R"({"post":{"status":502,"body":"bad gateway; nexrender-secret: top secret, again top secret"}})");
  const RenderServer server{standin.jobs_url(), "top secret", std::nullopt};
  // Both occurrences are masked, not just the first. The mask is eight asterisks for a secret of
  // ten characters, so it does not give away the length, and the text around it stays readable.
  EXPECT_EQ(describe(submit_one(server, sample_job("m"))),
            "rejected 502 [bad gateway; nexrender-secret: ********, again ********]");
}

TEST(RenderClient, ListAnswersOutsideTwoHundredAreEmptyAndUnreadableListsFail) {
  struct Case {
    const char* name;
    const char* list;       // the stand-in's answer to the list
    const char* list_jobs;  // what list_jobs gives: "n jobs" or the error text
    const char* or_fail;    // what list_jobs_or_fail gives
    const char* cleanup;    // "ok" or the error text
  };
  // list_jobs takes any answer outside 2xx as an empty list, while list_jobs_or_fail reports its
  // status; the clean-up behaves like the former and succeeds with nothing to do. A 2xx answer
  // that is no complete JSON array fails in all three. Elements are not checked when listing, so 1
  // and null count among the "4 jobs"; the clean-up then passes over {"uid":"a"} for want of a
  // state and {"state":"error"} for want of a uid.
  const Case cases[] = {
      {"404", R"({"status":404,"body":"Not Found"})", "0 jobs", "404 Not Found", "ok"},
      {"403 with a JSON array", R"({"status":403,"body":[{"uid":"a","state":"finished"}]})", "0 jobs",
       "403 Forbidden", "ok"},
      {"500", R"({"status":500,"body":"oops"})", "0 jobs", "500 Internal Server Error", "ok"},
      {"object", R"({"status":200,"body":{}})", "error decoding response body",
       "error decoding response body", "error decoding response body"},
      {"bad JSON", R"({"status":200,"body":"[{\"uid\":"})", "error decoding response body",
       "error decoding response body", "error decoding response body"},
      {"empty body", R"({"status":200,"body":""})", "error decoding response body",
       "error decoding response body", "error decoding response body"},
      {"body cut short", R"({"status":200,"body":[{"uid":"a","state":"finished"}],"truncate":true})",
       "error decoding response body", "error decoding response body", "error decoding response body"},
      {"records of every kind", R"({"status":200,"body":[1,null,{"uid":"a"},{"state":"error"}]})", "4 jobs",
       "4 jobs", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin(fmt::format(R"({{"list":{}}})", c.list));
    const RenderServer server{standin.jobs_url(), std::nullopt, std::nullopt};
    Loop loop;
    auto listed = loop.run(list_jobs(server));
    EXPECT_EQ(listed ? fmt::format("{} jobs", listed->size()) : listed.error().message(), c.list_jobs);
    listed = loop.run(list_jobs_or_fail(server));
    EXPECT_EQ(listed ? fmt::format("{} jobs", listed->size()) : listed.error().message(), c.or_fail);
    // In the 403 case the body does hold a finished job, so a clean-up that ignored the status
    // would send a DELETE and be caught by the loop below.
    auto cleaned = loop.run(cleanup_completed_jobs(server));
    EXPECT_EQ(cleaned ? "ok" : cleaned.error().message(), c.cleanup);
    // Nothing is ever deleted on the strength of an unusable list.
    for (const auto& r : standin.requests()) EXPECT_EQ(r.method, "GET");
  }
}

// What the dashboard's list gives, as text: the summaries, or the error chain.
std::string summaries_text(const Result<std::vector<JobSummary>>& summaries) {
  // Many failures share the outer message "error decoding response body". Joining the causes with
  // " | " lets the table tell a wrong type, bad JSON and a dropped connection apart.
  if (!summaries) {
    std::string text = summaries.error().message();
    for (const auto& cause : summaries.error().cause_chain()) text += " | " + cause;
    return text;
  }
  boost::json::array array;
  // Goes through to_json, so that comparing two texts compares all the fields it writes and the
  // order of the jobs. No summaries at all give "[]".
  for (const auto& s : *summaries) array.push_back(to_json(s));
  return boost::json::serialize(array);
}

// What list_job_summaries writes, or its failure as summaries_text gives it.
std::string listed_text(Loop& loop, const RenderServer& server) {
  // The list is written into this object while the coroutine runs, and the returned result tells
  // only whether that worked. It must therefore outlive the run, and it is taken only on success;
  // after a failure, whatever it may hold is dropped.
  JobListJson answer;
  auto listed = loop.run(list_job_summaries(server, answer));
  // Wrapped in std::unexpected because the two results carry different value types; the error then
  // converts to the type that summaries_text takes.
  if (!listed) return summaries_text(std::unexpected(listed.error()));
  return answer.take();
}

TEST(RenderClient, ListSummariesReadWhileArrivingAgreeWithTheListedJobs) {
  // A list of several hundred kilobytes arrives in many pieces; its texts hold escapes and
  // UTF-8 that a cut may split.
  boost::json::array many;
  // The 200-character template source alone makes 1500 jobs exceed 300,000 bytes. For i = 8 the
  // state is "finished" and the output is D:\renders\"1"\матч_8.mp4, whose quotes and backslashes
  // are escaped in the JSON and whose Cyrillic letters take two bytes each.
  for (int i = 0; i < 1500; ++i) {
    boost::json::object step{{"module", "@nexrender/action-copy"},
                             {"output", fmt::format("D:\\renders\\\"{}\"\\матч_{}.mp4", i % 7, i)}};
    boost::json::object job{{"uid", fmt::format("uid-{}", i)},
                            {"state", i % 3 == 0 ? "queued" : "finished"},
                            {"template", {{"src", std::string(200, 't')}}},
                            {"actions", {{"postrender", boost::json::array{step}}}},
                            {"createdAt", "2026-01-02T03:04:05.678Z"}};
    many.push_back(std::move(job));
  }
  struct Case {
    const char* name;
    std::string list;      // the stand-in's answer to the list
    const char* expected;  // the summaries' text, or nullptr for "as summarize_job on list_jobs' values"
  };
  // The offsets count bytes of the body from 0. The broken text [{"uid": is 8 bytes long, so the
  // input ends at byte 8; in "[] x" the list takes bytes 0 and 1, the blank byte 2, and the
  // surplus x is byte 3.
  const Case cases[] = {
      {"404", R"({"status":404,"body":"Not Found"})", "[]"},
      {"403 with a JSON array", R"({"status":403,"body":[{"uid":"a","state":"finished"}]})", "[]"},
      {"object", R"({"status":200,"body":{}})",
       "error decoding response body | the job list is not a JSON array"},
      {"bad JSON", R"({"status":200,"body":"[{\"uid\":"})",
       "error decoding response body | incomplete JSON at byte 8"},
      {"text after the list", R"({"status":200,"body":"[] x"})",
       "error decoding response body | extra data at byte 3"},
      {"empty body", R"({"status":200,"body":""})",
       "error decoding response body | incomplete JSON at byte 0"},
      {"body cut short", R"({"status":200,"body":[{"uid":"a","state":"finished"}],"truncate":true})",
       "error decoding response body | connection closed before message completed"},
      {"records of every kind", R"({"status":200,"body":[1,null,{"uid":"a"},{"state":"error"}]})", "[]"},
      {"a large list", fmt::format(R"({{"status":200,"body":{}}})", boost::json::serialize(many)), nullptr},
  };
  Standin standin;
  const RenderServer server{standin.jobs_url(), std::nullopt, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto configured =
        exchange("PUT", standin.url("/__config"), fmt::format(R"({{"list":{}}})", c.list));
    ASSERT_EQ(configured.status, 200) << configured.body;
    Loop loop;
    const auto listed_answer = listed_text(loop, server);
    if (c.expected != nullptr) {
      EXPECT_EQ(listed_answer, c.expected);
      continue;
    }
    // The reference for the large list: the same answer is fetched again, parsed as a whole and
    // summarised job by job. The text built while reading has to equal it.
    const auto listed = loop.run(list_jobs(server));
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<JobSummary> expected;
    for (const auto& job : *listed) {
      // summarize_job gives nothing for a record it cannot summarise, and such records are left
      // out here as they are by list_job_summaries.
      if (auto summary = summarize_job(job)) expected.push_back(std::move(*summary));
    }
    // Guards the comparison below, which would also hold if both ways had lost the same jobs; all
    // 1500 must be there.
    EXPECT_EQ(expected.size(), many.size());
    EXPECT_EQ(listed_answer, summaries_text(expected));
  }
}

TEST(RenderClient, CleanupJoinsJobUrlsAsConfiguredOverItsOwnConnection) {
  // The collection URL ends in "/", so job URLs get "//" before the uid.
  Standin standin(R"({"collection":"/api/v1/jobs/","jobs":[
      {"uid":"f1","state":"finished"},{"uid":"q1","state":"queued"},{"uid":"e1","state":"error"},
      {"uid":"n1","state":null},{"state":"finished"},{"uid":7,"state":"error"},{"uid":"x1","state":"Finished"},
      {"uid":"p1","state":"pending"},{"uid":"f2","state":"finished"}]})");
  const RenderServer server{standin.url("/api/v1/jobs/"), std::nullopt, std::nullopt};
  log::LogCapture capture("info");
  Loop loop;
  ASSERT_TRUE(loop.run(cleanup_completed_jobs(server)).has_value());

  const auto requests = standin.requests();
  std::vector<std::string> sent;
  for (const auto& r : requests) sent.push_back(r.method + " " + r.url);
  // Three of the nine records qualify. Passed over are the queued and the pending job, the null
  // state, the record without a uid, the one whose uid is a number, and "Finished", as states are
  // compared with regard to case. The slash of the configured URL is kept and another one added,
  // hence the double slash.
  EXPECT_EQ(sent, (std::vector<std::string>{"GET /api/v1/jobs/", "DELETE /api/v1/jobs//f1",
                                            "DELETE /api/v1/jobs//e1", "DELETE /api/v1/jobs//f2"}));
  for (const auto& r : requests) EXPECT_EQ(r.connection, requests.front().connection);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Cleaned up completed job: f1", "Cleaned up completed job: e1",
                                      "Cleaned up completed job: f2"}));
  // Level and target are part of the expected line: the messages appear under vestrel::processor.
  for (const auto& line : capture.lines())
    EXPECT_NE(line.find(" INFO  vestrel::processor] "), std::string::npos) << line;
}

TEST(RenderClient, CleanupGoesOnWhenADeleteIsRefusedOrDropped) {
  // Three ways for a delete to go wrong: a server error, a job that is already gone, and a
  // connection closed without an answer. None of them may keep the clean-up from reaching the
  // second job or turn its result into an error.
  const char* answers[] = {R"({"status":500,"body":"no"})", R"({"status":404,"body":"gone"})",
                           R"({"drop":true})"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    Standin standin(fmt::format(
        R"({{"delete":{},"jobs":[{{"uid":"a","state":"finished"}},{{"uid":"b","state":"error"}}]}})",
        answer));
    log::LogCapture capture("info");
    Loop loop;
    ASSERT_TRUE(
        loop.run(cleanup_completed_jobs({standin.jobs_url(), std::nullopt, std::nullopt})).has_value());
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"Cleaned up completed job: a", "Cleaned up completed job: b"}));
    // A set, so that a DELETE sent again after a dropped connection would count once; what matters
    // is that both jobs were tried.
    std::set<std::string> deleted;
    for (const auto& r : standin.requests()) {
      if (r.method == "DELETE") deleted.insert(r.url);
    }
    EXPECT_EQ(deleted, (std::set<std::string>{"/api/v1/jobs/a", "/api/v1/jobs/b"}));
  }
}

// A submission whose connection drops after the document went out may well have been queued:
// sending it again could render the job twice, so it is reported and never repeated.
TEST(RenderClient, SubmissionWithoutAnswerIsNotSentAgain) {
  // The first POST is answered and the connection is dropped from the second one on.
  Standin standin(R"({"drop_from_post":2})");
  const RenderServer server{standin.jobs_url(), std::nullopt, std::nullopt};
  Loop loop;
  // Both submissions must share this client: the second then goes out on a connection that was
  // already in use, the situation in which HTTP clients commonly resend a request by themselves.
  auto client = make_render_client(loop.executor(), server);
  const auto first = sample_job("first");
  const auto second = sample_job("second");
  EXPECT_EQ(describe(loop.run(submit_job(client, server, first))), "accepted standin-1");
  EXPECT_EQ(describe(loop.run(submit_job(client, server, second))),
            "error: error sending request for url (" + server.jobs_url + ")");
  // A vector and not a set, so that a repeated POST would show up as a third entry.
  std::vector<std::string> posted;
  for (const auto& r : standin.requests()) posted.push_back(r.method + " " + r.url);
  EXPECT_EQ(posted, (std::vector<std::string>{"POST /api/v1/jobs", "POST /api/v1/jobs"}));
}

TEST(RenderClient, UidFromTheServerStaysOneSegmentOfTheJobUrl) {
  Standin standin(R"({"jobs":[{"uid":"../../admin?x=1#y","state":"finished"},{"uid":"..","state":"error"},
      {"uid":"Ab-_~.9","state":"finished"}]})");
  Loop loop;
  ASSERT_TRUE(loop.run(cleanup_completed_jobs({standin.jobs_url(), std::nullopt, std::nullopt})).has_value());
  std::vector<std::string> deleted;
  for (const auto& r : standin.requests()) {
    if (r.method == "DELETE") deleted.push_back(r.url);
  }
  // Inside a uid the characters / ? = and # are percent-encoded, so they cannot end the path
  // segment or begin a query. Dots normally stay, as in "Ab-_~.9", but a uid that is just ".." is
  // encoded too, because as a whole segment it would be resolved to the parent path.
  EXPECT_EQ(deleted, (std::vector<std::string>{"/api/v1/jobs/..%2F..%2Fadmin%3Fx%3D1%23y",
                                               "/api/v1/jobs/%2E%2E", "/api/v1/jobs/Ab-_~.9"}));
}

TEST(RenderClient, UnreachableServerIsAnErrorExceptForDeletes) {
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/jobs", render_test::free_port());
  const std::string expected = "error sending request for url (" + url + ")";
  const RenderServer server{url, std::nullopt, std::nullopt};
  Loop loop;
  // The array holds pointers, which works because both functions have the same type; giving one of
  // them another parameter, even one with a default, would stop this from compiling. Unlike a 404
  // or 500, a server that cannot be reached is an error for list_jobs as well.
  for (auto* list : {&list_jobs, &list_jobs_or_fail}) {
    auto listed = loop.run((*list)(server));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), expected);
  }
  auto cleaned = loop.run(cleanup_completed_jobs(server));
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().message(), expected);
  EXPECT_EQ(describe(submit_one(server, sample_job("m"))), "error: " + expected);
  auto client = make_render_client(loop.executor(), server);
  // There is no result to look at. The check is that the coroutine ends normally, since Loop::run
  // would rethrow an exception through the future.
  loop.run(delete_job(client, server, "u1"));  // ends quietly
}

TEST(RenderClient, StopAndRequeueReportWhatTheServerSaid) {
  struct Case {
    const char* name;
    const char* config;   // the stand-in's
    const char* requeue;  // requeue_job of "u1": "ok" or the error text
    const char* stop;     // and then stop_job of "u1"
  };
  const Case cases[] = {
      {"accepted", R"({"jobs":[{"uid":"u1","state":"error"}]})", "ok", "ok"},
      {"refused with a text", R"({"delete":{"status":500,"body":"cannot delete"}})",
       R"(404 Not Found: {"error":"no such job"})", "500 Internal Server Error: cannot delete"},
      {"refused without a body", R"({"delete":{"status":503,"body":""}})",
       R"(404 Not Found: {"error":"no such job"})", "503 Service Unavailable"},
      {"refused with the secret echoed",
       R"({"delete":{"status":502,"body":"bad gateway; nexrender-secret: top secret"}})",
       R"(404 Not Found: {"error":"no such job"})",
       "502 Bad Gateway: bad gateway; nexrender-secret: ********"},
      {"refused with the secret echoed encoded",
       R"({"delete":{"status":502,"body":"bad gateway; secret=top+secret&again=top%20secret"}})",
       R"(404 Not Found: {"error":"no such job"})",
       "502 Bad Gateway: bad gateway; secret=********&again=********"},
      {"refused, the body cut short", R"({"delete":{"status":500,"body":"cannot delete","truncate":true}})",
       R"(404 Not Found: {"error":"no such job"})", "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin standin(c.config);
    const RenderServer server{standin.jobs_url(), "top secret", std::nullopt};
    Loop loop;
    auto client = make_render_client(loop.executor(), server);
    // The requeue has to come first: stopping deletes the job, and the first case would then get a
    // 404 here. The checks on requests[0] and requests[1] depend on this order too.
    const auto requeued = loop.run(requeue_job(client, server, "u1"));
    EXPECT_EQ(requeued ? "ok" : requeued.error().message(), c.requeue);
    const auto stopped = loop.run(stop_job(client, server, "u1"));
    EXPECT_EQ(stopped ? "ok" : stopped.error().message(), c.stop);
    const auto requests = standin.requests();
    // Two calls, two requests: a refusal is not tried again.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].url, "PUT /api/v1/jobs/u1");
    EXPECT_EQ(requests[0].headers.at("content-type").as_string(), "application/json");
    // The body holds just the fields to change. The nulls are written out because the server
    // merges the body into its record, where a field that was left out would keep its old value.
    EXPECT_EQ(requests[0].body, R"({"state":"queued","error":null,"errorAt":null,"renderProgress":0})");
    EXPECT_EQ(requests[1].method + " " + requests[1].url, "DELETE /api/v1/jobs/u1");
    EXPECT_EQ(requests[1].body, "");
  }

  // No answer at all is the client's error.
  const RenderServer gone{fmt::format("http://127.0.0.1:{}/api/v1/jobs", render_test::free_port()),
                          std::nullopt, std::nullopt};
  Loop loop;
  auto client = make_render_client(loop.executor(), gone);
  // The URL in the message is that of the job, with the uid appended, and not the collection URL
  // that the listing and the submission report.
  const std::string expected = "error sending request for url (" + gone.jobs_url + "/u1)";
  const auto stopped = loop.run(stop_job(client, gone, "u1"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), expected);
  const auto requeued = loop.run(requeue_job(client, gone, "u1"));
  ASSERT_FALSE(requeued.has_value());
  EXPECT_EQ(requeued.error().message(), expected);
}

TEST(RenderClient, UnusableUrlIsABuilderError) {
  Loop loop;
  // The temporary RenderServer lives until the end of the full expression, and so until run() has
  // finished, even if the coroutine holds no more than a reference to it. Storing the awaitable
  // first and running it in a later statement would lose that.
  auto listed = loop.run(list_jobs({"not a url", std::nullopt, std::nullopt}));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with("builder error")) << listed.error().message();
}

}  // namespace
}  // namespace vestrel
