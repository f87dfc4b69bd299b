// The hint that follows a failed run's report: which failures get one, and its words, from
// errors made the way the NAS client, the HTTP client and the configuration make them.
#include "run/failure_hint.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "synology/nas_error.hpp"

namespace vestrel {
namespace {

using synology::NasError;

Config hint_settings() {
  Config config;
  config.nas_fqdn = "https://nas.example.lan:5001/";
  config.nexrender_api_url = "http://render.example.lan:3050/api/v1/jobs";
  return config;
}

// An HTTP client's failure to reach `url`, as the client makes it.
Error unsent_to(const std::string& url, const std::string& cause, http::SendFault fault) {
  // The kind of failure travels as a code on the outer error, while the cause beneath it is plain
  // text. The same message without a code is expected to give no hint in
  // FailuresWithoutAKnownCodeGetNone, so with_code is what makes a fault recognisable.
  return Error("error sending request for url (" + url + ")", Error(cause)).with_code(fault);
}

// Each code is turned into an error by to_login_error, the route that marks it as coming from the
// login. Code 400 must then read "the NAS refused the login (DSM code 400: no such account or
// wrong password); check NAS_USER and NAS_PASS".
TEST(FailureHint, DsmLoginCodesNameTheAccountSettings) {
  struct Case {
    std::int64_t code;
    std::string hint;
  };
  // The prefix leaves a parenthesis open. Each case's text starts with the code and closes it
  // after the code's meaning, so the two parts only form a full sentence together.
  const std::string prefix = "the NAS refused the login (DSM code ";
  const std::vector<Case> cases = {
      {400, "400: no such account or wrong password); check NAS_USER and NAS_PASS"},
      {401,
       "401: the account is disabled); enable the account in NAS_USER on the NAS, or set another in "
       "NAS_USER and NAS_PASS"},
      {402,
       "402: permission denied); allow the account in NAS_USER to use DSM's applications (File "
       "Station, Synology Office) on the NAS"},
      {403,
       "403: the account asks for a two-step verification code); turn two-step verification off for "
       "the account in NAS_USER, or set NAS_USER and NAS_PASS to an account without it"},
      {404,
       "404: the two-step verification code was refused); turn two-step verification off for the "
       "account in NAS_USER, or set NAS_USER and NAS_PASS to an account without it"},
      {406,
       "406: the NAS enforces two-step verification for the account); exempt the account in NAS_USER "
       "from the enforced two-step verification, or set NAS_USER and NAS_PASS to one that is"},
      {407,
       "407: the NAS blocks this machine's address); remove this machine's address from the NAS's "
       "block list (too many failed logins block it), then check NAS_USER and NAS_PASS"},
      {408,
       "408: the password has expired and cannot be changed); renew the password of the account in "
       "NAS_USER on the NAS, and put the new one in NAS_PASS"},
      {409,
       "409: the password has expired); change the password of the account in NAS_USER on the NAS, "
       "and put the new one in NAS_PASS"},
      {410,
       "410: the password must be changed); change the password of the account in NAS_USER on the "
       "NAS, and put the new one in NAS_PASS"},
      // Common codes mean the same at the login as anywhere.
      {105,
       "105: the session has no permission for this call); give the account in NAS_USER access to the "
       "schedule spreadsheet in NAS_FILE and to File Station and Synology Office"},
  };
  // The hint's options take a pointer to the settings, so they need a named object that lives
  // through the whole loop.
  const auto config = hint_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Error error = NasError::dsm(c.code).to_login_error();
    // The hint is worked out beside the error and must not change its report. The one-argument
    // dsm() has no error object to quote, which is why the message ends in "None".
    EXPECT_EQ(error.message(), "API error: code " + std::to_string(c.code) + " - None") << "the report stays";
    EXPECT_EQ(failure_hint(error, {.config = &config}), prefix + c.hint);
  }
}

// These errors take the to_error route, so the hint opens with "the NAS refused a request" and not
// with the login's words. Code 105 is in both tables with the same meaning and advice, and only
// that opening differs.
TEST(FailureHint, CommonDsmCodesOfAnyCall) {
  struct Case {
    std::int64_t code;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {105,
       "the NAS refused a request (DSM code 105: the session has no permission for this call); give the "
       "account in NAS_USER access to the schedule spreadsheet in NAS_FILE and to File Station and "
       "Synology Office"},
      {106,
       "the NAS refused a request (DSM code 106: the session timed out); run again; if it keeps "
       "happening, look at the NAS's session time-out"},
      {107,
       "the NAS refused a request (DSM code 107: the session was ended by a second login of the same "
       "account); run again, and keep other programs from logging in as the account in NAS_USER while "
       "a run goes on"},
      {119,
       "the NAS refused a request (DSM code 119: the NAS does not know the session id); run again; if "
       "it keeps happening, check that NAS_FQDN names the NAS itself and not a proxy that drops the "
       "session"},
  };
  const auto config = hint_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The envelope's refusal, and the spreadsheet calls' own, which quote DSM's error object.
    for (const auto& error :
         {NasError::dsm(c.code).to_error(),
          NasError::dsm(c.code, "Some({\"code\":" + std::to_string(c.code) + "})").to_error()}) {
      // Both forms of the error must give the same hint, so a quoted error object in the message
      // has no say in the result.
      EXPECT_EQ(failure_hint(error, {.config = &config}), c.hint);
      // A layer that says what it was doing keeps the hint.
      EXPECT_EQ(failure_hint(error.context("Failed to export"), {.config = &config}), c.hint);
    }
  }
}

