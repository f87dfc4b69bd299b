// How a render server job record becomes the dashboard's summary: which post-render step names
// the output, which records are left out, and what a worker's report adds.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "nexrender/job_list_json.hpp"
#include "nexrender/job_states.hpp"
#include "nexrender/job_summary.hpp"

namespace vestrel {
namespace {

// Feeds small JSON records to summarize_job and checks the optional summary it returns, either
// field by field or as the exact text that to_json serializes to. Where a test walks a table,
// SCOPED_TRACE tags each failure with its row, and rows hold JSON fragments that are spliced into
// a record as text before parsing. Records are built afresh for each check, so the tests share no
// state and can run in any order.
TEST(SummarizeJob, NamesTheOutputFromTheCopyStepOrElseTheFirstOutput) {
  struct Case {
    const char* name;
    const char* actions;  // the "actions" member, or empty for none
    const char* expected;
  };
  // Expected names are the last path component, with either slash as separator: D:\out\match.mp4
  // gives match.mp4 and /srv/a.mov gives a.mov. A copy step with a string output wins wherever it
  // stands; otherwise the first string output of any step counts, even one without a module. The
  // module must match exactly, so a capital N or a trailing space makes it an ordinary step and
  // first.mp4 wins over second.mp4. A copy step's input never supplies the name.
  const Case cases[] = {
      {"copy after encode", R"({"postrender":[{"module":"@nexrender/action-encode","output":"encoded.mp4"},
          {"module":"@nexrender/action-copy","input":"encoded.mp4","output":"D:\\out\\match.mp4"}]})",
       "match.mp4"},
      {"copy first", R"({"postrender":[{"module":"@nexrender/action-copy","output":"/srv/a.mov"},
          {"module":"@nexrender/action-encode","output":"encoded.mp4"}]})",
       "a.mov"},
      {"copy without output", R"({"postrender":[{"module":"@nexrender/action-encode","output":"D:\\enc.mp4"},
          {"module":"@nexrender/action-copy","input":"encoded.mp4"}]})",
       "enc.mp4"},
      {"copy output not a string", R"({"postrender":[{"module":"@nexrender/action-copy","output":7},
          {"output":"late.mp4"}]})",
       "late.mp4"},
      {"module of another case", R"({"postrender":[{"module":"@Nexrender/action-copy","output":"first.mp4"},
          {"module":"@nexrender/action-copy ","output":"second.mp4"}]})",
       "first.mp4"},
      {"non-objects skipped", R"({"postrender":[null,"x.mp4",{"output":"y.mp4"}]})", "y.mp4"},
      {"trailing backslash",
       R"({"postrender":[{"module":"@nexrender/action-copy","output":"C:\\renders\\"}]})", "renders"},
      {"parent marker", R"({"postrender":[{"module":"@nexrender/action-copy","output":".."}]})", ".."},
      {"no output anywhere", R"({"postrender":[{"module":"@nexrender/action-encode"}]})", "job_u1"},
      {"empty postrender", R"({"postrender":[]})", "job_u1"},
      {"postrender not an array", R"({"postrender":{"output":"x.mp4"}})", "job_u1"},
      {"no postrender", R"({"prerender":[]})", "job_u1"},
      {"actions not an object", R"([{"output":"x.mp4"}])", "job_u1"},
      {"no actions", "", "job_u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed uid is what makes job_u1 the expected fallback name, and both members must be
    // strings or there would be no summary to check.
    std::string record = R"({"uid":"u1","state":"queued")";
    // The value is spliced in raw, so a row can put an array where an object belongs. An empty row
    // adds no key at all, which is a different case from an empty postrender list.
    if (*c.actions != '\0') record += std::string(R"(,"actions":)") + c.actions;
    record += "}";
    const auto summary = summarize_job(boost::json::parse(record));
    // An empty optional must not be dereferenced, so this ends the test at once; later rows are
    // then not run.
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->outfile_name, c.expected);
  }
}

TEST(SummarizeJob, LeavesOutRecordsWithoutStringUidOrState) {
  // Covers each way to fall short: a member missing, a member of another type, and a record that
  // is no object at all. The last two rows are complete JSON documents, a string with its quotes
  // and a bare null; they must give an empty result, not an exception.
  const char* records[] = {
      R"({"state":"queued"})",
      R"({"uid":5,"state":"queued"})",
      R"({"uid":"a","state":null})",
      R"({"uid":"a"})",
      R"({"uid":"a","state":["x"]})",
      R"("a")",
      R"(null)",
  };
  for (const char* record : records) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(summarize_job(boost::json::parse(record)).has_value());
  }
}

