// Every answer of `vestrel --web`, whatever wrote it and whatever it carries, forbids other sites
// to frame the dashboard and carries the page's content policy; and the server answers to the
// hosts of WEB_HOSTNAMES besides the addresses and localhost.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "web_probe.hpp"

namespace vestrel::web_test {
namespace {

namespace fs = std::filesystem;

// The policy as a browser reads it: framing by no one, nothing inline.
void expect_policy(const std::optional<std::string>& frame_options,
                   const std::optional<std::string>& policy) {
  EXPECT_EQ(frame_options.value_or("(none)"), "DENY");
  const std::string text = policy.value_or("");
  EXPECT_NE(text.find("frame-ancestors 'none'"), std::string::npos) << text;
  EXPECT_NE(text.find("default-src 'none'"), std::string::npos) << text;
  EXPECT_NE(text.find("script-src 'self'"), std::string::npos) << text;
  EXPECT_EQ(text.find("unsafe"), std::string::npos) << text;
}

TEST(WebProgramHeaders, EveryKindOfAnswerForbidsFramingAndCarriesThePolicy) {
  testing::TempDir cwd;
  const fs::path fonts = cwd.path() / "src/static/fontawesome/webfonts";
  fs::create_directories(fonts);
  fs::copy_file(
      testing::source_dir() / "node_modules/@fortawesome/fontawesome-free/webfonts/fa-solid-900.woff2",
      fonts / "fa-solid-900.woff2");
  WebServer vestrel({}, cwd.path().string());
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool head = false;
  };
  const std::vector<std::pair<std::string, std::string>> cross = {{"Origin", "http://elsewhere.example"}};
  const Case cases[] = {
      {"the page", request_text("GET", "/"), 200},
      {"the page by HEAD", request_text("HEAD", "/"), 200, true},
      {"an embedded stylesheet", request_text("GET", "/static/style.css"), 200},
      {"the icon stylesheet", request_text("GET", "/static/fontawesome/all.min.css"), 200},
      {"an image", request_text("GET", "/assets/logo.png"), 200},
      {"the icon", request_text("GET", "/favicon.ico"), 200},
      {"a font from disk", request_text("GET", "/static/fontawesome/webfonts/fa-solid-900.woff2"), 200},
      {"a part of a font",
       request_text("GET", "/static/fontawesome/webfonts/fa-solid-900.woff2", {{"Range", "bytes=0-9"}}), 206},
      {"a missing font", request_text("GET", "/static/fontawesome/webfonts/none.woff2"), 404},
      {"the API", request_text("GET", "/api/status"), 200},
      {"the health check", request_text("GET", "/healthz"), 200},
      {"an unknown path", request_text("GET", "/index.html"), 404},
      {"another method", request_text("POST", "/"), 405},
      {"a cross-site action", request_text("POST", "/api/cleanup", cross), 403},
      {"an unknown host", request_text("GET", "/", {{"Host", "evil.example:3000"}}), 421},
      {"a request that is not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"a body too long", "POST /api/cleanup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(vestrel.port());
    connection.send(c.request);
    const auto answer = connection.read(c.head);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    expect_policy(answer->header("x-frame-options"), answer->header("content-security-policy"));
  }

  // A stream: its head goes out before any event.
  Connection stream(vestrel.port());
  stream.send(request_text("GET", "/api/events"));
  const auto head = stream.read_through("\r\n\r\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_NE(head->find("Content-Type: text/event-stream"), std::string::npos) << *head;
  EXPECT_NE(head->find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos) << *head;
}

TEST(WebProgramHeaders, TheLoginRefusalCarriesThemToo) {
  WebServer vestrel({{"WEB_PASSWORD", std::string("secret")}});
  const Answer refused = fetch(vestrel.port(), "GET", "/");
  EXPECT_EQ(refused.status, 401);
  expect_policy(refused.header("x-frame-options"), refused.header("content-security-policy"));
}

// WEB_HOSTNAMES from the environment: its names are answered, in any case and with any port,
// GET and POST alike; any other name gets 421 with the name and the setting.
TEST(WebProgramHeaders, HostsOutsideWebHostnamesAreRefused) {
  WebServer vestrel({{"WEB_HOSTNAMES", std::string("Vestrel.Studio.Example, render-desk")}});
  struct Case {
    const char* host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", 200},
      {"[::1]:3000", 200},
      {"localhost:3000", 200},
      {"vestrel.studio.example:3000", 200},
      {"VESTREL.studio.example", 200},
      {"render-desk", 200},
      {"evil.example:3000", 421},
      {"studio.example", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Answer get = fetch(vestrel.port(), "GET", "/api/status", {{"Host", c.host}});
    EXPECT_EQ(get.status, c.status);
    // Stopping nothing: the render server of this configuration holds no jobs it could reach.
    const Answer post = fetch(vestrel.port(), "POST", "/api/jobs/none/stop", {{"Host", c.host}});
    if (c.status == 421) {
      EXPECT_EQ(post.status, 421);
      const std::string name = std::string(c.host).substr(0, std::string(c.host).find(':'));
      for (const Answer* answer : {&get, &post}) {
        EXPECT_EQ(answer->body,
                  "Misdirected request: host '" + name + "' is not localhost or a name in WEB_HOSTNAMES");
        EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
      }
    } else {
      EXPECT_NE(post.status, 421);
    }
  }
}

}  // namespace
}  // namespace vestrel::web_test