// A number alone never earns a hint here. 408 has one at the login but not from another call, and
// 105 has one as a DSM code but not as an HTTP status. The result must be nullopt, so that a
// caller can tell "no hint" from a text.
TEST(FailureHint, FailuresWithoutAKnownCodeGetNone) {
  struct Case {
    const char* name;
    Error error;
  };
  const std::vector<Case> cases = {
      // FileStation's 408 is "no such file", no expired password: login codes hold for the login only.
      {"a login code from another call", NasError::dsm(408, "Some({\"code\":408})").to_error()},
      {"an HTTP status at the login", NasError::api(400, "Bad Request").to_login_error()},
      {"an HTTP status of a common code's number", NasError::api(105, "").to_error()},
      {"an unknown login code", NasError::dsm(499).to_login_error()},
      {"an unknown common code", NasError::dsm(100).to_error()},
      {"a reply without sid", NasError::invalid_response_format("Missing sid in response").to_login_error()},
      {"a plain failure", Error("File 'Missing.osheet' not found")},
      {"a connection fault to neither peer",
       unsent_to("http://elsewhere.example.lan/", "Connection refused", http::SendFault::refused)},
      {"a connection failure of no known kind",
       NasError::http(Error("error sending request for url (https://nas.example.lan:5001/webapi/entry.cgi)",
                            Error("connection reset")))
           .to_error()},
  };
  // The settings are supplied even though no hint is expected. A missing hint then comes from the
  // error itself and not from the lack of a peer to compare its URL with.
  const auto config = hint_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_hint(c.error, {.config = &config}), std::nullopt);
  }
}

