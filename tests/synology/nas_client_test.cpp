// The NAS client against the fake DSM: what each call sends (order, parameters, encoding),
// what it makes of each kind of reply, its time limit and what it logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "core/logging.hpp"
#include "core/secrets.hpp"
#include "fake_nas.hpp"
#include "synology/nas_client.hpp"
#include "synology/spreadsheet.hpp"

namespace vestrel::synology {
namespace {

using namespace std::chrono_literals;
using synology_test::FakeNas;
using synology_test::Loop;
using ::testing::HasSubstr;
using ::testing::Not;

// Handed to the fake with --sid, so that tests can expect this exact session id and search logs
// and errors for it.
constexpr std::string_view kSid = "Kx3_iSdQmBmK2A4N7Sr3h0DU1hJ4Zp-Z6d8gSkDo2UeE";
constexpr std::string_view kPassword = "s3cret-Pass";
constexpr char kWorkbookLiteral[] = "PK\x03\x04 not really a workbook \x00\xff\xfe bytes";
// The length is given because construction from a bare pointer would stop at the NUL in the
// middle; the 1 taken off is the terminator that sizeof counts.
const std::string kWorkbookBytes(kWorkbookLiteral, sizeof kWorkbookLiteral - 1);  // the NUL inside included

class NasClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    workbook_dir_ = new testing::TempDir("vestrel-nas");
    const auto workbook = workbook_dir_->write("book.xlsx", kWorkbookBytes);
    fake_ = new FakeNas({"--sid", std::string(kSid), "--workbook", workbook.string()});
  }
  static void TearDownTestSuite() {
    // The fake goes first, as it was started with the path of a workbook inside the directory
    // removed next.
    delete fake_;
    delete workbook_dir_;
  }
  // Without this, the exact request counts below would include what earlier tests sent, and a
  // fault set by one test would reach the next.
  void SetUp() override { fake_->reset(); }

  NasClient client(std::chrono::milliseconds timeout = kRequestTimeout) {
    return NasClient::create(loop_.executor(), fake_->base_url(), timeout);
  }

  // The display text of a failed call, or "ok".
  template <class T>
  static std::string outcome(const NasResult<T>& result) {
    // Turns success and failure into one text, so that a table can hold either as its expected
    // value and a failed check prints the error.
    return result ? "ok" : result.error().display();
  }

  static FakeNas* fake_;
  static testing::TempDir* workbook_dir_;
  Loop loop_;
};

FakeNas* NasClientTest::fake_ = nullptr;
testing::TempDir* NasClientTest::workbook_dir_ = nullptr;

TEST_F(NasClientTest, SessionCallsSendTheirQueriesInOrder) {
  auto nas = NasClient::create(loop_.executor(), fake_->base_url() + "//");
  EXPECT_EQ(nas.base_url(), fake_->base_url());
  EXPECT_EQ(nas.session_name(), "FileStation");
  EXPECT_FALSE(nas.sid());

  ASSERT_EQ(outcome(loop_.run(nas.login("operator", std::string(kPassword)))), "ok");
  EXPECT_EQ(nas.sid(), kSid);
  auto info = loop_.run(nas.get_info());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->hostname, "BROADCAST-NAS");
  ASSERT_EQ(outcome(loop_.run(nas.logout())), "ok");
  EXPECT_FALSE(nas.sid());

  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 3u);
  const std::string sid(kSid);
  const std::vector<std::string> queries = {
      "api=SYNO.API.Auth&version=3&method=login&account=operator&passwd=s3cret-Pass&session=FileStation&"
      "format=sid",
      "api=SYNO.FileStation.Info&version=2&method=get&_sid=" + sid,
      "api=SYNO.API.Auth&version=1&method=logout&session=FileStation&_sid=" + sid,
  };
  const std::vector<std::string> paths = {"/webapi/auth.cgi", "/webapi/entry.cgi", "/webapi/auth.cgi"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i].path, paths[i]);
    EXPECT_EQ(sent[i].query, queries[i]);
    EXPECT_EQ(sent[i].body, "");
  }
}

