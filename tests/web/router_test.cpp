// Routing without sockets: the table, paths with parameters, 404/405/HEAD, the query, embedded
// files, cross-site refusals and the tracing lines.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/logging.hpp"
#include "process.hpp"
#include "routed.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace vestrel::web {
namespace {

namespace asio = boost::asio;
using web_test::body_of;
using web_test::run;

// Asks match() directly, so no handler runs and status 0 only says that a route was found. A path
// the table knows under another method gives 405 with the methods it does take; a path it doesn't
// know gives 404 whatever the method.
TEST(RouteTable, MethodsAndPathsMatchExactly) {
  const Router router = make_router();
  struct Case {
    const char* method;
    const char* path;
    int status;         // 0: a handler takes it
    const char* allow;  // for 405
  };
  // Some rows differ only in how a path is cut into segments. "/api/jobs/stop-all" is a route of
  // its own, while "/api/jobs/stop-all/stop" fits the parameter route with "stop-all" as the uid.
  // The webfonts route takes any depth below it, but only after a slash, so "webfontsX" is
  // unknown. A GET route also takes HEAD, which is why its Allow value names both.
  const Case cases[] = {
      {"GET", "/", 0, ""},
      {"HEAD", "/", 0, ""},
      {"POST", "/", 405, "GET,HEAD"},
      {"GET", "/favicon.ico", 0, ""},
      {"GET", "/static/style.css", 0, ""},
      {"GET", "/static/app.js", 0, ""},
      {"GET", "/static/schedule.js", 0, ""},
      {"GET", "/static/fontawesome/all.min.css", 0, ""},
      {"GET", "/assets/logo.png", 0, ""},
      {"DELETE", "/assets/logo.png", 405, "GET,HEAD"},
      {"GET", "/api/jobs", 0, ""},
      {"POST", "/api/jobs", 405, "GET,HEAD"},
      {"POST", "/api/generate", 0, ""},
      {"GET", "/api/generate", 405, "POST"},
      {"HEAD", "/api/generate", 405, "POST"},
      {"POST", "/api/cleanup", 0, ""},
      {"PUT", "/api/cleanup", 405, "POST"},
      {"GET", "/api/status", 0, ""},
      {"POST", "/api/jobs/stop-all", 0, ""},
      {"GET", "/api/jobs/stop-all", 405, "POST"},
      {"POST", "/api/jobs/retry-failed", 0, ""},
      {"GET", "/api/jobs/retry-failed", 405, "POST"},
      {"POST", "/api/jobs/Xk3-_9/stop", 0, ""},
      {"POST", "/api/jobs/Xk3-_9/retry", 0, ""},
      {"POST", "/api/jobs/stop-all/stop", 0, ""},  // a uid like any other, for the handler to look up
      {"POST", "/api/jobs//stop", 0, ""},          // the handler refuses the empty uid
      {"POST", "/api/jobs/a%2Fb/retry", 0, ""},    // one segment until it is decoded
      {"GET", "/api/jobs/x/stop", 405, "POST"},
      {"HEAD", "/api/jobs/x/retry", 405, "POST"},
      {"POST", "/api/jobs/x", 404, ""},
      {"POST", "/api/jobs/x/", 404, ""},
      {"POST", "/api/jobs/x/stop/", 404, ""},
      {"POST", "/api/jobs/a/b/stop", 404, ""},
      {"POST", "/api/jobs/x/Stop", 404, ""},
      {"POST", "/api/jobs/x/delete", 404, ""},
      {"POST", "/api/{uid}/x/stop", 404, ""},
      {"GET", "/healthz", 0, ""},
      {"HEAD", "/healthz", 0, ""},
      {"POST", "/healthz", 405, "GET,HEAD"},
      {"DELETE", "/healthz", 405, "GET,HEAD"},
      {"GET", "/healthz/", 404, ""},
      {"GET", "/static/fontawesome/webfonts/fa-solid-900.woff2", 0, ""},
      {"HEAD", "/static/fontawesome/webfonts/any/depth", 0, ""},
      {"POST", "/static/fontawesome/webfonts/fa-solid-900.woff2", 405, "GET,HEAD"},
      {"GET", "/index.html", 404, ""},
      {"GET", "/api/jobs/", 404, ""},
      {"GET", "/API/jobs", 404, ""},
      {"GET", "/static/style.css/", 404, ""},
      {"GET", "/static/fontawesome/webfontsX", 404, ""},
      {"POST", "/nowhere", 404, ""},
      {"get", "/", 405, "GET,HEAD"},  // methods are case-sensitive too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.status, c.status);
    // The allow column counts only for 405; in the other rows it is a filler and isn't compared.
    if (c.status == 405) {
      EXPECT_EQ(allow_value(m.methods), c.allow);
    }
  }
}

// Runs a small router of its own whose handlers write what they received into the body, so the
// table can compare the parameters as text.
TEST(Routing, ParameterSegmentsReachTheHandlerAsSent) {
  Router router;
  router.add(Methods::Post, "/a/{x}/b/{y}",
             [](const Request& request, const WebState&) -> asio::awaitable<Response> {
               std::string seen;
               // The brackets keep the borders visible: an empty parameter shows as "[]" and two
               // parameters can't run together.
               for (const auto& p : request.path_params) seen += "[" + p + "]";
               co_return Response::text(200, seen);
             });
  // A route without parameters must hand its handler an empty list, seen here as the body "0".
  router.add(Methods::Post, "/exact",
             [](const Request& request, const WebState&) -> asio::awaitable<Response> {
               co_return Response::text(200, std::to_string(request.path_params.size()));
             });
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // In "/a/%2F%20/b/%zz?q=/a/9" the query is cut off before matching, so its slashes add no
  // segments. The encoded slash stays inside the first parameter, and the malformed "%zz" is
  // passed on instead of being refused. A parameter takes exactly one segment, possibly an empty
  // one: "/a//b/" gives two empty values, while "/a/1/x/b/2" has one segment too many.
  const Case cases[] = {
      {"/a/1/b/2", 200, "[1][2]"}, {"/a/%2F%20/b/%zz?q=/a/9", 200, "[%2F%20][%zz]"},
      {"/a//b/", 200, "[][]"},     {"/a/1/b", 404, ""},
      {"/a/1/b/2/", 404, ""},      {"/a/1/c/2", 404, ""},
      {"/a/1/x/b/2", 404, ""},     {"/exact", 200, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = run(router, {"POST", c.target, {}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
  }
}

// Goes through the whole of handle() with the dashboard's real routes, unlike the table test
// above, and so sees the answer's body and headers as well as the match.
TEST(Routing, RefusalsHaveEmptyBodiesAndTheQueryIsIgnored) {
  const Router router = make_router();
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"GET", "/?theme=dark&x=%20", 200, std::nullopt}, {"GET", "/favicon.ico?v=2", 200, std::nullopt},
      {"GET", "/index.html?x", 404, std::nullopt},      {"POST", "/?x", 405, "GET,HEAD"},
      {"GET", "/api/generate?force=1", 405, "POST"},    {"GET", "/api/jobs/?x", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = run(router, {c.method, c.target, {}});
    EXPECT_EQ(r.status, c.status);
    // The bodies of the 200 answers are left to the embedded file tests below.
    if (c.status != 200) {
      EXPECT_EQ(body_of(r), "");
      EXPECT_EQ(r.content_length(), 0u);
    }
    // A row with nullopt expects the empty string, so a 200 or 404 that carried a list of methods
    // would fail here.
    EXPECT_EQ(r.header("Allow"), c.allow.value_or(""));
  }
}

// Compares each answer with the source file as it is on disk when the test runs, so the program
// has to be built from the same sources.
TEST(EmbeddedFiles, ServedWithTheirTypesAndExactBytesWithoutCachingHeaders) {
  const auto src = testing::source_dir();
  std::string fontawesome =
      testing::read_file(src / "node_modules/@fortawesome/fontawesome-free/css/all.min.css");
  ASSERT_FALSE(fontawesome.empty());
  // The stylesheet is served with its font addresses rewritten, so the expected text gets the same
  // change: "url(../webfonts/x.ttf)" becomes "url(/static/fontawesome/webfonts/x.ttf)". The 12 is
  // the length of "../webfonts/". The search goes on from the start of the replacement, which
  // doesn't contain the searched text, so the loop ends.
  for (std::size_t at = 0; (at = fontawesome.find("../webfonts/", at)) != std::string::npos;) {
    fontawesome.replace(at, 12, "/static/fontawesome/webfonts/");
  }
  struct Case {
    const char* path;
    const char* type;
    std::string bytes;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", testing::read_file(src / "src/static/index.html")},
      {"/favicon.ico", "image/x-icon", testing::read_file(src / "src/static/favicon.ico")},
      {"/static/style.css", "text/css", testing::read_file(src / "src/static/style.css")},
      {"/static/app.js", "text/javascript; charset=utf-8", testing::read_file(src / "src/static/app.js")},
      {"/static/schedule.js", "text/javascript; charset=utf-8",
       testing::read_file(src / "src/static/schedule.js")},
      {"/static/fontawesome/all.min.css", "text/css", fontawesome},
      {"/assets/logo.png", "image/png", testing::read_file(src / "src/static/logo.png")},
  };
  const Router router = make_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty expectation would match an empty answer and prove nothing.
    ASSERT_FALSE(c.bytes.empty());
    const Response get = run(router, {"GET", c.path, {}});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("Content-Type"), c.type);
    EXPECT_EQ(get.content_length(), c.bytes.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print whole images and scripts into
    // the test log.
    EXPECT_TRUE(body_of(get) == c.bytes);
    EXPECT_FALSE(get.omit_body);
    for (const char* h : {"Cache-Control", "ETag", "Last-Modified", "Expires"})
      EXPECT_EQ(get.header(h), "") << h;

    const Response head = run(router, {"HEAD", c.path, {}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), c.type);
    // HEAD announces the same length as GET; omit_body is what marks the bytes as not to be sent.
    EXPECT_EQ(head.content_length(), c.bytes.size());
    EXPECT_TRUE(head.omit_body);
  }
  // The stylesheet points at the eight fonts where the server serves them.
  for (const char* font : {"fa-brands-400", "fa-regular-400", "fa-solid-900", "fa-v4compatibility"}) {
    for (const char* ext : {".woff2", ".ttf"}) {
      // Searches the rewritten expectation, which the loop above has already found equal to the
      // served stylesheet. The closing bracket makes the address end at the extension, with no
      // query behind it.
      EXPECT_NE(fontawesome.find(std::string("url(/static/fontawesome/webfonts/") + font + ext + ")"),
                std::string::npos);
    }
  }
}

// Equal bytes wouldn't show a copy, so this compares addresses: the body must be a string_view
// that starts at the very address of the embedded data.
TEST(EmbeddedFiles, AreServedFromTheProgramImageWithoutCopying) {
  for (const auto& file : embedded_files()) {
    SCOPED_TRACE(std::string(file.path));
    const Response r = embedded_response(file);
    const auto* view = std::get_if<std::string_view>(&r.body);
    // Stops here on a body of another kind, because the next line dereferences the pointer.
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->data(), file.bytes.data());
  }
}

TEST(CrossSite, OriginNamingAnotherHostOrCrossSiteFetchIsRefused) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    bool cross;
  };
  const Case cases[] = {
      {"no headers (curl, scripts)", {{"Host", "10.0.0.5:3000"}}, false},
      {"same origin", {{"Host", "10.0.0.5:3000"}, {"Origin", "http://10.0.0.5:3000"}}, false},
      {"same origin, other case and default port",
       {{"Host", "dashboard.example:80"}, {"Origin", "http://Dashboard.Example"}},
       false},
      {"same origin over IPv6", {{"Host", "[::1]:3000"}, {"Origin", "http://[::1]:3000"}}, false},
      {"browser marks same-origin", {{"Host", "h:3000"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"browser marks none (typed address)", {{"Host", "h:3000"}, {"Sec-Fetch-Site", "none"}}, false},
      {"another host", {{"Host", "10.0.0.5:3000"}, {"Origin", "https://evil.example"}}, true},
      {"another port is another origin",
       {{"Host", "10.0.0.5:3000"}, {"Origin", "http://10.0.0.5:8080"}},
       true},
      {"host name that only starts alike",
       {{"Host", "nas.local:3000"}, {"Origin", "http://nas.local:3000.evil.example"}},
       true},
      {"opaque origin", {{"Host", "h:3000"}, {"Origin", "null"}}, true},
      {"origin without Host", {{"Origin", "http://h:3000"}}, true},
      {"browser marks cross-site", {{"Host", "h:3000"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"cross-site even with a matching origin",
       {{"Host", "h:3000"}, {"Origin", "http://h:3000"}, {"Sec-Fetch-Site", "Cross-Site"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cross_site({"POST", "/api/generate", c.headers}), c.cross);
  }
}

// Checks that the router applies the cross-site rule to its POST routes, where the test above only
// asked the predicate.
TEST(CrossSite, RefusedPostNeverReachesItsHandler) {
  const Router router = make_router();
  WebState state;
  const Response r = run(
      router, {"POST", "/api/generate", {{"Host", "127.0.0.1:3000"}, {"Origin", "http://attacker.example"}}},
      state);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(body_of(r), "Cross-site request refused");
  // Looks past the status at the shared state: no generation has been recorded there.
  EXPECT_FALSE(state.last_generation->value().has_value());
  // The per-job actions too, before the uid is even looked at.
  for (const char* target : {"/api/jobs/abc/stop", "/api/jobs/abc/retry", "/api/jobs/retry-failed"}) {
    SCOPED_TRACE(target);
    // These requests carry no Origin, so the refusal rests on Sec-Fetch-Site alone; the request
    // above was refused by its Origin alone.
    EXPECT_EQ(
        run(router, {"POST", target, {{"Host", "127.0.0.1:3000"}, {"Sec-Fetch-Site", "cross-site"}}}).status,
        403);
  }
  // GET routes are not state-changing and stay reachable from anywhere (the page's own links).
  EXPECT_EQ(run(router, {"GET", "/", {{"Host", "localhost:3000"}, {"Sec-Fetch-Site", "cross-site"}}}).status,
            200);
}

// Has one route for each outcome: a success, an error status the handler returns itself, and an
// exception. An unknown path is the fourth case, as it must be traced too.
TEST(Tracing, EveryRequestIsTracedAndServerErrorsReported) {
  Router router;
  router.add(Methods::Get, "/ok", [](const Request&, const WebState&) -> asio::awaitable<Response> {
    co_return Response::text(200, "fine");
  });
  router.add(Methods::Get, "/fails", [](const Request&, const WebState&) -> asio::awaitable<Response> {
    co_return Response::text(503, "down");
  });
  router.add(Methods::Get, "/throws", [](const Request&, const WebState&) -> asio::awaitable<Response> {
    // The co_return behind the throw is never reached but makes the lambda a coroutine. Without it
    // the exception would leave the call itself instead of the awaited coroutine.
    throw std::runtime_error("unexpected");
    co_return Response::empty(200);
  });

  struct Case {
    const char* target;
    int status;
    std::vector<std::string> lines;  // prefixes, in order
  };
  // A returned 503 logs one error line, after the finished line. An exception logs two: its text
  // before the finished line, then the failed response with the 500 the router made of it.
  const Case cases[] = {
      {"/ok?a=1",
       200,
       {"DEBUG http::trace] started processing request method=GET uri=/ok?a=1",
        "DEBUG http::trace] finished processing request latency=", "status=200"}},
      {"/missing",
       404,
       {"DEBUG http::trace] started processing request method=GET uri=/missing",
        "DEBUG http::trace] finished processing request latency=", "status=404"}},
      {"/fails",
       503,
       {"started processing request", "finished processing request", "status=503",
        "ERROR http::trace] response failed status=503 latency="}},
      {"/throws",
       500,
       {"started processing request", "ERROR http::trace] handler failed: unexpected",
        "finished processing request", "status=500", "ERROR http::trace] response failed status=500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A new capture for each case keeps the lines of earlier requests out of the text. The filter
    // raises only http::trace to debug.
    log::LogCapture capture("info,http::trace=debug");
    EXPECT_EQ(run(router, {"GET", c.target, {}}).status, c.status);
    const std::string text = capture.text();
    // Each search starts behind the previous hit, so the pieces must appear in this order. The
    // latency differs from run to run and is skipped: "latency=" is found first, then "status=200"
    // somewhere after it.
    std::size_t at = 0;
    for (const auto& piece : c.lines) {
      const auto found = text.find(piece, at);
      // Has to stop the test, since npos plus a length would be a meaningless place to search
      // from.
      ASSERT_NE(found, std::string::npos) << piece << " in\n" << text;
      at = found + piece.size();
    }
  }

  // With the default filter only the error line shows.
  log::LogCapture quiet("info");
  run(router, {"GET", "/fails", {}});
  run(router, {"GET", "/ok", {}});
  // Two requests leave one message: the started and finished lines are debug, and /ok has nothing
  // else to report. The assertion also guards the index below. Entries of messages() begin with
  // the message itself, without the level and target seen in text().
  ASSERT_EQ(quiet.messages().size(), 1u);
  EXPECT_TRUE(quiet.messages()[0].starts_with("response failed status=503")) << quiet.messages()[0];
}

}  // namespace
}  // namespace vestrel::web