// The URL in the failed request picks the peer, and with it the setting to name; the fault picks
// the advice. A refused connection to port 5001 of the NAS host therefore names NAS_FQDN, and the
// same fault on port 3050 of the render host names NEXRENDER_API_URL.
TEST(FailureHint, ConnectionFaultsNameThePeersSettingAndAddress) {
  struct Case {
    const char* name;
    Error error;
    std::string hint;
  };
  // The request has a path and a query, but the expected hints show only nas.example.lan:5001 and
  // the setting's own value. Nothing else of the request's URL may get into the hint.
  const std::string nas_url =
      "https://nas.example.lan:5001/webapi/auth.cgi?api=SYNO.API.Auth&passwd=********";
  // This equals the configured address. One case appends "/abc" to it, so a single job's address
  // under the collection must still be taken for the render server.
  const std::string jobs_url = "http://render.example.lan:3050/api/v1/jobs";
  // NAS faults reach the hint wrapped in a NasError and sent along the login route, while the
  // render server's cases are the HTTP client's bare errors. The fault code has to be found
  // through both.
  const auto nas = [&](std::string cause, http::SendFault fault) {
    return NasError::http(unsent_to(nas_url, std::move(cause), fault)).to_login_error();
  };
  const std::vector<Case> cases = {
      {"NAS refuses", nas("Connection refused", http::SendFault::refused),
       "nothing accepts connections at nas.example.lan:5001, where NAS_FQDN (https://nas.example.lan:5001/) "
       "says the NAS is; check that the NAS is running and that NAS_FQDN names its host and port"},
      {"NAS does not answer", nas("operation timed out", http::SendFault::timed_out),
       "the NAS at nas.example.lan:5001 (NAS_FQDN) did not answer in time; check that it is running and "
       "reachable from this machine (a firewall may drop the connection) and that NAS_FQDN names its host "
       "and port"},
      {"NAS TLS fails", nas("certificate verify failed: self-signed certificate", http::SendFault::tls),
       "the secure connection to the NAS at nas.example.lan:5001 (NAS_FQDN) failed; check that NAS_FQDN "
       "starts with the scheme its port speaks (https only where the NAS serves TLS) and that this machine "
       "trusts the NAS's certificate (SSL_CERT_FILE or SSL_CERT_DIR name more trusted certificates)"},
      {"NAS name unknown", nas("dns error: Host not found", http::SendFault::dns),
       "the host name of the NAS in NAS_FQDN (https://nas.example.lan:5001/) could not be resolved; check "
       "its spelling and this machine's DNS"},
      {"NAS unreachable", nas("No route to host", http::SendFault::unreachable),
       "there is no route to the NAS at nas.example.lan:5001 (NAS_FQDN); check NAS_FQDN and this machine's "
       "network"},
      {"render server refuses", unsent_to(jobs_url, "Connection refused", http::SendFault::refused),
       "nothing accepts connections at render.example.lan:3050, where NEXRENDER_API_URL "
       "(http://render.example.lan:3050/api/v1/jobs) says the render server is; check that the render "
       "server is running and that NEXRENDER_API_URL names its host and port"},
      {"render server's job refused",
       unsent_to(jobs_url + "/abc", "Connection refused", http::SendFault::refused).context("Failed to list"),
       "nothing accepts connections at render.example.lan:3050, where NEXRENDER_API_URL "
       "(http://render.example.lan:3050/api/v1/jobs) says the render server is; check that the render "
       "server is running and that NEXRENDER_API_URL names its host and port"},
      {"render server does not answer",
       unsent_to(jobs_url, "timed out after 5 s", http::SendFault::timed_out),
       "the render server at render.example.lan:3050 (NEXRENDER_API_URL) did not answer in time; check that "
       "it is running and reachable from this machine (a firewall may drop the connection) and that "
       "NEXRENDER_API_URL names its host and port, or allow it longer than NEXRENDER_TIMEOUT's 5 s"},
  };
  auto config = hint_settings();
  // The value comes back at the end of the render server's time-out hint as "NEXRENDER_TIMEOUT's 5
  // s". The NAS's time-out hint offers no such setting to raise.
  config.nexrender_timeout = std::chrono::seconds(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_hint(c.error, {.config = &config}), c.hint);
  }
  // Without the settings there is no peer to name.
  EXPECT_EQ(failure_hint(cases.front().error, {}), std::nullopt);
}

// The advice depends on whether a .env file was found, because the user must either add a line to
// an existing file or create one.
TEST(FailureHint, MissingSettingSaysWhichEnvFileWasRead) {
  // ConfigFault::missing carries no setting name, so the hint has to take NAS_FQDN from the
  // message text. Rewording "NAS_FQDN not set" where such errors are made would affect the hint.
  Error missing =
      Error("NAS_FQDN not set", Error("environment variable not found")).with_code(ConfigFault::missing);
  struct Case {
    const char* name;
    DotenvLoad dotenv;
    std::string hint;
  };
  // In the first case the file lies one folder above the one where the search began, and the hint
  // quotes the file's full path. In the second there is no file, so the hint quotes the starting
  // folder instead, as the place to put one.
  const std::vector<Case> cases = {
      {"read",
       {"/srv/vestrel/sub", "/srv/vestrel/.env", {"NAS_USER"}},
       "NAS_FQDN is in neither the environment nor /srv/vestrel/.env, the .env file read at start-up; add it "
       "there (.env.example, installed as /usr/share/vestrel/vestrel.env.example, lists every setting)"},
      {"none found",
       {"/srv/vestrel", std::nullopt, {}},
       "NAS_FQDN is not in the environment, and no .env file was found in /srv/vestrel or a folder above it; "
       "copy .env.example (installed as /usr/share/vestrel/vestrel.env.example) to .env there and fill it "
       "in, "
       "or set NAS_FQDN in the environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the .env result is passed. The hint cannot depend on finished settings, since a missing
    // one is the very failure it explains.
    EXPECT_EQ(failure_hint(missing, {.dotenv = &c.dotenv}), c.hint);
  }
  // A value that is set but unreadable is no missing setting.
  EXPECT_EQ(
      failure_hint(Error("NAS_USER not set", Error("environment variable was not valid unicode: \"\\xFF\"")),
                   {}),
      std::nullopt);
}

}  // namespace
}  // namespace vestrel