TEST_F(NasClientTest, SecondLoginCarriesNoSessionAndLogoutWithoutSessionSendsNothing) {
  auto nas = client();
  // With no session there is nothing to end: the call succeeds and the empty request list shows
  // that it stayed local.
  EXPECT_EQ(outcome(loop_.run(nas.logout())), "ok");
  EXPECT_TRUE(fake_->requests().empty());

  ASSERT_EQ(outcome(loop_.run(nas.login("operator", std::string(kPassword)))), "ok");
  // Made while the client still holds the session of the first login, the one situation in which
  // an old _sid could slip into the query.
  ASSERT_EQ(outcome(loop_.run(nas.login("operator", std::string(kPassword)))), "ok");
  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(*sent[1].query, Not(HasSubstr("_sid")));
}

TEST(NasClientEncoding, AccountAndPasswordReachTheNasUnchanged) {
  const std::string password = "p&a=s+s% wörd/Ä?#";
  const std::string account = "ops team+1";
  FakeNas fake({"--account", account, "--password", password});
  Loop loop;
  auto nas = NasClient::create(loop.executor(), fake.base_url());
  auto login = loop.run(nas.login(account, password));
  ASSERT_TRUE(login) << login.error().display();  // the fake compares the decoded values
  EXPECT_EQ(*fake.requests().at(0).query,
            "api=SYNO.API.Auth&version=3&method=login&account=ops%20team%2B1"
            "&passwd=p%26a%3Ds%2Bs%25%20w%C3%B6rd%2F%C3%84%3F%23&session=FileStation&format=sid");
}

// Each row sets one fault, makes one call and compares the error text as well as whether the
// client still holds a session.
TEST_F(NasClientTest, FailuresOfTheSessionCalls) {
  struct Case {
    const char* name;
    std::string faults;    // /__control faults
    std::string password;  // what the client logs in with
    std::string call;      // which call's outcome is compared: login, info or logout
    std::string expected;
    // A failed login leaves no session, and a failed information call keeps the one there was. A
    // logout drops it only when it succeeds: refused with code 105 the session stays, while the
    // row with null data ends without one.
    bool sid_after = false;  // whether the client holds a session afterwards
  };
  const std::string pw(kPassword);
  const std::vector<Case> cases = {
      {"wrong password", "{}", "wrong", "login", "API error: code 400 - None", false},
      {"login refused without error", R"({"login":"fail-bare"})", pw, "login", "API error: code -1 - None",
       false},
      {"login reply without data", R"({"login":"no-data"})", pw, "login",
       "Invalid response format: Missing data field", false},
      {"login reply with empty data", R"({"login":"data:{}"})", pw, "login",
       "Invalid response format: Missing sid in response", false},
      {"login sid not a text", R"({"login":"data:{\"sid\":42}"})", pw, "login",
       "Invalid response format: Missing sid in response", false},
      {"login reply cut off", R"({"login":"malformed"})", pw, "login",
       "Invalid response format: the reply is not valid JSON (incomplete JSON)", false},
      {"login success as text", R"({"login":"body:{\"success\":\"yes\",\"data\":{\"sid\":\"x\"}}"})", pw,
       "login", "Invalid response format: 'success' is a string, expected a boolean", false},
      {"information without hostname", R"({"info":"data:{\"is_manager\":true,\"support_sharing\":true}"})",
       pw, "info", "Invalid response format: 'data.hostname' is missing", true},
      {"information without data", R"({"info":"no-data"})", pw, "info",
       "Invalid response format: Missing data field", true},
      {"information refused", R"({"info":"fail:119"})", pw, "info", "API error: code 119 - None", true},
      {"logout refused", R"({"logout":"fail:105"})", pw, "logout", "API error: code 105 - None", true},
      {"logout with data", R"({"logout":"data:{}"})", pw, "logout",
       "Invalid response format: 'data' is an object, expected no value (absent or null)", true},
      {"logout with null data", R"({"logout":"body:{\"success\":true,\"data\":null}"})", pw, "logout", "ok",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fault and the sessions of the previous row, since SetUp runs only once for the
    // whole table.
    fake_->reset();
    // Wraps the row's object: {"info":"no-data"} is sent as {"faults":{"info":"no-data"}}.
    fake_->control(R"({"faults":)" + c.faults + "}");
    auto nas = client();
    auto result = outcome(loop_.run(nas.login("operator", c.password)));
    // The other calls need a session, so the login has to succeed first and its result is then
    // replaced by that of the call under test.
    if (c.call != "login") {
      ASSERT_EQ(result, "ok");
      result = c.call == "info" ? outcome(loop_.run(nas.get_info())) : outcome(loop_.run(nas.logout()));
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(nas.sid().has_value(), c.sid_after);
  }
}

