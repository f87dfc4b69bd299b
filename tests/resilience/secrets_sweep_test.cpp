// One sweep over every kind of full run at the most verbose log filter, successful and failed,
// one-time and web mode: no output and no answer of the program ever shows the NAS password
// (plain or percent-encoded), the DSM session id, the render server's secret or the dashboard's
// password (plain, or inside the credentials a browser sends, right or wrong).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.hpp"

namespace vestrel::resilience {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using web_test::NodePeer;

// Values no log line would hold by chance; the password changes under percent-encoding.
const std::string kPassword = "Qx7&Pw = zeta+%ümlaut";
const std::string kEncodedPassword = "Qx7%26Pw%20%3D%20zeta%2B%25%C3%BCmlaut";
const std::string kFormEncodedPassword = "Qx7%26Pw+%3D+zeta%2B%25%C3%BCmlaut";
const std::string kSid = "SidZq9Xv3Kt7Lm2Np8Rw4Yb6Hd1Fg5Jc0";
const std::string kSecret = "RenderSecret-7c1e9b3a55d04f62";
const std::string kWebPassword = "DeskPass-91f2 öffnen:sesam";
const std::string kWebCredentials = web_test::basic_authorization("desk", kWebPassword);
const std::string kWrongCredentials = web_test::basic_authorization("desk", kWebPassword + "?");

void expect_no_secret(const std::string& text) {
  for (const auto& secret : {kPassword, kEncodedPassword, kFormEncodedPassword, kSid, kSecret, kWebPassword,
                             kWebCredentials.substr(6), kWrongCredentials.substr(6),
                             kWebPassword.substr(0, 13), kPassword.substr(4)}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

class SecretsSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new testing::TempDir("vestrel-secrets");
    nas_ = new NodePeer("fake_nas.js", {"--workbook", write_schedule(*files_, 1).string(), "--password",
                                        kPassword, "--sid", kSid});
    render_ = new NodePeer("nexrender_server.js", {"--quiet", "--secret", kSecret});
  }
  static void TearDownTestSuite() {
    delete render_;
    delete nas_;
    delete files_;
  }

  static Env env_for(std::string_view jobs_url) {
    auto env = program_env(nas_->port(), jobs_url);
    env["NAS_PASS"] = kPassword;
    env["NEXRENDER_SECRET"] = kSecret;
    env["WEB_USER"] = "desk";
    env["WEB_PASSWORD"] = kWebPassword;
    env["VESTREL_LOG"] = "trace";
    return env;
  }

  static testing::TempDir* files_;
  static NodePeer* nas_;
  static NodePeer* render_;
  testing::TempDir workdir_;
};

testing::TempDir* SecretsSweep::files_ = nullptr;
NodePeer* SecretsSweep::nas_ = nullptr;
NodePeer* SecretsSweep::render_ = nullptr;

TEST_F(SecretsSweep, OneTimeRunsOfEveryOutcome) {
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(web_test::free_port()) + std::string(testing::kRenderJobsPath);
  struct Case {
    const char* name;
    std::string nas_faults;             // as /__control takes them
    std::string standin;                // a render stand-in's configuration; empty: the real server
    std::string jobs_url;               // set: this instead of either
    std::optional<std::string> secret;  // overrides NEXRENDER_SECRET
    int status;
  };
  // The fake's error pages quote the request URL, which carries the password or the session id.
  const std::vector<Case> cases = {
      {"complete run", "{}", "", "", {}, 0},
      {"login answered by an error page", R"({"login":"status:500"})", "", "", {}, 1},
      {"login refused", R"({"login":"fail:400"})", "", "", {}, 1},
      {"information answered by an error page", R"({"info":"status:502"})", "", "", {}, 1},
      {"search answered by an error page", R"({"search":"status:500"})", "", "", {}, 1},
      {"export reset", R"({"export":"reset-body"})", "", "", {}, 1},
      {"export not a workbook", R"({"export":"large:4096"})", "", "", {}, 1},
      {"logout answered by an error page", R"({"logout":"status:500"})", "", "", {}, 1},
      // Replies that quote the password or the session in shapes no pattern knows.
      {"login answered by a JSON error echoing passwd",
       R"({"login":"reply:500:{\"error\":{\"code\":400,\"passwd\":\")" + kPassword + R"(\"}}"})",
       "",
       "",
       {},
       1},
      {"login answered by a page echoing the password decoded",
       R"({"login":"reply:502:<p>passwd=)" + kPassword + R"(&session=FileStation refused</p>"})",
       "",
       "",
       {},
       1},
      {"login answered by a page echoing it form-encoded",
       R"({"login":"reply:502:<p>)" + kFormEncodedPassword + R"( refused</p>"})",
       "",
       "",
       {},
       1},
      {"information answered by a page that is not JSON, echoing the session",
       R"({"info":"body:<p>Session )" + kSid + R"( expired</p>"})",
       "",
       "",
       {},
       1},
      {"render server refuses a wrong secret", "{}", "", "", "not-the-secret", 0},
      {"render server unreachable", "{}", "", unreachable, {}, 1},
      {"render server drops the 2nd submission", "{}", R"({"drop_from_post":2})", "", {}, 1},
      {"render server rejects a submission",
       "{}",
       R"({"posts":{"1":{"status":500,"body":"no"}}})",
       "",
       {},
       0},
      {"render server answers garbage", "{}", R"({"post":{"status":200,"body":"<html>"}})", "", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call(nas_->port(), "POST", "/__reset");
    call(nas_->port(), "POST", "/__control", R"({"faults":)" + c.nas_faults + "}");
    std::unique_ptr<NodePeer> standin;
    std::string jobs_url = render_->url(testing::kRenderJobsPath);
    if (!c.standin.empty()) {
      standin =
          std::make_unique<NodePeer>("render_standin.js", std::vector<std::string>{"--config", c.standin});
      jobs_url = standin->url(testing::kRenderJobsPath);
    }
    if (!c.jobs_url.empty()) jobs_url = c.jobs_url;
    auto env = env_for(jobs_url);
    if (c.secret) env["NEXRENDER_SECRET"] = *c.secret;
    const auto result = run_measured({testing::vestrel_binary()}, env, workdir_.path(), 60s);
    EXPECT_EQ(result.status, c.status) << result.err;
    expect_no_secret(result.out + result.err);
    // Trace logging was on and reached the NAS traffic, masked.
    EXPECT_THAT(result.err, HasSubstr("&passwd=********&"));
  }
}

TEST_F(SecretsSweep, WebModeGenerationAndJobControl) {
  testing::ProcessOptions options;
  options.argv = {testing::vestrel_binary(), "--web"};
  options.env = env_for(render_->url(testing::kRenderJobsPath));
  options.env["WEB_PORT"] = "0";
  options.cwd = workdir_.path();
  testing::Process server(std::move(options));
  ASSERT_TRUE(server.wait_for_stderr("Accepting connections on port", 30s)) << server.err();
  const std::string err = server.err();
  const auto at = err.find("Accepting connections on port ");
  const int port = std::stoi(err.substr(at + std::string_view("Accepting connections on port ").size()));

  std::string answers;
  const auto ask = [&](std::string_view method, std::string_view path,
                       const std::string& authorization = kWebCredentials) {
    const auto answer = web_test::fetch(port, method, path, {{"Authorization", authorization}});
    answers += answer.body + "\n";
    for (const auto& [name, value] : answer.headers) answers += name + ": " + value + "\n";
    return answer;
  };
  // Refused logins: wrong credentials, and the right ones under another scheme.
  EXPECT_EQ(ask("GET", "/api/status", kWrongCredentials).status, 401);
  EXPECT_EQ(ask("POST", "/api/generate", kWrongCredentials).status, 401);
  EXPECT_EQ(ask("GET", "/api/jobs", "Bearer " + kWebCredentials.substr(6)).status, 401);
  EXPECT_EQ(ask("GET", "/healthz", kWrongCredentials).status, 200);
  // A run that fails at the NAS, whose error page quotes the session id, then one that succeeds;
  // the marker is cleared when a run ends, so the second is accepted at once.
  call(nas_->port(), "POST", "/__reset");
  call(nas_->port(), "POST", "/__control", R"({"faults":{"info":"status:500"}})");
  ASSERT_EQ(ask("POST", "/api/generate").status, 202);
  ASSERT_TRUE(server.wait_for_stderr("Generation failed: API error: code 500", 30s)) << server.err();
  call(nas_->port(), "POST", "/__control", R"({"faults":{"info":null}})");
  ASSERT_EQ(ask("POST", "/api/generate").status, 202);
  ASSERT_TRUE(server.wait_for_stderr("Generation completed, 3 jobs submitted", 30s)) << server.err();
  ask("GET", "/api/status");
  EXPECT_EQ(ask("GET", "/api/jobs").status, 200);
  EXPECT_EQ(ask("POST", "/api/jobs/retry-failed").status, 200);
  EXPECT_EQ(ask("POST", "/api/jobs/no-such-job/retry").status, 404);
  EXPECT_EQ(ask("POST", "/api/cleanup").status, 200);
  EXPECT_EQ(ask("POST", "/api/jobs/stop-all").status, 200);
  ASSERT_TRUE(server.wait_for_stderr(" active jobs", 10s)) << server.err();

  expect_no_secret(server.out() + server.err() + answers);
  EXPECT_THAT(server.err(), HasSubstr("&_sid=********"));
  // Tracing was on for the web server too: every request above shows, none with its headers.
  EXPECT_THAT(server.err(), HasSubstr("started processing request method=GET uri=/api/status"));
}

TEST_F(SecretsSweep, WebModeStartUpFailures) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  struct Case {
    const char* name;
    Env env;
    const char* report;
  };
  const Case cases[] = {
      {"listen address not an IP literal",
       {{"WEB_BIND", "dashboard.lan"}},
       "Error: WEB_BIND is not an IP address: 'dashboard.lan'\n"},
      {"port taken",
       {{"WEB_PORT", std::to_string(ntohs(address.sin_port))}},
       "Error: Address already in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = env_for(render_->url(testing::kRenderJobsPath));
    for (const auto& [k, v] : c.env) env[k] = v;
    const auto result = run_measured({testing::vestrel_binary(), "--web"}, env, workdir_.path(), 30s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(report_of(result.err), c.report) << result.err;
    expect_no_secret(result.out + result.err);
  }
  ::close(holder);
}

}  // namespace
}  // namespace vestrel::resilience
