// The program in one-time mode while the render server dies, crawls or talks nonsense: every run
// ends (no hang, no crash) with the status and report its outcome calls for, and the log counts
// exactly the jobs that were taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace vestrel::resilience {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using web_test::NodePeer;

constexpr int kEvents = 4;  // twelve jobs

class RenderFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new testing::TempDir("vestrel-render-faults");
    nas_ = new NodePeer("fake_nas.js", {"--workbook", write_schedule(*files_, kEvents).string()});
  }
  static void TearDownTestSuite() {
    delete nas_;
    delete files_;
  }

  // One run against a fresh stand-in configured with `config`.
  Measured run_against(NodePeer& standin) {
    call(nas_->port(), "POST", "/__reset");
    return run_measured({testing::vestrel_binary()},
                        program_env(nas_->port(), standin.url(testing::kRenderJobsPath)), workdir_.path());
  }

  static testing::TempDir* files_;
  static NodePeer* nas_;
  testing::TempDir workdir_;
};

testing::TempDir* RenderFaults::files_ = nullptr;
NodePeer* RenderFaults::nas_ = nullptr;

TEST_F(RenderFaults, EachFaultEndsTheRunAsItsOutcomeSays) {
  const std::string garbage_base64 = "AAH/vu8SNFZ4kKsAAN6tvu8K";  // bytes that are no HTTP answer
  struct Case {
    const char* name;
    std::string config;
    int status;
    std::size_t sent;      // "Submitting job" lines
    std::size_t accepted;  // "Job submitted" lines, and the count of the closing line
    std::size_t rejected;  // "Failed to submit job" lines
    std::string report;    // the start of the report; empty for a successful run
  };
  const std::vector<Case> cases = {
      {"server exits after answering the 3rd submission", R"({"exit_after_post":3})", 1, 4, 3, 0,
       "Error: error sending request for url (http://127.0.0.1:"},
      {"server drops every connection from the 4th submission on", R"({"drop_from_post":4})", 1, 4, 3, 0,
       "Error: error sending request for url (http://127.0.0.1:"},
      {"HTML page with 200 for the 2nd submission",
       R"({"posts":{"2":{"status":200,"body":"<html><body>It works!</body></html>","content_type":"text/html"}}})",
       1, 2, 1, 0, "Error: error decoding response body"},
      {"binary bytes with 200 for the 2nd submission",
       R"({"posts":{"2":{"status":200,"body_base64":")" + garbage_base64 + R"("}}})", 1, 2, 1, 0,
       "Error: error decoding response body"},
      {"no HTTP at all for the 2nd submission",
       R"({"posts":{"2":{"raw_base64":")" + garbage_base64 + R"("}}})", 1, 2, 1, 0,
       "Error: error sending request for url (http://127.0.0.1:"},
      {"job list is not JSON", R"({"list":{"status":200,"body":"<html>maintenance</html>"}})", 1, 0, 0, 0,
       "Error: error decoding response body"},
      {"2nd and 5th submissions refused with garbage bodies",
       R"({"posts":{"2":{"status":500,"body":"\u0000\u0001 stack trace"},"5":{"status":400,"body_base64":")" +
           garbage_base64 + R"("}}})",
       0, 12, 10, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodePeer standin("render_standin.js", {"--config", c.config});
    const auto result = run_against(standin);
    ASSERT_NE(result.status, -1) << "the run did not end: " << result.err;
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_LT(result.elapsed, 20s);
    const auto messages = log_messages(result.err);
    EXPECT_EQ(count_starting(messages, "Submitting job: "), c.sent);
    EXPECT_EQ(count_starting(messages, "Job submitted: "), c.accepted);
    EXPECT_EQ(count_starting(messages, "Failed to submit job ("), c.rejected);
    if (c.status == 0) {
      EXPECT_TRUE(
          contains(messages, "Successfully submitted " + std::to_string(c.accepted) + " jobs to Nexrender"));
      EXPECT_TRUE(contains(messages, "Session terminated successfully"));
      EXPECT_TRUE(contains(messages, "Submitted " + std::to_string(c.accepted) + " jobs. Exiting."));
      EXPECT_EQ(report_of(result.err), "");
    } else {
      // A failed run reports only its error: no count of jobs it never finished submitting.
      EXPECT_EQ(count_starting(messages, "Successfully submitted"), 0u);
      EXPECT_EQ(count_starting(messages, "Submitted "), 0u);
      EXPECT_FALSE(contains(messages, "Session terminated successfully"));
      EXPECT_THAT(report_of(result.err), StartsWith(c.report));
    }
    EXPECT_THAT(result.err, Not(HasSubstr("Caused by:\n\n")));
  }
}

TEST_F(RenderFaults, RejectionsAreLoggedWithStatusAndBody) {
  NodePeer standin("render_standin.js",
                   {"--config", R"({"posts":{"1":{"status":503,"body":"queue full"}}})"});
  const auto result = run_against(standin);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(
      contains(log_messages(result.err), "Failed to submit job (503 Service Unavailable): queue full"));
}

TEST_F(RenderFaults, SlowServerIsWaitedForWithoutATimeout) {
  // Two seconds for every answer: the clean-up's list and three submissions of one event.
  testing::TempDir files("vestrel-slow-render");
  NodePeer nas("fake_nas.js", {"--workbook", write_schedule(files, 1).string()});
  NodePeer standin("render_standin.js", {"--config", R"({"delay_ms":2000})"});
  const auto result =
      run_measured({testing::vestrel_binary()},
                   program_env(nas.port(), standin.url(testing::kRenderJobsPath)), workdir_.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_GE(result.elapsed, 8s);
  EXPECT_LT(result.elapsed, 20s);
  const auto messages = log_messages(result.err);
  EXPECT_EQ(count_starting(messages, "Job submitted: "), 3u);
  EXPECT_TRUE(contains(messages, "Submitted 3 jobs. Exiting."));
  // Each submission was sent once: a slow answer is not a reason to send it again.
  const auto posts = call(standin.port(), "GET", "/__requests").body;
  std::size_t sent = 0;
  for (auto at = posts.find(R"("method":"POST")"); at != std::string::npos;
       at = posts.find(R"("method":"POST")", at + 1))
    ++sent;
  EXPECT_EQ(sent, 3u);
}

}  // namespace
}  // namespace vestrel::resilience