TEST_F(NasClientTest, ErrorStatusQuotesTheBodyWithSecretsMasked) {
  fake_->control(R"({"faults":{"login":"status:503"}})");
  // Created before the login, so that the lines logged during the call are captured; the filter
  // lets debug lines of this target through.
  log::LogCapture capture("vestrel::synology=debug");
  auto nas = client();
  const auto result = loop_.run(nas.login("operator", std::string(kPassword)));
  ASSERT_FALSE(result);
  // The fake's error page echoes the request line, password included.
  const std::string page =
      "<html><head><title>503</title></head><body><h1>503</h1><p>The server could not handle GET "
      "/webapi/auth.cgi?api=SYNO.API.Auth&version=3&method=login&account=operator&passwd=********"
      "&session=FileStation&format=sid</p></body></html>";
  // The status takes the place of the API code, and the body appears as a quoted text inside
  // Some(...), where the other failures show None.
  EXPECT_EQ(result.error().display(), "API error: code 503 - Some(\"" + page + "\")");
  // The same masked page is expected in the log, so masking has to cover the body in both places
  // and not just the request URL.
  EXPECT_THAT(capture.messages(), ::testing::Contains("Error response: " + page));
  EXPECT_THAT(capture.text(), Not(HasSubstr(kPassword)));
}

