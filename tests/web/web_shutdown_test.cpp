// `vestrel --web` stopped by SIGTERM or SIGINT: with a generation run going against a slow render
// stand-in, an idle keep-alive connection, a spare connection that never sent a byte, and clients
// in the middle of their requests. The order of the shutdown, what the NAS and the render server
// saw, the exit status, and the ten-second bound.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_nas.hpp"
#include "process.hpp"
#include "web_probe.hpp"

namespace vestrel::web_test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kWorkbook = testing::source_dir() / "tests/integration/fixtures/schedule.xlsx";
constexpr auto kDrainBound = 10s;
// What a loaded machine may add: the logout, the process's exit, the test's polling.
constexpr auto kSlack = 2500ms;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Where `needle` starts in `text`, or npos.
std::size_t at(const std::string& text, std::string_view needle) {
  return text.find(needle);
}

std::size_t posts(const NodePeer& standin) {
  const auto record = json::parse(fetch(standin.port(), "GET", "/__requests").body);
  std::size_t n = 0;
  for (const auto& r : record.as_array()) {
    if (r.at("method").as_string() == "POST") ++n;
  }
  return n;
}

// The DSM methods the fake NAS was asked for, in order.
std::vector<std::string> nas_calls(synology_test::FakeNas& nas) {
  std::vector<std::string> calls;
  for (const auto& r : nas.requests()) {
    const auto& text = r.query ? *r.query : r.body;
    const auto method = text.find("method=");
    calls.push_back(text.substr(method + 7, text.find('&', method) - method - 7));
  }
  return calls;
}

// The server reads what a client sent as soon as it arrives; a moment is ample for it to be in
// the middle of that request rather than idle.
void let_the_server_read() {
  std::this_thread::sleep_for(300ms);
}

TEST(WebProgramShutdown, FinishesRequestsInFlightStopsTheRunAndLogsOut) {
  synology_test::FakeNas nas({"--workbook", kWorkbook.string()});
  NodePeer standin("render_standin.js", {"--config", R"({"delay_ms":300})"});
  WebServer vestrel({{"NAS_FQDN", nas.url("")}, {"NEXRENDER_API_URL", standin.url("/api/v1/jobs")}});
  const int port = vestrel.port();

  Connection idle(port);
  idle.send(request_text("GET", "/api/status"));
  ASSERT_TRUE(idle.read().has_value());
  Connection spare(port);  // as browsers open them, for a request that may never come

  ASSERT_EQ(fetch(port, "POST", "/api/generate").status, 202);
  ASSERT_TRUE(eventually([&] { return posts(standin) >= 2; })) << vestrel.process().err();

  Connection reading(port);  // its request not yet complete
  reading.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Connection generating(port);  // a further run asked for while the server stops
  generating.send("POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{");
  let_the_server_read();

  const auto signalled = Clock::now();
  vestrel.process().signal(SIGTERM);
  ASSERT_TRUE(vestrel.process().wait_for_stderr("INFO  vestrel::web] Shutting down\n", 5s))
      << vestrel.process().err();
  EXPECT_TRUE(idle.closed_within(1s));
  EXPECT_TRUE(spare.closed_within(1s));
  EXPECT_THROW(Connection{port}, std::runtime_error) << "no longer accepting";

  // The requests being read are answered, and their connections then closed.
  std::this_thread::sleep_for(1s);
  reading.send("\r\n");
  const auto status = reading.read();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->header("connection"), "close");
  EXPECT_TRUE(reading.closed_within(1s));
  generating.send("}");
  const auto refused = generating.read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Server is shutting down");
  EXPECT_TRUE(generating.closed_within(1s));

  const auto exited = vestrel.process().wait(kDrainBound + kSlack);
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(exited.has_value()) << vestrel.process().err();
  EXPECT_EQ(*exited, 0);
  EXPECT_LT(took, 1300ms + kSlack) << "nothing but the two slow clients was waited for";

  const std::string err = vestrel.process().err();
  std::smatch match;
  const std::regex stopped(R"(\] Stopped by signal after submitting (\d+) of 15 jobs\n)");
  ASSERT_TRUE(std::regex_search(err, match, stopped)) << err;
  const auto sent = std::stoul(match[1]);
  EXPECT_EQ(posts(standin), sent) << "nothing was submitted after the stop";
  EXPECT_LT(sent, 15u);
  const std::vector<std::string> order = {"Shutting down", match[0].str(), "Session terminated successfully",
                                          "INFO  vestrel::web] Web server stopped\n"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    ASSERT_NE(at(err, order[i]), std::string::npos) << err;
    if (i > 0) {
      EXPECT_GT(at(err, order[i]), at(err, order[i - 1]));
    }
  }
  EXPECT_EQ(at(err, "Generation failed"), std::string::npos) << err;
  EXPECT_EQ(at(err, "still in flight"), std::string::npos) << err;
  EXPECT_EQ(nas_calls(nas), (std::vector<std::string>{"login", "get", "search", "download", "logout"}));
  EXPECT_TRUE(nas.sessions().empty());
}