TEST(SummarizeJob, PassesTimesOnOnlyWhenTheyAreStrings) {
  // One time is a string and the other a number, so both outcomes show in a single record; the
  // extra member must leave no trace in the output.
  const auto summary = summarize_job(boost::json::parse(
      R"({"uid":"u2","state":"pending","createdAt":"2026-03-05T10:00:00.000Z","updatedAt":1741168800,"other":1})"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->uid, "u2");
  EXPECT_EQ(summary->state, "pending");
  EXPECT_EQ(summary->created_at, "2026-03-05T10:00:00.000Z");
  // The number is dropped, not converted to a date, yet the serialized summary below still carries
  // the key with null.
  EXPECT_EQ(summary->updated_at, std::nullopt);
  // The dashboard's six keys, in order, with null for a missing time.
  EXPECT_EQ(boost::json::serialize(to_json(*summary)),
            R"({"uid":"u2","outfile_name":"job_u2","state":"pending","active":false,)"
            R"("created_at":"2026-03-05T10:00:00.000Z","updated_at":null})");
}

// What a worker adds to a record: its progress while the job is active, its error once it has
// failed, and its name. Each appears after the six fields only when the record gives it.
TEST(SummarizeJob, ProgressErrorAndWorkerFromWhatTheWorkerReported) {
  struct Case {
    const char* name;
    // Must not be empty, because a comma is always written before it.
    const char* members;  // after "uid" and "state"
    const char* state;
    // Starts with its own comma, as it is appended straight after the null of "updated_at"; empty
    // means that nothing may follow.
    const char* expected;  // the summary's members after "updated_at"
  };
  // Progress loses its fraction and is held to 0 to 100: 42.9 gives 42, -0.5 gives 0, 1000 gives
  // 100. An error list keeps only its non-empty strings. An error object gives its message if that
  // is not empty, else code, syscall and path joined by spaces, with hostname standing in for a
  // missing path; parts that are not strings are skipped, so a numeric code alone gives no error.
  // Output order is fixed: finishedAt comes first in one record but last in its summary.
  const Case cases[] = {
      {"rendering", R"("renderProgress":42.9)", "render:dorender", R"(,"progress":42)"},
      {"picked at nought", R"("renderProgress":0)", "picked", R"(,"progress":0)"},
      {"queued again", R"("renderProgress":0)", "queued", R"(,"progress":0)"},
      {"below nought and above a hundred", R"("renderProgress":-0.5)", "started", R"(,"progress":0)"},
      {"above a hundred", R"("renderProgress":1000)", "processing", R"(,"progress":100)"},
      {"just short of done", R"("renderProgress":99.99)", "render:postrender", R"(,"progress":99)"},
      {"finished keeps its last progress to itself", R"("renderProgress":100)", "finished", ""},
      {"failed keeps it too", R"("renderProgress":37)", "error", ""},
      {"not a number", R"("renderProgress":"42")", "started", ""},
      {"a text", R"("error":"Error: Command failed: aerender")", "error",
       R"(,"error":"Error: Command failed: aerender")"},
      {"texts joined by a blank line", R"("error":["Error: first","","Error: second",3])", "error",
       R"(,"error":"Error: first\n\nError: second")"},
      {"an error object without its message (worker 1.8)",
       R"("error":{"errno":-2,"code":"ENOENT","syscall":"open","path":"//media-nas/Graphics/Logos/KHL/ska.png"})",
       "error", R"(,"error":"ENOENT open //media-nas/Graphics/Logos/KHL/ska.png")"},
      {"a host instead of a path",
       R"("error":{"code":"ENOTFOUND","syscall":"getaddrinfo","hostname":"media-nas"})", "error",
       R"(,"error":"ENOTFOUND getaddrinfo media-nas")"},
      {"the path before the host", R"("error":{"code":"E","path":"/p","hostname":"h"})", "error",
       R"(,"error":"E /p")"},
      {"a message wins", R"("error":{"message":"Render timed out","code":"ETIMEDOUT"})", "error",
       R"(,"error":"Render timed out")"},
      {"an empty message gives way", R"("error":{"message":"","syscall":"spawn"})", "error",
       R"(,"error":"spawn")"},
      {"nothing usable", R"("error":{"errno":-2,"code":5})", "error", ""},
      {"an empty text", R"("error":"")", "error", ""},
      {"null", R"("error":null)", "error", ""},
      {"the error of a job that is not failed", R"("error":"stale")", "queued", ""},
      {"the worker", R"("executor":"render-01")", "finished", R"(,"worker":"render-01")"},
      {"an empty worker", R"("executor":"")", "started", ""},
      {"a worker that is not a text", R"("executor":{"name":"w"})", "started", ""},
      {"all three, in order", R"("executor":"w","error":"boom","renderProgress":5)", "error",
       R"(,"error":"boom","worker":"w")"},
      {"when the render began and ended, after the worker",
       R"("finishedAt":"2026-12-23T10:01:05Z","startedAt":"2026-12-23T10:00:00Z","executor":"w")", "finished",
       R"(,"worker":"w","started_at":"2026-12-23T10:00:00Z","finished_at":"2026-12-23T10:01:05Z")"},
      {"a start only", R"("startedAt":"2026-12-23T10:00:00Z")", "render:dorender",
       R"(,"started_at":"2026-12-23T10:00:00Z")"},
      {"times that are not texts", R"("startedAt":1766484000000,"finishedAt":null)", "finished", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "rendering" row, for instance, becomes
    // {"uid":"u","state":"render:dorender","renderProgress":42.9}.
    const auto summary = summarize_job(
        boost::json::parse(std::string(R"({"uid":"u","state":")") + c.state + R"(",)" + c.members + "}"));
    ASSERT_TRUE(summary.has_value());
    // Comparing the whole text also catches a stray key or a changed order. The expected active
    // flag comes from is_active_state itself, so this checks that the summary agrees with that
    // function, not which states count as active.
    EXPECT_EQ(boost::json::serialize(to_json(*summary)),
              std::string(R"({"uid":"u","outfile_name":"job_u","state":")") + c.state + R"(","active":)" +
                  (nexrender::is_active_state(c.state) ? "true" : "false") +
                  R"(,"created_at":null,"updated_at":null)" + c.expected + "}");
  }
}

}  // namespace
}  // namespace vestrel
