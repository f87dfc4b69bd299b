// The process's secrets masked by value: every form a peer may echo a value in, URL user info,
// values too short to mask, slots that replace their value, and the logging sink.
#include "core/secrets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/logging.hpp"

namespace vestrel::secrets {
namespace {

// A password with a blank, a quote, a backslash and a slash: each form of it differs.
constexpr std::string_view kPassword = R"(Pw "9\ x/z)";
constexpr std::string_view kSid = "SidAbc123";

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { forget_all(); }
  void TearDown() override { forget_all(); }
};

TEST_F(Secrets, EveryFormOfARememberedValueIsMasked) {
  remember(Slot::NasPassword, kPassword);
  remember(Slot::NasSession, kSid);
  remember(Slot::WebPassword, "ab");  // too short to mask
  struct Case {
    const char* name;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"as it is", R"(login for "operator" with Pw "9\ x/z refused)",
       R"(login for "operator" with ******** refused)"},
      {"JSON-escaped", R"({"passwd":"Pw \"9\\ x/z","code":400})", R"({"passwd":"********","code":400})"},
      {"JSON-escaped with the solidus", R"({"p":"Pw \"9\\ x\/z"})", R"({"p":"********"})"},
      {"percent-encoded, upper hex", "passwd=Pw%20%229%5C%20x%2Fz&x=1", "passwd=********&x=1"},
      {"percent-encoded, lower hex", "passwd=Pw%20%229%5c%20x%2fz&x=1", "passwd=********&x=1"},
      {"form-encoded, upper hex", "passwd=Pw+%229%5C+x%2Fz&x=1", "passwd=********&x=1"},
      {"form-encoded, lower hex", "passwd=Pw+%229%5c+x%2fz&x=1", "passwd=********&x=1"},
      {"two values side by side", R"(SidAbc123Pw "9\ x/z, again SidAbc123)",
       "****************, again ********"},
      {"at both ends", "SidAbc123 and SidAbc123", "******** and ********"},
      {"a text shorter than any value", "Sid", "Sid"},
      {"a value cut short", "SidAbc12 SidAbc1234", "SidAbc12 ********4"},
      {"a value too short to mask", "ab cab tab", "ab cab tab"},
      {"nothing secret", "Submitted 3 jobs", "Submitted 3 jobs"},
      {"URL user info", "error sending request for url (http://farm:p%40ss@10.0.0.1:3000/api/v1/jobs)",
       "error sending request for url (http://********@10.0.0.1:3000/api/v1/jobs)"},
      {"user info with an @ in the password, two URLs", "https://u:a@b@h/x and http://v@h2:1/",
       "https://********@h/x and http://********@h2:1/"},
      {"an @ after the authority", "http://host:3000/a@b?c=d@e", "http://host:3000/a@b?c=d@e"},
      {"an address, no URL", "write to ops@example.com", "write to ops@example.com"},
      {"user info already masked", "http://********@h/", "http://********@h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask(c.text), c.masked);
    EXPECT_EQ(needs_mask(c.text), c.masked != c.text);
  }
}

TEST_F(Secrets, SlotsReplaceTheirValue) {
  struct Step {
    std::string_view sid;  // remembered as the session
    const char* text;      // then masked
    const char* masked;
  };
  const Step steps[] = {
      {"SidOld-111", "SidOld-111 SidNew-222", "******** SidNew-222"},
      {"SidNew-222", "SidOld-111 SidNew-222", "SidOld-111 ********"},
      {"", "SidOld-111 SidNew-222", "SidOld-111 SidNew-222"},
  };
  remember(Slot::NasPassword, "kept-password");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sid);
    remember(Slot::NasSession, s.sid);
    EXPECT_EQ(mask(s.text), s.masked);
    EXPECT_EQ(mask("kept-password"), "********");
  }
}

TEST_F(Secrets, TheUrlPasswordIsRememberedDecoded) {
  struct Case {
    const char* url;
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"http://farm:Pa55%20w0rd@h:3000/api/v1/jobs", "echo: Pa55 w0rd", "echo: ********"},
      {"http://farm:Pa55@w0rd@h/", "echo: Pa55@w0rd", "echo: ********"},
      {"http://farm@h/", "echo: farm", "echo: farm"},  // a user alone is no secret
      {"http://h/", "echo: Pa55 w0rd", "echo: Pa55 w0rd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    remember_url_password(Slot::RenderUrl, c.url);
    EXPECT_EQ(mask(c.text), c.masked);
  }
}

TEST_F(Secrets, AValueOfTheCallerIsMaskedWithTheRemembered) {
  remember(Slot::RenderSecret, "remembered");
  EXPECT_EQ(mask(R"(x "a\"b" remembered y)", R"(a"b)"), R"(x "********" ******** y)");
  EXPECT_EQ(mask("a b", "a"), "******** b");  // the caller's own value, whatever its length
}

TEST_F(Secrets, NoLogRecordCarriesAValue) {
  remember(Slot::RenderSecret, kPassword);
  {
    log::LogCapture capture("info");
    log::info("vestrel::web", R"(answer: {{"nexrender-secret":"{}"}})", R"(Pw \"9\\ x/z)");
    log::write_text(log::Level::Error, "vestrel", "echo: Pw+%229%5C+x%2Fz");
    log::info("vestrel", "url: http://u:p@h/");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{R"(answer: {"nexrender-secret":"********"})",
                                                            "echo: ********", "url: http://********@h/"}));
  }
  // The operator's pattern sees the masked record: it cannot be used to probe a secret.
  log::LogCapture capture("info/Pw");
  log::info("vestrel", "echo: {}", kPassword);
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(Secrets, MaskingWhileValuesChange) {
  // Readers keep the values they last took while a writer replaces them: nothing may be freed
  // under them, and each text is masked for one set of values or the next.
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&done] {
      while (!done.load()) {
        const auto out = mask("SidOne-1111 SidTwo-2222");
        ASSERT_TRUE(out == "******** SidTwo-2222" || out == "SidOne-1111 ********" ||
                    out == "SidOne-1111 SidTwo-2222")
            << out;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) remember(Slot::NasSession, i % 2 == 0 ? "SidOne-1111" : "SidTwo-2222");
  done = true;
}

}  // namespace
}  // namespace vestrel::secrets