TEST_F(NasClientTest, DebugLinesMaskPasswordAndSession) {
  log::LogCapture capture("vestrel::synology=debug");
  auto nas = client();
  ASSERT_EQ(outcome(loop_.run(nas.login("operator", std::string(kPassword)))), "ok");
  ASSERT_EQ(outcome(loop_.run(nas.get_info())), "ok");
  ASSERT_EQ(outcome(loop_.run(nas.logout())), "ok");

  const auto messages = capture.messages();
  // Two lines for each of the three calls, the request and then its response. Fatal, because the
  // checks below use fixed positions.
  ASSERT_EQ(messages.size(), 6u);
  const auto base = fake_->base_url();
  EXPECT_EQ(messages[0], "Request URL: " + base +
                             "/webapi/auth.cgi?api=SYNO.API.Auth&version=3&method=login&account=operator"
                             "&passwd=********&session=FileStation&format=sid");
  // The reply to a login carries secrets of its own: both sid and synotoken have to be masked,
  // while the rest of the JSON stays readable.
  EXPECT_EQ(messages[1],
            R"(Response: {"data":{"did":"ZCRbhBpIgS5I2d4vMv2ZQhxVwqOdkE_vFzX9nSm0","is_portal_port":false,)"
            R"("sid":"********","synotoken":"********"},"success":true})");
  EXPECT_EQ(messages[2],
            "Request URL: " + base +
                "/webapi/entry.cgi?api=SYNO.FileStation.Info&version=2&method=get&_sid=********");
  // Only the beginning is compared; the point here is that the reply is logged, and get_info's
  // result is tested elsewhere in this suite.
  EXPECT_THAT(messages[3], ::testing::StartsWith(R"(Response: {"data":{"enable_list_usergrp":false,)"));
  EXPECT_EQ(
      messages[4],
      "Request URL: " + base +
          "/webapi/auth.cgi?api=SYNO.API.Auth&version=1&method=logout&session=FileStation&_sid=********");
  EXPECT_EQ(messages[5], R"(Response: {"success":true})");
  // Searches the whole captured text, which also covers places that the line-by-line checks do not
  // compare.
  EXPECT_THAT(capture.text(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(capture.text(), Not(HasSubstr(kSid)));
}

TEST_F(NasClientTest, RepliesEchoingSecretsShowThemMaskedByValue) {
  // A NAS, or a proxy in front of it, may echo the request in any shape: decoded, encoded, as
  // JSON members or inside a page that is no JSON at all.
  const std::string spaced = "s3cret Pass/1";
  struct Case {
    const char* name;
    const char* call;      // the call answered by `reply`; "info" follows a real login
    std::string password;  // the login's
    std::string reply;     // the fault, as the fake takes it
    std::string display;   // the call's error
    std::string logged;    // the debug line of the answer
  };
  const std::vector<Case> cases = {
      {"decoded, a blank inside", "login", spaced,
       "reply:500:refused passwd=s3cret Pass/1&session=FileStation",
       R"(API error: code 500 - Some("refused passwd=********&session=FileStation"))",
       "Error response: refused passwd=********&session=FileStation"},
      {"percent- and form-encoded", "login", spaced, "reply:500:echo s3cret%20Pass%2F1 and s3cret+Pass%2f1",
       R"(API error: code 500 - Some("echo ******** and ********"))",
       "Error response: echo ******** and ********"},
      {"a JSON error object echoing passwd", "login", spaced,
       R"(reply:500:{"error":{"code":400,"passwd":"s3cret Pass/1"}})",
       R"(API error: code 500 - Some("{\"error\":{\"code\":400,\"passwd\":\"********\"}}"))",
       R"(Error response: {"error":{"code":400,"passwd":"********"}})"},
      {"JSON-escaped in another member", "login", R"(s3"c\ret)",
       R"(reply:500:{"error":{"code":400,"echo":"s3\"c\\ret"}})",
       R"(API error: code 500 - Some("{\"error\":{\"code\":400,\"echo\":\"********\"}}"))",
       R"(Error response: {"error":{"code":400,"echo":"********"}})"},
      {"a password too short to mask by value, as a passwd member", "login", "ab",
       R"(reply:500:{"error":{"code":400,"passwd":"ab"}})",
       R"(API error: code 500 - Some("{\"error\":{\"code\":400,\"passwd\":\"********\"}}"))",
       R"(Error response: {"error":{"code":400,"passwd":"********"}})"},
      {"a page that is not JSON, with the session and the password", "info", std::string(kPassword),
       "reply:403:<p>Session " + std::string(kSid) + " of operator (s3cret-Pass) has expired</p>",
       R"(API error: code 403 - Some("<p>Session ******** of operator (********) has expired</p>"))",
       "Error response: <p>Session ******** of operator (********) has expired</p>"},
      {"a 200 answer that is not JSON, with the session", "info", std::string(kPassword),
       "body:session=" + std::string(kSid) + " expired", "", "Response: session=******** expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets::forget_all();
    fake_->reset();
    fake_->control(boost::json::serialize(boost::json::object{{"faults", {{c.call, c.reply}}}}));
    auto nas = client();
    log::LogCapture capture("vestrel::synology=debug");
    std::string display = outcome(loop_.run(nas.login("operator", c.password)));
    if (std::string_view(c.call) == "info") {
      ASSERT_EQ(display, "ok");
      display = outcome(loop_.run(nas.get_info()));
    }
    if (!c.display.empty()) {
      EXPECT_EQ(display, c.display);
    }
    EXPECT_THAT(capture.messages(), ::testing::Contains(c.logged));
    for (const auto& text : {capture.text(), display}) {
      EXPECT_THAT(text, Not(HasSubstr(c.password)));
      EXPECT_THAT(text, Not(HasSubstr(kSid)));
    }
  }
  secrets::forget_all();
}