TEST(WebProgramShutdown, WaitsTenSecondsAtMostForWorkInFlight) {
  // One client never completes its request; another waits for a render server that does not
  // answer within the bound.
  NodePeer standin("render_standin.js", {"--config", R"({"list":{"delay_ms":60000}})"});
  WebServer vestrel({{"NEXRENDER_API_URL", standin.url("/api/v1/jobs")}});
  Connection stuck(vestrel.port());
  stuck.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Connection waiting(vestrel.port());
  waiting.send(request_text("GET", "/api/jobs"));
  ASSERT_TRUE(
      eventually([&] { return !fetch(standin.port(), "GET", "/__requests").body.starts_with("[]"); }));
  let_the_server_read();

  const auto signalled = Clock::now();
  vestrel.process().signal(SIGINT);
  const auto exited = vestrel.process().wait(kDrainBound + kSlack + 5s);
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(exited.has_value()) << vestrel.process().err();
  EXPECT_EQ(*exited, 0) << vestrel.process().err();
  EXPECT_GE(took, kDrainBound - 200ms);
  EXPECT_LT(took, kDrainBound + kSlack);
  const std::string err = vestrel.process().err();
  const auto left = at(err,
                       "WARN  vestrel::web] 2 connections or runs still in flight after 10000 ms are left "
                       "to end with the process\n");
  EXPECT_NE(left, std::string::npos) << err;
  EXPECT_GT(at(err, "Web server stopped\n"), left) << err;
  EXPECT_TRUE(stuck.closed_within(1s));
  EXPECT_TRUE(waiting.closed_within(1s));
}

TEST(WebProgramShutdown, SecondSignalEndsTheProcessAtOnce) {
  struct Case {
    int second;
    int status;
  };
  for (const auto& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.status);
    WebServer vestrel;
    Connection stuck(vestrel.port());
    stuck.send("GET /api/status HTTP/1.1\r\n");
    let_the_server_read();
    vestrel.process().signal(SIGTERM);
    ASSERT_TRUE(vestrel.process().wait_for_stderr("Shutting down", 5s)) << vestrel.process().err();
    EXPECT_FALSE(vestrel.process().wait(300ms).has_value()) << "the first signal waits for the request";
    const auto signalled = Clock::now();
    vestrel.process().signal(c.second);
    const auto exited = vestrel.process().wait(5s);
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(*exited, c.status);
    EXPECT_LT(Clock::now() - signalled, 1500ms);
    EXPECT_EQ(at(vestrel.process().err(), "Web server stopped"), std::string::npos);
  }
}

// A page's live stream holds no shutdown up: it ends with its last chunk at once, and the
// program exits well inside its drain bound.
TEST(WebProgramShutdown, LiveStreamsEndAtOnce) {
  NodePeer standin("render_standin.js", {"--config", R"({"jobs":[]})"});
  WebServer vestrel(
      {{"NEXRENDER_API_URL", "http://127.0.0.1:" + std::to_string(standin.port()) + "/api/v1/jobs"}});
  Connection page(vestrel.port());
  page.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(page.read_through("event: jobs"));
  const auto signalled = Clock::now();
  vestrel.process().signal(SIGTERM);
  const auto rest = page.read_to_end(5s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->ends_with("0\r\n\r\n")) << "the stream's last chunk";
  const auto exited = vestrel.process().wait(5s);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(*exited, 0);
  EXPECT_LT(Clock::now() - signalled, 2s);
  EXPECT_NE(at(vestrel.process().err(), "Web server stopped"), std::string::npos);
}

}  // namespace
}  // namespace vestrel::web_test
