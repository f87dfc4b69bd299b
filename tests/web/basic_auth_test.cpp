// The dashboard's login without sockets: base64, the Authorization header's forms, and the
// router asking for credentials on every route but the health check.
#include "web/basic_auth.hpp"

#include <gtest/gtest.h>

#include "routed.hpp"
#include "web/router.hpp"
#include "web_probe.hpp"

namespace vestrel::web {
namespace {

using namespace std::string_literals;
using web_test::basic_authorization;
using web_test::body_of;
using web_test::run;

TEST(Base64, DecodesTheStandardAlphabetStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"},
      {"QWxhZGRpbjpvcGVuIHNlc2FtZQ", "Aladdin:open sesame"},  // padding left out
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"w7xtbGF1dA==", "\xc3\xbcmlaut"},
      {"YQ=", std::nullopt},     // padding that does not complete a group
      {"YQ===", std::nullopt},   // too much padding
      {"YWJj=", std::nullopt},   // padding after a full group
      {"Y", std::nullopt},       // six bits make no byte
      {"YR==", std::nullopt},    // stray bits in the last character
      {"Y=Q=", std::nullopt},    // padding inside
      {"YW Jj", std::nullopt},   // a blank inside
      {"YWJj\n", std::nullopt},  // a line break
      {"-_-_", std::nullopt},    // the URL alphabet
      {"YWAj", "a`#"},
      {"YW\x00j"s, std::nullopt},  // the same with a NUL: all four bytes, refused for the NUL
      {"YWJj\xc3\xa4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64(c.text), c.decoded);
  }
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(BasicCredentials, OnlyTheExactUserAndPasswordMatch) {
  const std::string user = "desk";
  const std::string password = "p:ss wörd";
  struct Case {
    const char* name;
    std::string header;
    bool match;
  };
  const std::string right = basic_authorization(user, password);
  const std::string token = right.substr(6);
  const Case cases[] = {
      {"right credentials", right, true},
      {"scheme in another case", "bAsIc " + token, true},
      {"several blanks and surrounding blanks", "  Basic  \t" + token + " ", true},
      {"missing header", "", false},
      {"scheme alone", "Basic", false},
      {"scheme and blank", "Basic ", false},
      {"another scheme", "Bearer " + token, false},
      {"scheme without a blank", "Basic" + token, false},
      {"bad base64", "Basic !!!!", false},
      {"base64 with a blank inside", "Basic " + token.substr(0, 4) + " " + token.substr(4), false},
      {"no colon", "Basic ZGVza3B3", false},  // "deskpw"
      {"wrong user", basic_authorization("Desk", password), false},
      {"wrong password", basic_authorization(user, "p:ss word"), false},
      {"password too short", basic_authorization(user, "p:ss wör"), false},
      {"password too long", basic_authorization(user, password + "!"), false},
      {"empty password", basic_authorization(user, ""), false},
      {"both swapped", basic_authorization(password, user), false},
      {"two sets of credentials", right + ", " + right, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(basic_credentials_match(c.header, user, password), c.match) << c.header;
  }
  // A user name may be empty; the colon still separates it.
  EXPECT_TRUE(basic_credentials_match(basic_authorization("", "pw"), "", "pw"));
  EXPECT_FALSE(basic_credentials_match(basic_authorization("", "pw"), "x", "pw"));
}

TEST(Login, EveryRouteButTheHealthCheckAsksForCredentialsWhenAPasswordIsSet) {
  const Router router = make_router();
  WebState state;
  state.config.web_user = "vestrel";
  state.config.web_password = "hunter2";
  const std::vector<Header> good = {{"Authorization", basic_authorization("vestrel", "hunter2")}};
  const std::vector<Header> bad = {{"Authorization", basic_authorization("vestrel", "hunter3")}};
  struct Case {
    const char* method;
    const char* target;
    int without;  // status without credentials
    int with;     // and with them (no handler that needs a peer is run)
  };
  const Case cases[] = {
      {"GET", "/", 401, 200},
      {"HEAD", "/", 401, 200},
      {"GET", "/static/style.css", 401, 200},
      {"POST", "/", 401, 405},
      {"GET", "/api/generate", 401, 405},
      {"POST", "/api/jobs/not%20a%20uid/stop", 401, 400},
      {"POST", "/api/jobs/%2E%2E/retry", 401, 400},
      {"GET", "/api/jobs/x/retry", 401, 405},
      {"GET", "/api/jobs/retry-failed", 401, 405},
      {"GET", "/index.html", 401, 404},
      {"GET", "/static/fontawesome/webfonts/none.woff2", 401, 404},
      {"GET", "/healthz", 200, 200},
      {"HEAD", "/healthz", 200, 200},
      {"GET", "/healthz?probe", 200, 200},
      {"POST", "/healthz", 401, 405},
      {"GET", "/healthz/", 401, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const bool head = std::string_view(c.method) == "HEAD";
    for (const auto* headers : {static_cast<const std::vector<Header>*>(nullptr), &bad}) {
      const Response r = run(router, {c.method, c.target, headers ? *headers : std::vector<Header>{}}, state);
      EXPECT_EQ(r.status, c.without);
      if (c.without == 401) {
        EXPECT_EQ(r.header("WWW-Authenticate"), R"(Basic realm="Vestrel", charset="UTF-8")");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(body_of(r), "Unauthorized");
        EXPECT_EQ(r.omit_body, head);
        EXPECT_EQ(r.header("Allow"), "") << "a 401 tells nothing of the route";
      }
    }
    EXPECT_EQ(run(router, {c.method, c.target, good}, state).status, c.with);
  }

  // A cross-site POST with the right credentials is still refused, after the login.
  std::vector<Header> cross = good;
  cross.push_back({"Origin", "http://attacker.example"});
  cross.push_back({"Host", "127.0.0.1:3000"});
  EXPECT_EQ(run(router, {"POST", "/api/generate", cross}, state).status, 403);
  EXPECT_FALSE(state.last_generation->value().has_value());
  // And without them the request is refused before it could start anything.
  EXPECT_EQ(run(router, {"POST", "/api/generate", {}}, state).status, 401);
  EXPECT_FALSE(state.last_generation->value().has_value());
}

TEST(Login, NoPasswordMeansNoLogin) {
  const Router router = make_router();
  WebState state;  // WEB_PASSWORD unset, or empty, which load_config reads as unset
  EXPECT_EQ(run(router, {"GET", "/", {}}, state).status, 200);
  EXPECT_EQ(run(router, {"GET", "/", {{"Authorization", "Basic !!!"}}}, state).status, 200);
}

}  // namespace
}  // namespace vestrel::web