TEST_F(NasClientTest, TransportFailuresAreHttpErrorsWithoutSecrets) {
  const auto port = std::to_string(synology_test::free_port());
  struct Case {
    const char* name;
    std::string base_url;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"connection refused", "http://127.0.0.1:" + port,
       "HTTP error: error sending request for url (http://127.0.0.1:" + port +
           "/webapi/auth.cgi?api=SYNO.API.Auth&version=3&method=login&account=operator&passwd=********"
           "&session=FileStation&format=sid)"},
      {"no scheme", "127.0.0.1:" + port, "HTTP error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nas = NasClient::create(loop_.executor(), c.base_url);
    const auto result = loop_.run(nas.login("operator", std::string(kPassword)));
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<NasError::Http>(result.error().detail()));
    const auto error = result.error().to_error();
    EXPECT_THAT(error.message(), ::testing::StartsWith(c.message_prefix));
    ASSERT_NE(error.cause(), nullptr);  // the HTTP client's own error
    EXPECT_EQ("HTTP error: " + error.cause()->message(), error.message());
    for (const auto& text : error.cause_chain()) EXPECT_THAT(text, Not(HasSubstr(kPassword)));
    EXPECT_FALSE(nas.sid());
  }
}

TEST_F(NasClientTest, EachRequestIsLimitedInTotal) {
  struct Case {
    const char* name;
    std::string faults;
    std::string call;
  };
  // A stalled export body shows that the limit covers reading the reply, not just its headers.
  const std::vector<Case> cases = {
      {"login never answered", R"({"login":"stall"})", "login"},
      {"export body stalls", R"({"export":"stall-body"})", "export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->control(R"({"faults":)" + c.faults + "}");
    // 300 ms keeps the test short; each row must end through this limit, because the fake does not
    // complete the reply.
    auto nas = client(300ms);
    const auto started = std::chrono::steady_clock::now();
    std::string result;
    if (c.call == "login") {
      result = outcome(loop_.run(nas.login("operator", std::string(kPassword))));
    } else {
      // This login runs under the same limit but is answered normally, as the row sets a fault for
      // the export only.
      ASSERT_EQ(outcome(loop_.run(nas.login("operator", std::string(kPassword)))), "ok");
      result = outcome(loop_.run(export_spreadsheet(nas, "882614125167948399", "Schedule.osheet")));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Running out of time is reported as a transport error, in the same form as a refused
    // connection.
    EXPECT_THAT(result, ::testing::StartsWith("HTTP error: "));
    EXPECT_THAT(result, Not(HasSubstr(kPassword)));
    EXPECT_THAT(result, Not(HasSubstr(kSid)));
    // Wide enough for a slow machine, yet far below the default of 30 s, so a client that ignored
    // its own limit would fail here.
    EXPECT_LT(elapsed, 5s);
  }
}

TEST_F(NasClientTest, DefaultLimitIsThirtySecondsAndErrorUrlsAreMasked) {
  // Creating the client for an https NAS sets up nothing yet: TLS comes with the first request.
  const auto nas = NasClient::create(loop_.executor(), "https://nas.example:5001");
  EXPECT_EQ(nas.http_options().timeout, std::chrono::milliseconds(30s));
  ASSERT_TRUE(nas.http_options().redact_url);
  EXPECT_EQ(nas.http_options().redact_url("https://n/webapi/auth.cgi?passwd=pw&_sid=s&x=1"),
            "https://n/webapi/auth.cgi?passwd=********&_sid=********&x=1");
}

}  // namespace
}  // namespace vestrel::synology
