// `vestrel --web` as a whole, over loopback: routes, files, fonts, the job-control API against
// the real render server (and the stand-in for what the real one cannot be made to do), the
// generation guard with the fake NAS, and start-up failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "process.hpp"
#include "web_probe.hpp"

namespace vestrel::web_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::read_file;
using testing::source_dir;

// Cuts the text at '\n' and returns the matching lines without their newline. A last line with no
// newline yet counts too: "a\nb" gives "a" and "b", so on a process that is still writing the last
// entry may be half a line. An empty text gives an empty vector.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // For an unfinished last line the end is set to the size of the text; start then becomes size
    // + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Waits until standard error holds `count` lines containing `needle`. The lines are written
// before the answers that the test has already read, but reach the test's reader a little later.
bool wait_for_lines(testing::Process& process, std::string_view needle, std::size_t count) {
  // A steady clock, so that a change of the system time can neither shorten nor stretch the ten
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each pass counts over the whole of standard error since the process started, not over new
  // lines alone. More than `count` lines pass as well, so a test that wants an exact number has to
  // compare the size itself.
  while (lines_with(process.err(), needle).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A job on the real render server in the given state; returns its uid.
std::string add_job(const NodePeer& render, const std::string& name, const std::string& state) {
  // The raw strings hold JSON as it is sent, so the doubled backslashes are JSON escapes: the name
  // "queued-a" ends up as the output D:\renders\queued-a.mp4. Name and state are pasted in
  // unescaped and must not contain a quote or a backslash.
  const std::string body =
      R"({"template":{"src":"file:///templates/double.aep","composition":"main"},"assets":[],)"
      R"("actions":{"postrender":[{"module":"@nexrender/action-copy","input":"encoded.mp4","output":"D:\\renders\\)" +
      name + R"(.mp4"}]}})";
  const auto created =
      fetch(render.port(), "POST", "/api/v1/jobs", {{"Content-Type", "application/json"}}, body);
  // Throws instead of asserting: the ASSERT macros of GoogleTest return from the function without
  // a value and so do not compile in one that returns the uid. The exception fails the calling
  // test with the server's own words.
  if (created.status != 200) throw std::runtime_error("render server refused the job: " + created.body);
  const std::string uid(json::parse(created.body).at("uid").as_string());
  // Creating a job and giving it a state are two requests. "queued" needs no second one; the other
  // states are set by a PUT on the job just created.
  if (state != "queued") {
    const auto marked = fetch(render.port(), "PUT", "/api/v1/jobs/" + uid,
                              {{"Content-Type", "application/json"}}, R"({"state":")" + state + R"("})");
    if (marked.status != 200) throw std::runtime_error("render server refused the state: " + marked.body);
  }
  return uid;
}

// The uids in the order of the list, unsorted, because the tests compare that order as well. A
// body that is not a JSON array, or a job without a uid, throws and so fails the test.
std::vector<std::string> uids(const std::string& list_body) {
  std::vector<std::string> out;
  // Kept in a variable of its own: as_array() returns a reference into the parsed value, and a
  // temporary would be gone before the loop read it.
  const auto list = json::parse(list_body);
  for (const auto& job : list.as_array()) out.emplace_back(job.at("uid").as_string());
  return out;
}

std::string jobs_url(const NodePeer& peer) {
  return peer.url("/api/v1/jobs");
}

// Makes the bind fail by occupying the port first, then checks the order in standard error: the
// server announces its address before it tries to bind, so the announcement is there even when the
// start fails with status 1.
TEST(WebProgram, ListeningLineComesFirstThenTheBindError) {
  // Hold a port ourselves, on all interfaces as the server wants it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one on bind; getsockname below reads back
  // which one it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // In and out for getsockname: the size of the buffer going in, the size of the address coming
  // out.
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  testing::TempDir cwd;
  auto env = testing::full_config_env();
  env["WEB_PORT"] = std::to_string(port);
  // The holding socket has to stay open until this run is over. Closed earlier, the port would be
  // free, the server would start normally and there would be no error to find.
  const auto result =
      testing::run({.argv = {testing::vestrel_binary(), "--web"}, .env = env, .cwd = cwd.path()}, 30s);
  ::close(holder);
  EXPECT_EQ(result.status, 1);
  const auto listening = result.err.find(
      "INFO  vestrel::web] Web server listening on http://0.0.0.0:" + std::to_string(port) + "\n");
  const auto report = result.err.find("Error: Address already in use");
  // Both presence checks are needed before the order is compared: npos is the largest value, so a
  // missing report alone would still satisfy "listening before report".
  EXPECT_NE(listening, std::string::npos) << result.err;
  EXPECT_NE(report, std::string::npos) << result.err;
  EXPECT_LT(listening, report);
}

TEST(WebProgram, PortZeroBindsAnEphemeralPortWhileTheLineShowsZero) {
  testing::TempDir cwd;
  // Started directly and not through WebServer, which chooses a port itself; here the configured
  // port must stay 0.
  testing::ProcessOptions options{
      .argv = {testing::vestrel_binary(), "--web"}, .env = testing::full_config_env(), .cwd = cwd.path()};
  options.env["WEB_PORT"] = "0";
  // With vestrel::web at debug level the test waits for the "Accepting connections" line, from
  // which it learns the port that the kernel chose; the listening line shows the configured 0.
  options.env["VESTREL_LOG"] = "info,vestrel::web=debug";
  testing::Process vestrel(std::move(options));
  ASSERT_TRUE(vestrel.wait_for_stderr("Accepting connections on port ", 30s)) << vestrel.err();
  const std::string err = vestrel.err();
  // The newline belongs to the text searched for: it makes sure the port shown is 0 and not a
  // longer number that begins with 0.
  EXPECT_NE(err.find("Web server listening on http://0.0.0.0:0\n"), std::string::npos) << err;
  const auto line = lines_with(err, "Accepting connections on port ").at(0);
  // The port is the last word of the line: for one ending in "port 43117", rfind(' ') finds the
  // space before the digits and stoi reads 43117. Text added after the number would break this.
  const int port = std::stoi(line.substr(line.rfind(' ') + 1));
  EXPECT_GT(port, 0);
  EXPECT_EQ(fetch(port, "GET", "/").status, 200);
}

// Starts one server per row and checks three things that must agree: the address in the listening
// line, an address that answers, and one that must not.
TEST(WebProgram, ListensOnTheAddressOfWebBindAndNamesItInTheListeningLine) {
  struct Case {
    const char* name;
    std::optional<std::string> bind;
    std::string shown;  // in the listening line, before ":port"
    const char* reachable;
    const char* unreachable;
  };
  const Case cases[] = {
      {"unset: every IPv4 interface", std::nullopt, "0.0.0.0", "127.0.0.1", "::1"},
      {"IPv4 loopback", "127.0.0.1", "127.0.0.1", "127.0.0.1", "::1"},
      {"IPv6 loopback", "::1", "[::1]", "::1", "127.0.0.1"},
      {"IPv6 loopback written out", "0:0:0:0:0:0:0:1", "[::1]", "::1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebServer vestrel({{"WEB_BIND", c.bind}});
    // The line shows the address in its normal form, not as it was typed: the written-out
    // 0:0:0:0:0:0:0:1 appears as ::1, and an IPv6 address stands in brackets so that the colon
    // before the port is unambiguous.
    const std::string line = "INFO  vestrel::web] Web server listening on http://" + c.shown + ":" +
                             std::to_string(vestrel.port()) + "\n";
    EXPECT_NE(vestrel.process().err().find(line), std::string::npos) << vestrel.process().err();
    Connection reached(vestrel.port(), c.reachable);
    reached.send(request_text("GET", "/api/status"));
    const auto answer = reached.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    // Connection throws from its constructor when it is refused. This is what shows that a
    // loopback bind covers one address family alone, and that the default, every IPv4 interface,
    // does not include ::1.
    EXPECT_THROW(Connection(vestrel.port(), c.unreachable), std::runtime_error);
  }
}

// All rows share one connection, so the framing of each answer is tested along with its content:
// an answer with too many or too few bytes would spoil the reading of the next one.
TEST(WebProgram, EveryRouteOverOneKeptAliveConnection) {
  WebServer vestrel;
  const auto src = source_dir() / "src/static";
  const std::string page = read_file(src / "index.html");
  const std::string logo = read_file(src / "logo.png");
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string content_type;
    std::optional<std::string> body;  // nullopt: not checked (HEAD: no body at all)
    // The expected Allow header; an empty string means that the header is missing, since
    // value_or("") turns an absent one into the same text. The content type is compared in the
    // same way.
    std::string allow;
  };
  // The files are compared with those in the source tree, byte for byte. The rows also fix the
  // edges of routing: a query string does not matter, /index.html and a trailing slash are 404,
  // and a known path with the wrong method is 405 with its methods in Allow.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", page, ""},
      {"GET", "/?tab=jobs", 200, "text/html; charset=utf-8", page, ""},
      {"HEAD", "/assets/logo.png", 200, "image/png", std::nullopt, ""},
      {"GET", "/assets/logo.png", 200, "image/png", logo, ""},
      {"GET", "/favicon.ico", 200, "image/x-icon", read_file(src / "favicon.ico"), ""},
      {"GET", "/static/style.css", 200, "text/css", read_file(src / "style.css"), ""},
      {"GET", "/static/app.js", 200, "text/javascript; charset=utf-8", read_file(src / "app.js"), ""},
      {"GET", "/static/schedule.js", 200, "text/javascript; charset=utf-8", read_file(src / "schedule.js"),
       ""},
      {"GET", "/static/fontawesome/all.min.css", 200, "text/css", std::nullopt, ""},
      {"GET", "/api/status", 200, "application/json", std::nullopt, ""},
      {"GET", "/index.html", 404, "", "", ""},
      {"GET", "/api/jobs/", 404, "", "", ""},
      {"POST", "/", 405, "", "", "GET,HEAD"},
      {"GET", "/api/generate", 405, "", "", "POST"},
      {"GET", "/api/cleanup", 405, "", "", "POST"},
      {"DELETE", "/api/status", 405, "", "", "GET,HEAD"},
      {"PUT", "/static/fontawesome/webfonts/fa-solid-900.woff2", 405, "", "", "GET,HEAD"},
  };
  Connection c(vestrel.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    c.send(request_text(k.method, k.target));
    const bool head = std::string_view(k.method) == "HEAD";
    // The reader must be told about HEAD: the answer names the length of a body that never comes,
    // and waiting for it would run into the timeout.
    const auto a = c.read(head);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->header("content-type").value_or(""), k.content_type);
    EXPECT_EQ(a->header("allow").value_or(""), k.allow);
    if (k.body) {
      // Compared inside EXPECT_TRUE, so that a mismatch does not print a whole image or script
      // into the test output.
      EXPECT_TRUE(a->body == *k.body);
      EXPECT_EQ(a->header("content-length"), std::to_string(k.body->size()));
    }
    if (head) {
      // Tied to the table: its one HEAD row asks for the logo. A further HEAD row for another file
      // would need an expected length of its own.
      EXPECT_EQ(a->header("content-length"), std::to_string(logo.size()));
    }
    // None of these answers may carry caching headers, the static files included. Fonts read from
    // the working directory are different: their test expects a Last-Modified.
    for (const char* h : {"cache-control", "etag", "last-modified"})
      EXPECT_FALSE(a->header(h).has_value()) << h;
  }
}

// The health route answers from memory: its peers, here one recording stand-in for both the NAS
// and the render server, hear nothing of any number of probes. (The farm's watch lists the jobs
// once at the start, and then, with no page and no active job, not for half a minute.)
TEST(WebProgram, HealthAnswersOkWithoutAskingItsPeers) {
  NodePeer standin("render_standin.js", {"--config", R"({"jobs":[]})"});
  WebServer vestrel({{"NAS_FQDN", standin.url("")}, {"NEXRENDER_API_URL", jobs_url(standin)}});
  const auto watched = [&] { return fetch(standin.port(), "GET", "/__requests").body; };
  // Waits up to about two seconds (100 times 20 ms) for the watch's first listing. If the snapshot
  // were taken before it, that listing would later look like a request caused by a probe.
  for (int i = 0; i < 100 && watched() == "[]"; ++i) std::this_thread::sleep_for(20ms);
  const std::string before = watched();
  ASSERT_NE(before, "[]") << "the watch's first listing";
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, ""},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/healthz?from=balancer", 200, ""},
      {"POST", "/healthz", 405, "GET,HEAD"},
      {"PUT", "/healthz", 405, "GET,HEAD"},
      {"DELETE", "/healthz", 405, "GET,HEAD"},
      {"GET", "/healthz/", 404, ""},
      {"GET", "/Healthz", 404, ""},
  };
  Connection c(vestrel.port());
  // Eight rows in 25 rounds make 200 requests on one connection, among them the wrong methods and
  // near-miss paths, which must not reach the peers either.
  for (int round = 0; round < 25; ++round) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.method) + " " + k.target);
      const bool head = std::string_view(k.method) == "HEAD";
      c.send(request_text(k.method, k.target));
      const auto a = c.read(head);
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->status, k.status);
      EXPECT_EQ(a->header("allow").value_or(""), k.allow);
      if (k.status != 200) {
        EXPECT_EQ(a->body, "");
        continue;
      }
      EXPECT_EQ(a->header("content-type"), "text/plain");
      EXPECT_EQ(a->header("cache-control"), "no-store");
      // Two bytes for "ok". HEAD names the same length although it sends no body.
      EXPECT_EQ(a->header("content-length"), "2");
      EXPECT_EQ(a->body, head ? "" : "ok");
    }
  }
  // One more request to the peers, whether from a health probe or from anything else in the
  // meantime, would change this text.
  EXPECT_EQ(watched(), before);
}

TEST(WebProgram, WithAPasswordEveryRequestButTheHealthCheckNeedsTheCredentials) {
  // Chosen to be awkward: it has a colon, a space and letters outside ASCII. The server must split
  // "user:password" at the first colon only and compare the rest as UTF-8 bytes.
  const std::string password = "Stud1o: ключ";
  WebServer vestrel({{"WEB_USER", "desk"}, {"WEB_PASSWORD", password}});
  const std::string right = basic_authorization("desk", password);
  const std::string page = read_file(source_dir() / "src/static/index.html");
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::optional<std::string> authorization;
    int status;
    std::optional<std::string> body;  // nullopt: not checked
  };
  // The near misses differ by little: the user in one capital letter, the password in one trailing
  // space. An unknown path without credentials is 401, not 404, so the login is checked before the
  // routing. The health check is exempt for GET and HEAD alone: a POST to it is 401 here, where a
  // server without a password answers 405.
  const Case cases[] = {
      {"missing header", "GET", "/", std::nullopt, 401, "Unauthorized"},
      {"another scheme", "GET", "/", "Bearer " + right.substr(6), 401, "Unauthorized"},
      {"bad base64", "GET", "/", "Basic ZGVzazp*", 401, "Unauthorized"},
      {"wrong user", "GET", "/", basic_authorization("Desk", password), 401, "Unauthorized"},
      {"wrong password", "GET", "/", basic_authorization("desk", "Stud1o: ключ "), 401, "Unauthorized"},
      {"empty password", "GET", "/", basic_authorization("desk", ""), 401, "Unauthorized"},
      {"right credentials", "GET", "/", right, 200, page},
      {"right credentials, the API", "GET", "/api/status", right, 200, std::nullopt},
      {"an unknown path without credentials", "GET", "/index.html", std::nullopt, 401, "Unauthorized"},
      {"an unknown path with them", "GET", "/index.html", right, 404, ""},
      {"a generation without credentials", "POST", "/api/generate", std::nullopt, 401, "Unauthorized"},
      {"health without credentials", "GET", "/healthz", std::nullopt, 200, "ok"},
      {"health with wrong ones", "GET", "/healthz", basic_authorization("x", "y"), 200, "ok"},
      {"health by HEAD", "HEAD", "/healthz", std::nullopt, 200, ""},
      {"health by POST", "POST", "/healthz", std::nullopt, 401, "Unauthorized"},
      {"a font without credentials", "GET", "/static/fontawesome/webfonts/fa-solid-900.woff2", std::nullopt,
       401, "Unauthorized"},
  };
  // One connection for all rows: a refusal must not close it, and credentials accepted for one
  // request must not carry over to the next, as the unauthenticated rows after the right ones
  // show.
  Connection c(vestrel.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (k.authorization) headers.emplace_back("Authorization", *k.authorization);
    const bool head = std::string_view(k.method) == "HEAD";
    c.send(request_text(k.method, k.target, headers));
    const auto a = c.read(head);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, k.status);
    if (k.body) {
      // On a mismatch the first 200 bytes are printed, enough to tell a refusal from a page.
      EXPECT_TRUE(a->body == *k.body) << a->body.substr(0, 200);
    }
    // The challenge goes with 401 alone. On another answer it would make a browser ask for a login
    // that is not needed.
    if (k.status == 401) {
      EXPECT_EQ(a->header("www-authenticate"), R"(Basic realm="Vestrel", charset="UTF-8")");
      EXPECT_EQ(a->header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_FALSE(a->header("www-authenticate").has_value());
    }
  }
  // The refused generation started nothing.
  const auto status = fetch(vestrel.port(), "GET", "/api/status", {{"Authorization", right}});
  EXPECT_TRUE(json::parse(status.body).at("last_generation").is_null()) << status.body;
}

TEST(WebProgram, LoginSettingsDefaultToNoLoginAndUserVestrel) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> authorization;
    int status;
  };
  // The password alone decides whether there is a login: unset or empty means none, whatever the
  // user setting says. With a password and no user, the name to give is "vestrel".
  const Case cases[] = {
      {"no password: no login", {}, std::nullopt, 200},
      {"empty password: no login", {{"WEB_PASSWORD", ""}}, std::nullopt, 200},
      {"a user alone asks for nothing", {{"WEB_USER", "desk"}}, std::nullopt, 200},
      {"password alone: the user is vestrel",
       {{"WEB_PASSWORD", "pw"}},
       basic_authorization("vestrel", "pw"),
       200},
      {"password alone: no other user", {{"WEB_PASSWORD", "pw"}}, basic_authorization("admin", "pw"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, since the settings reach it through the environment it is started
    // with.
    WebServer vestrel(c.env);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    EXPECT_EQ(fetch(vestrel.port(), "GET", "/api/status", headers).status, c.status);
  }
}

// Memory freed by a burst of requests goes back to the system once no connection has been open
// for a moment, and never while one still is.
TEST(WebProgram, FreeMemoryIsReturnedOnceNoConnectionIsOpen) {
  constexpr std::string_view kReleased = "free memory returned to the system";
  WebServer vestrel;
  // Held by pointer so that the test can close it at a chosen moment, with reset() below. Its
  // request and answer make sure the server has really taken the connection before the other one
  // comes and goes.
  auto kept = std::make_unique<Connection>(vestrel.port());
  kept->send(request_text("GET", "/api/status"));
  ASSERT_TRUE(kept->read().has_value());
  {
    // Opened and closed while the first connection stays open: the end of one connection is not
    // enough to release memory, the last one has to go.
    Connection brief(vestrel.port());
    brief.send(request_text("GET", "/static/style.css"));
    ASSERT_TRUE(brief.read().has_value());
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(lines_with(vestrel.process().err(), kReleased).empty()) << vestrel.process().err();

  kept.reset();
  EXPECT_TRUE(wait_for_lines(vestrel.process(), kReleased, 1)) << vestrel.process().err();
  // The release happens once for an idle spell and is not repeated while nothing connects: after
  // another 700 ms there is still a single line.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(lines_with(vestrel.process().err(), kReleased).size(), 1u);
}

// Gives the server a working directory with one real font and several files it must not hand out,
// then checks the normal file answers (whole, range, conditional, HEAD) and the ways of asking for
// something outside the font directory.
TEST(WebProgram, FontsComeFromTheWorkingDirectoryAndNothingElseDoes) {
  testing::TempDir cwd;
  // The server finds its fonts by this path relative to its working directory, so the layout below
  // the temporary directory has to match it exactly.
  const fs::path fonts = cwd.path() / "src/static/fontawesome/webfonts";
  fs::create_directories(fonts);
  const fs::path original =
      source_dir() / "node_modules/@fortawesome/fontawesome-free/webfonts/fa-solid-900.woff2";
  fs::copy_file(original, fonts / "fa-solid-900.woff2");
  const std::string font = read_file(original);
  ASSERT_GT(font.size(), 2u * 64 * 1024);  // streamed in several chunks
  // The files to be refused really exist, each where an attempt below points: secret.txt is four
  // levels above the fonts and all.txt one level above. A 404 therefore means refused, not merely
  // absent.
  cwd.write("secret.txt", "operator notes");
  cwd.write("src/static/fontawesome/all.txt", "not a font");
  // A link inside the font directory, with a font's name, whose target lies outside it. Checking
  // the path's text alone would let it through.
  fs::create_symlink(cwd.path() / "secret.txt", fonts / "leak.woff2");

  WebServer vestrel({}, cwd.path().string());
  const std::string prefix = "/static/fontawesome/webfonts/";
  {
    const auto a = fetch(vestrel.port(), "GET", prefix + "fa-solid-900.woff2");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "font/woff2");
    EXPECT_TRUE(a.body == font);
    const auto modified = a.header("last-modified");
    ASSERT_TRUE(modified.has_value());

    // Both ends of a range count, so 70000-70009 is ten bytes. The offset lies beyond the first 64
    // KiB (65536), so the answer cannot be taken from the start of the file.
    const auto part =
        fetch(vestrel.port(), "GET", prefix + "fa-solid-900.woff2", {{"Range", "bytes=70000-70009"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 70000-70009/" + std::to_string(font.size()));
    EXPECT_TRUE(part.body == font.substr(70000, 10));

    const auto beyond =
        fetch(vestrel.port(), "GET", prefix + "fa-solid-900.woff2", {{"Range", "bytes=99999999-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("content-range"), "bytes */" + std::to_string(font.size()));

    // Sends back the very date the server gave. The file has not changed since, so the answer is
    // 304 without a body.
    const auto cached =
        fetch(vestrel.port(), "GET", prefix + "fa-solid-900.woff2", {{"If-Modified-Since", *modified}});
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");

    const auto head = fetch(vestrel.port(), "HEAD", prefix + "fa-solid-900.woff2");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(font.size()));
  }

  // Sent exactly as written: no client-side normalisation of the dots.
  const char* attempts[] = {
      "../../../../secret.txt",
      "../all.txt",
      "%2e%2e/%2e%2e/%2e%2e/%2e%2e/secret.txt",
      "%2E%2E/all.txt",
      "..%2f..%2f..%2f..%2fsecret.txt",
      "..%2F..%2Fall.txt",
      "..%5c..%5call.txt",
      "..\\all.txt",
      "/etc/passwd",
      "%2fetc%2fpasswd",
      "fa-solid-900.woff2%00.txt",
      "leak.woff2",
      "missing.woff2",
      "",
  };
  // Covers plain dots, dots and slashes percent-encoded in either case, backslashes, absolute
  // paths, an encoded NUL before another extension, the link, a missing font and the directory
  // itself (the empty attempt). All get the same bare 404, which does not tell a refused file from
  // a missing one.
  for (const char* attempt : attempts) {
    SCOPED_TRACE(attempt);
    const auto a = fetch(vestrel.port(), "GET", prefix + attempt);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_EQ(fetch(vestrel.port(), "GET", "/static/fontawesome/webfonts").status, 404);
}

TEST(WebProgram, JobControlAgainstTheRealRenderServer) {
  NodePeer render("nexrender_server.js", {"--quiet"});
  // One job for each state that matters, created in this order. The order counts: the lists
  // compared below are expected in the order in which the jobs were made.
  const std::vector<std::pair<std::string, std::string>> seeded = {{"queued-a", "queued"},
                                                                   {"started-b", "started"},
                                                                   {"processing-c", "processing"},
                                                                   {"finished-d", "finished"},
                                                                   {"error-e", "error"},
                                                                   {"picked-f", "picked"},
                                                                   {"rendering-g", "render:dorender"},
                                                                   {"setup-h", "render:setup"},
                                                                   {"pending-i", "pending"}};
  std::map<std::string, std::string> uid_of;
  for (const auto& [name, state] : seeded) uid_of[name] = add_job(render, name, state);
  WebServer vestrel({{"NEXRENDER_API_URL", jobs_url(render)}});

  // Asked of the render server itself, to compare with what the dashboard makes of the same list.
  const auto direct = fetch(render.port(), "GET", "/api/v1/jobs");
  const auto listed = fetch(vestrel.port(), "GET", "/api/jobs");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("content-type"), "application/json");
  // Works as a test for compact JSON because none of the names and values used here contains a
  // space.
  EXPECT_EQ(listed.body.find_first_of(" \n"), std::string::npos) << "compact JSON";
  EXPECT_EQ(uids(listed.body), uids(direct.body)) << "the server's order, not sorted";
  // The page takes a job's class from "active" alone.
  const std::set<std::string> active = {"queued-a", "started-b",   "processing-c",
                                        "picked-f", "rendering-g", "setup-h"};
  std::map<std::string, bool> active_by_uid;
  for (const auto& [name, state] : seeded) active_by_uid[uid_of[name]] = active.contains(name);
  const auto listed_jobs = json::parse(listed.body);
  for (const auto& job : listed_jobs.as_array()) {
    const auto& o = job.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    // Exactly these six fields in this order. Progress, worker and error are left out when no
    // worker has reported them, and are not sent as null.
    EXPECT_EQ(keys, (std::vector<std::string>{"uid", "outfile_name", "state", "active", "created_at",
                                              "updated_at"}));
    EXPECT_TRUE(o.at("outfile_name").as_string().ends_with(".mp4"));
    EXPECT_TRUE(o.at("created_at").is_string());
    EXPECT_EQ(o.at("active").as_bool(), active_by_uid.at(std::string(o.at("uid").as_string())))
        << o.at("state");
  }

  // Six of the nine are active: queued, started, processing, picked and the two render:<step>
  // states. Finished, error and pending are not, and are the three that the render server still
  // lists afterwards.
  const auto stopped = fetch(vestrel.port(), "POST", "/api/jobs/stop-all");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.header("content-type"), "text/plain; charset=utf-8");
  // A worker's "picked" and "render:<step>" states are active too: a job being rendered is stopped.
  EXPECT_EQ(stopped.body, "Stopped 6 jobs");
  EXPECT_EQ(uids(fetch(render.port(), "GET", "/api/v1/jobs").body),
            (std::vector<std::string>{uid_of["finished-d"], uid_of["error-e"], uid_of["pending-i"]}));
  ASSERT_TRUE(vestrel.process().wait_for_stderr("Stopped 6 active jobs", 10s));
  const std::string err = vestrel.process().err();
  for (const char* name : {"queued-a", "started-b", "processing-c", "picked-f", "rendering-g", "setup-h"}) {
    // One line per job, no more: a job that was stopped or logged twice would show up here.
    EXPECT_EQ(lines_with(err, "INFO  vestrel::web] Stopped job: " + uid_of[name]).size(), 1u) << name;
  }

  // Cleanup removes the finished and the failed job and leaves the pending one. Pending is thus
  // neither active nor done: neither action touches it, and the second stop-all finds nothing to
  // stop.
  const auto cleaned = fetch(vestrel.port(), "POST", "/api/cleanup");
  EXPECT_EQ(cleaned.status, 200);
  EXPECT_EQ(cleaned.body, "Cleanup completed");
  EXPECT_EQ(uids(fetch(vestrel.port(), "GET", "/api/jobs").body),
            std::vector<std::string>{uid_of["pending-i"]});
  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/jobs/stop-all").body, "Stopped 0 jobs");
}

// Moves a job on the real render server as a worker would, by merging `patch` into its record.
void move_job(const NodePeer& render, const std::string& uid, const std::string& patch) {
  const auto moved =
      fetch(render.port(), "PUT", "/api/v1/jobs/" + uid, {{"Content-Type", "application/json"}}, patch);
  if (moved.status != 200) throw std::runtime_error("render server refused the move: " + moved.body);
}

// The summary of `uid` in a job list answer, as its JSON text.
std::string summary_of(const std::string& list_body, const std::string& uid) {
  const auto list = json::parse(list_body);
  for (const auto& job : list.as_array()) {
    // The fields keep their order when written out again, so callers can compare the text and not
    // just the values.
    if (job.at("uid").as_string() == uid) return json::serialize(job);
  }
  return "<not listed>";
}

TEST(WebProgram, WorkerReportsAndPerJobControlsAgainstTheRealRenderServer) {
  NodePeer render("nexrender_server.js", {"--quiet"});
  std::map<std::string, std::string> uid_of;
  for (const char* name : {"rendering", "picked", "failed-object", "failed-texts", "finished", "queued"}) {
    uid_of[name] = add_job(render, name, "queued");
  }
  // The patches are what workers send, in their different shapes: a fractional progress, an error
  // as an object with code, call and path, and an error as a list of texts. The checks below show
  // how each is put into one form for the page.
  move_job(render, uid_of["rendering"],
           R"({"state":"render:dorender","renderProgress":42.5,"executor":"render-01"})");
  move_job(render, uid_of["picked"], R"({"state":"picked","executor":"::ffff:127.0.0.1"})");
  move_job(render, uid_of["failed-object"],
           R"({"state":"error","renderProgress":80,"errorAt":"2026-03-05T10:00:00.000Z",)"
           R"("error":{"errno":-2,"code":"ENOENT","syscall":"open","path":"//media-nas/x.png"}})");
  move_job(render, uid_of["failed-texts"], R"({"state":"error","error":["Error: one","Error: two"]})");
  move_job(render, uid_of["finished"], R"({"state":"finished","renderProgress":100,"executor":"render-02"})");
  WebServer vestrel({{"NEXRENDER_API_URL", jobs_url(render)}});

  // What the workers reported, after the six fields.
  const auto tail_of = [&](const std::string& name) {
    // Fetches the list anew on each call, so the same helper shows the jobs before and after the
    // controls have been used.
    const std::string summary = summary_of(fetch(vestrel.port(), "GET", "/api/jobs").body, uid_of[name]);
    const auto at = summary.find(",\"updated_at\":");
    // Skips past the comma that follows the value of updated_at; the time itself contains none.
    // From ...,"updated_at":"T","progress":42} it leaves "progress":42}. For a job with nothing
    // after updated_at, find gives npos, adding 1 wraps to 0 and the whole summary comes back.
    return at == std::string::npos ? summary : summary.substr(summary.find(',', at + 1) + 1);
  };
  // Progress is cut to a whole number, 42.5 to 42. It is shown for the job being rendered, but not
  // for the failed one (80 reported) or the finished one (100 reported); the finished job still
  // names its worker.
  EXPECT_EQ(tail_of("rendering"), R"("progress":42,"worker":"render-01"})");
  EXPECT_EQ(tail_of("picked"), R"("worker":"::ffff:127.0.0.1"})");
  EXPECT_EQ(tail_of("failed-object"), R"("error":"ENOENT open //media-nas/x.png"})");
  EXPECT_EQ(tail_of("failed-texts"), R"("error":"Error: one\n\nError: two"})");
  EXPECT_EQ(tail_of("finished"), R"("worker":"render-02"})");
  EXPECT_EQ(summary_of(fetch(vestrel.port(), "GET", "/api/jobs").body, uid_of["queued"]).find("progress"),
            std::string::npos);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A uid percent-encoded in the path is the same uid.
  const std::string picked = uid_of["picked"];
  // Encodes the first character alone: a uid that begins with 'a' is sent as %61 and the rest as
  // it is. The cast makes fmt print the character's number in hexadecimal.
  const std::string picked_encoded =
      fmt::format("%{:02X}", static_cast<unsigned char>(picked[0])) + picked.substr(1);
  // The rows depend on their order. The first stop of "rendering" succeeds and the second no
  // longer finds it; "failed-object" is requeued once and then counts as not failed. That leaves
  // "failed-texts" as the one job for the first retry-failed, and none for the second.
  const Case cases[] = {
      {"/api/jobs/" + uid_of["finished"] + "/stop", 409, "Job is not active: " + uid_of["finished"]},
      {"/api/jobs/" + uid_of["failed-object"] + "/stop", 409,
       "Job is not active: " + uid_of["failed-object"]},
      {"/api/jobs/no-such-job/stop", 404, "Job not found: no-such-job"},
      {"/api/jobs/" + uid_of["rendering"] + "/stop", 200, "Stopped job " + uid_of["rendering"]},
      {"/api/jobs/" + uid_of["rendering"] + "/stop", 404, "Job not found: " + uid_of["rendering"]},
      {"/api/jobs/" + picked_encoded + "/stop", 200, "Stopped job " + picked},
      {"/api/jobs/" + uid_of["queued"] + "/retry", 409, "Job has not failed: " + uid_of["queued"]},
      {"/api/jobs/" + uid_of["finished"] + "/retry", 409, "Job has not failed: " + uid_of["finished"]},
      {"/api/jobs/no_such_job/retry", 404, "Job not found: no_such_job"},
      {"/api/jobs/" + uid_of["failed-object"] + "/retry", 200, "Requeued job " + uid_of["failed-object"]},
      {"/api/jobs/" + uid_of["failed-object"] + "/retry", 409,
       "Job has not failed: " + uid_of["failed-object"]},
      {"/api/jobs/retry-failed", 200, "Requeued 1 jobs"},
      {"/api/jobs/retry-failed", 200, "Requeued 0 jobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = fetch(vestrel.port(), "POST", c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, c.body);
  }

  // The stopped jobs are gone; the failed ones are queued again, clean, for a worker to take.
  const auto left = fetch(render.port(), "GET", "/api/v1/jobs").body;
  // The two stopped jobs, "rendering" and "picked", are missing; the retried ones keep their uid
  // and their place, so a retry changes the job and does not create a new one.
  EXPECT_EQ(uids(left), (std::vector<std::string>{uid_of["failed-object"], uid_of["failed-texts"],
                                                  uid_of["finished"], uid_of["queued"]}));
  for (const char* name : {"failed-object", "failed-texts"}) {
    SCOPED_TRACE(name);
    const auto record =
        json::parse(fetch(render.port(), "GET", "/api/v1/jobs/" + uid_of[name]).body).as_object();
    EXPECT_EQ(record.at("state").as_string(), "queued");
    // Null rather than absent: a PUT merges into the record, so an old error goes away by being
    // overwritten.
    EXPECT_TRUE(record.at("error").is_null());
    EXPECT_TRUE(record.at("errorAt").is_null());
    EXPECT_EQ(record.at("renderProgress").as_int64(), 0);
  }
  // Each retry is an attempt, the error that ended the one before kept with it.
  EXPECT_EQ(tail_of("failed-object"),
            R"("progress":0,"attempts":2,"attempt_errors":["ENOENT open //media-nas/x.png"]})");

  // The line of the last action in the table. Once it has arrived, the lines of the earlier
  // actions are there too and can be counted.
  ASSERT_TRUE(vestrel.process().wait_for_stderr("Requeued 0 failed jobs", 10s)) << vestrel.process().err();
  const std::string err = vestrel.process().err();
  for (const char* line : {"Stopped job: ", "Requeued job: "}) {
    // Two of each: "rendering" and "picked" were stopped, "failed-object" was requeued on its own
    // and "failed-texts" by retry-failed.
    EXPECT_EQ(lines_with(err, std::string("INFO  vestrel::web] ") + line).size(), 2u) << line;
  }
  EXPECT_EQ(lines_with(err, "INFO  vestrel::web] Requeued job: " + uid_of["failed-texts"]).size(), 1u);
}

TEST(WebProgram, PerJobControlsReportWhatTheRenderServerRefused) {
  NodePeer standin(
      "render_standin.js",
      {"--config",
       R"({"list":{"status":200,"body":[{"uid":"e1","state":"error"},)"
       R"({"uid":"e2","state":"error"},{"uid":"r1","state":"render:dorender"}]},)"
       R"("jobs":[{"uid":"e2","state":"error"}],"delete":{"status":500,"body":"cannot delete"}})"});
  WebServer vestrel({{"NEXRENDER_API_URL", jobs_url(standin)}});
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // A refusal by the render server comes back as 502 with its status and body. Retry-failed does
  // not stop at the first refusal: e1 fails, e2 is still requeued, and the answer gives both the
  // count (1 of 2) and the reason.
  const Case cases[] = {
      {"/api/jobs/r1/stop", 502, "500 Internal Server Error: cannot delete"},
      {"/api/jobs/e1/retry", 502, R"(404 Not Found: {"error":"no such job"})"},
      {"/api/jobs/retry-failed", 502, R"(Requeued 1 of 2 jobs; e1: 404 Not Found: {"error":"no such job"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = fetch(vestrel.port(), "POST", c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_TRUE(
      wait_for_lines(vestrel.process(), R"(ERROR vestrel::web] Failed to requeue job e1: 404 Not Found)", 1))
      << vestrel.process().err();

  // A list the server refuses is not an empty one: nothing is reported as missing.
  ASSERT_EQ(fetch(standin.port(), "PUT", "/__config", {{"Content-Type", "application/json"}},
                  R"({"list":{"status":503,"body":"busy"}})")
                .status,
            200);
  // When the list itself is refused the answer is 500 with the status line alone, without the body
  // "busy". Stop-all and cleanup differ: they take a refused list as an empty one.
  for (const char* target : {"/api/jobs/e1/stop", "/api/jobs/e1/retry", "/api/jobs/retry-failed"}) {
    SCOPED_TRACE(target);
    const auto a = fetch(vestrel.port(), "POST", target);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "503 Service Unavailable");
  }
}

TEST(WebProgram, RefusalsEchoingTheSecretShowItMaskedInEveryForm) {
  // A gateway in front of the render server quotes the request's headers in a JSON answer, where
  // the secret's quote and backslash are escaped.
  const std::string secret = R"(Se"cr\et-7Qz)";
  // Built as a JSON value and serialised by the library, so the secret appears in the answer in
  // its escaped form, which is not the text of the setting.
  const json::value echo = {{"error", "bad gateway"}, {"headers", {{"nexrender-secret", secret}}}};
  // The same refusal serves for delete and put, so stopping and retrying both meet the echoed
  // secret.
  const json::value refusal = {{"status", 502}, {"body", echo}};
  const json::value config = {
      {"list",
       {{"status", 200},
        {"body", json::array{json::object{{"uid", "e1"}, {"state", "error"}},
                             json::object{{"uid", "r1"}, {"state", "render:dorender"}}}}}},
      {"delete", refusal},
      {"put", refusal}};
  NodePeer standin("render_standin.js", {"--config", json::serialize(config)});
  WebServer vestrel({{"NEXRENDER_API_URL", jobs_url(standin)}, {"NEXRENDER_SECRET", secret}});
  // The value alone is replaced, by a mask of fixed length; the quotes around it stay, so the rest
  // of the quoted answer remains readable.
  const std::string masked =
      R"(502 Bad Gateway: {"error":"bad gateway","headers":{"nexrender-secret":"********"}})";
  struct Case {
    const char* target;
    std::string body;
  };
  const Case cases[] = {
      {"/api/jobs/r1/stop", masked},
      {"/api/jobs/e1/retry", masked},
      {"/api/jobs/retry-failed", "Requeued 0 of 1 jobs; e1: " + masked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = fetch(vestrel.port(), "POST", c.target);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_TRUE(wait_for_lines(vestrel.process(), "ERROR vestrel::web] Failed to requeue job e1: " + masked, 1))
      << vestrel.process().err();
  // The log is searched for the escaped form, the one a search for the plain secret would miss.
  EXPECT_EQ(vestrel.process().err().find(R"(Se\"cr\\et-7Qz)"), std::string::npos) << vestrel.process().err();
}

TEST(WebProgram, UserInfoOfTheRenderServerUrlIsShownMasked) {
  NodePeer standin("render_standin.js", {"--config", R"({"jobs":[]})"});
  // A port that was free a moment ago and on which nothing listens, so that connecting is refused
  // at once.
  const std::string unreachable = fmt::format("127.0.0.1:{}/api/v1/jobs", free_port());
  const std::string reachable = fmt::format("127.0.0.1:{}/api/v1/jobs", standin.port());
  struct Case {
    const char* name;
    std::string authority;  // of NEXRENDER_API_URL, after the user info
    std::string user_info;
  };
  // The last row has an @ inside the password: the user info ends at the last @, and cutting at
  // the first would leave the end of the password in view as part of the host.
  const Case cases[] = {
      {"reachable, user and password", reachable, "farm:Pa55-w0rd"},
      {"unreachable, user and encoded password", unreachable, "farm:Pa55%20w0rd%2F"},
      {"unreachable, a password with an @", unreachable, "farm:Pa55@w0rd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebServer vestrel({{"NEXRENDER_API_URL", "http://" + c.user_info + "@" + c.authority}});
    // User and password are replaced together by one fixed mask, so neither the name nor the
    // length of either shows.
    const std::string shown = "http://********@" + c.authority;
    const auto status = fetch(vestrel.port(), "GET", "/api/status").body;
    EXPECT_EQ(json::parse(status).at("nexrender_api").as_string(), shown);
    // With no-cache the server asks the render server for this request and does not answer from
    // the watch's list. That brings out the error text with the URL in it.
    const auto jobs = fetch(vestrel.port(), "GET", "/api/jobs", {{"Cache-Control", "no-cache"}});
    if (c.authority == unreachable) {
      EXPECT_EQ(jobs.status, 500);
      EXPECT_EQ(jobs.body, "error sending request for url (" + shown + ")");
    } else {
      EXPECT_EQ(jobs.status, 200) << jobs.body;
    }
    const auto all = vestrel.process().err() + status + jobs.body;
    // "Pa55" is the part that all three passwords share and that is not percent-encoded, so one
    // search covers the log, the status and the job list.
    EXPECT_EQ(all.find("Pa55"), std::string::npos) << all;
  }
}

TEST(WebProgram, StopAllCountsTheDeletesItSendsWhateverTheAnswer) {
  // Of the five jobs two qualify. The queued one has no uid and cannot be addressed, one is
  // finished, and one has a null state. The deletes are answered with 500 and are counted all the
  // same.
  NodePeer standin("render_standin.js",
                   {"--config", R"({"jobs":[{"state":"queued"},{"uid":"u-started","state":"started"},)"
                                R"({"uid":"u-finished","state":"finished"},{"uid":"u-null","state":null},)"
                                R"({"uid":"u-processing","state":"processing"}],"delete":{"status":500}})"});
  WebServer vestrel({{"NEXRENDER_API_URL", jobs_url(standin)}});
  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/jobs/stop-all").body, "Stopped 2 jobs");
  std::vector<std::string> deletes;
  const auto record = json::parse(fetch(standin.port(), "GET", "/__requests").body);
  for (const auto& r : record.as_array()) {
    if (r.at("method").as_string() == "DELETE") deletes.emplace_back(r.at("url").as_string());
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"/api/v1/jobs/u-started", "/api/v1/jobs/u-processing"}));

  // A list answered outside 2xx counts as empty for all three. The pages' list is the farm's
  // watch's, at most a second old: it shows the change within a second or two.
  ASSERT_EQ(fetch(standin.port(), "PUT", "/__config", {{"Content-Type", "application/json"}},
                  R"({"list":{"status":404,"body":"no such route"}})")
                .status,
            200);
  std::string listed;
  // Polls for up to about three seconds, 60 times 50 ms. The assignment sits inside the condition
  // so that the last answer is still there for the check after the loop.
  for (int i = 0; i < 60 && (listed = fetch(vestrel.port(), "GET", "/api/jobs").body) != "[]"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(listed, "[]");
  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/jobs/stop-all").body, "Stopped 0 jobs");
  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/cleanup").body, "Cleanup completed");
}

// WEB_LIVE=off serves the page that refreshes every 60 s alone: the same bytes but for its root
// element's mark.
TEST(WebProgram, WithoutLiveUpdatesThePageSaysSo) {
  const std::string page = read_file(source_dir() / "src/static/index.html");
  // Guards the replacement below: if the mark in the page is reworded, the test stops here with a
  // clear message and not with an out-of-range exception.
  ASSERT_NE(page.find(R"(<html lang="ru" data-theme="light" data-live="on">)"), std::string::npos);
  std::string without = page;
  // 14 is the length of data-live="on", quotes included; the rest of the page stays as it is.
  without.replace(without.find(R"(data-live="on")"), 14, R"(data-live="off")");
  // An empty setting counts as on, and upper or lower case does not matter.
  for (const auto& [setting, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", page}, {"on", page}, {"off", without}, {"OFF", without}}) {
    SCOPED_TRACE(setting);
    WebServer vestrel({{"WEB_LIVE", setting}});
    const auto a = fetch(vestrel.port(), "GET", "/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expected);
  }
}

// The page's live view: the list on connecting, then each change the watch sees, within a
// period; any number of streams cost the render server one listing per period.
TEST(WebProgram, LiveEventsSendTheListThenItsChanges) {
  NodePeer standin("render_standin.js", {"--config", R"({"jobs":[{"uid":"a1","state":"queued"}]})"});
  WebServer vestrel({{"NEXRENDER_API_URL", jobs_url(standin)}, {"FARM_POLL_ACTIVE", "1"}});
  std::vector<std::unique_ptr<Connection>> pages;
  for (int i = 0; i < 10; ++i) {
    pages.push_back(std::make_unique<Connection>(vestrel.port()));
    // All ten streams are asked for before the first is read, so they are open at the same time.
    pages.back()->send(request_text("GET", "/api/events"));
  }
  for (auto& page : pages) {
    const auto head = page->read_through("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Type: text/event-stream"), std::string::npos) << *head;
    // Read up to the first uid, so the text in between holds whatever came before the job list. It
    // shows that the status event is sent ahead of the jobs event.
    const auto first = page->read_through(R"("uid":"a1")");
    ASSERT_TRUE(first) << "the whole list on connecting";
    EXPECT_NE(first->find("event: status\ndata: {\"last_generation\":null"), std::string::npos) << *first;
    EXPECT_NE(first->find("event: jobs\ndata: [{\"uid\":\"a1\""), std::string::npos) << *first;
  }
  const auto listings = [&] {
    const auto heard = json::parse(fetch(standin.port(), "GET", "/__requests").body);
    return std::count_if(heard.as_array().begin(), heard.as_array().end(),
                         [](const json::value& r) { return r.at("method") == "GET"; });
  };
  const auto before = listings();
  const auto changed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(fetch(standin.port(), "PUT", "/__config", {{"Content-Type", "application/json"}},
                  R"({"jobs":[{"uid":"b2","state":"queued"}]})")
                .status,
            200);
  for (auto& page : pages) {
    // The removed jobs come last in the event, so reading up to them also brings in the added ones
    // checked next. One event carries both sides of the swap from a1 to b2.
    const auto change = page->read_through(R"("removed":["a1"]})", 5s);
    ASSERT_TRUE(change) << "the change, as added and removed jobs";
    EXPECT_NE(change->find(R"(event: changes)"
                           "\n"
                           R"(data: {"added":[{"uid":"b2")"),
              std::string::npos)
        << *change;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 3s);
  // Ten pages for about three periods: a listing a period, not one a page.
  std::this_thread::sleep_for(3s);
  // Ten pages with a listing each per second would make about thirty in these three seconds; five
  // leaves room for the periods that began before the wait.
  EXPECT_LE(listings() - before, 5) << "listings while ten pages watched for three seconds";
}

// An action over many jobs runs alone and says how far it has come: the render server rewrites
// its database after every change, so over thousands of jobs one takes minutes.
TEST(WebProgram, LongActionsRunOneAtATimeAndShowTheirProgress) {
  std::string jobs = "[";
  // Doubled braces print as one in fmt. The comma goes before each job but the first, so u0 to u19
  // form a valid array.
  for (int i = 0; i < 20; ++i) jobs += fmt::format(R"({}{{"uid":"u{}","state":"queued"}})", i ? "," : "", i);
  jobs += "]";
  NodePeer standin("render_standin.js", {"--config", R"({"delay_ms":40,"jobs":)" + jobs + "}"});
  WebServer vestrel({{"NEXRENDER_API_URL", jobs_url(standin)}});
  std::optional<Answer> stopped;
  // Runs in a thread because the answer comes when the action is over. `stopped` is written there
  // and must not be read before the join.
  std::thread stop_all([&] { stopped = fetch(vestrel.port(), "POST", "/api/jobs/stop-all"); });
  json::value action;
  for (int i = 0; i < 200; ++i) {
    action = json::parse(fetch(vestrel.port(), "GET", "/api/status").body).at("action");
    // Waits until at least one job is done, so that the progress is seen moving and the action is
    // known to be under way before the others are tried.
    if (action.is_object() && action.at("done").as_int64() > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(action.is_object()) << "the action shows while it runs";
  EXPECT_EQ(action.at("name").as_string(), "stop-all");
  EXPECT_EQ(action.at("total").as_int64(), 20);
  // Refused with 409 at once, not queued up behind the running action; the action itself is tried
  // against itself as well.
  for (const char* target : {"/api/jobs/stop-all", "/api/cleanup", "/api/jobs/retry-failed"}) {
    SCOPED_TRACE(target);
    const auto refused = fetch(vestrel.port(), "POST", target);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "Another action is in progress");
  }
  stop_all.join();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "Stopped 20 jobs");
  // The action is taken out of the status when it ends, and the next one is accepted again.
  EXPECT_TRUE(json::parse(fetch(vestrel.port(), "GET", "/api/status").body).at("action").is_null());
  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/cleanup").status, 200);
}

TEST(WebProgram, UnreachableRenderServerGives500WithTheErrorText) {
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/api/v1/jobs";
  WebServer vestrel({{"NEXRENDER_API_URL", url}});
  // Everything that needs the render server is tried, the per-job controls too. With nothing
  // listening, no job is reported as missing: all six give 500 and the same text. The check on the
  // log below counts one error line for each.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/jobs"},
                                                        {"POST", "/api/jobs/stop-all"},
                                                        {"POST", "/api/cleanup"},
                                                        {"POST", "/api/jobs/abc/stop"},
                                                        {"POST", "/api/jobs/abc/retry"},
                                                        {"POST", "/api/jobs/retry-failed"}}) {
    SCOPED_TRACE(target);
    const auto a = fetch(vestrel.port(), method, target);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "error sending request for url (" + url + ")");
  }
  // Shown with the default filter: the error lines, and no debug tracing.
  EXPECT_TRUE(wait_for_lines(vestrel.process(), "ERROR http::trace] response failed status=500", 6))
      << vestrel.process().err();
  const std::string err = vestrel.process().err();
  EXPECT_TRUE(lines_with(err, "started processing request").empty());
}

TEST(WebProgram, ARenderServerThatStopsAnsweringGives500WithinTheTimeLimit) {
  // Answers after 30 s, far beyond the limit of one second set below. The bound of five seconds
  // thus tells a request that was given up from one that was waited out.
  NodePeer standin("render_standin.js", {"--config", R"({"delay_ms":30000})"});
  const std::string url = standin.url(testing::kRenderJobsPath);
  WebServer vestrel({{"NEXRENDER_API_URL", url}, {"NEXRENDER_TIMEOUT", "1"}});
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/jobs"}, {"POST", "/api/jobs/stop-all"}, {"POST", "/api/jobs/abc/retry"}}) {
    SCOPED_TRACE(target);
    const auto started = std::chrono::steady_clock::now();
    const auto a = fetch(vestrel.port(), method, target);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(a.status, 500);
    // A time limit that runs out reads the same to the page as a server that cannot be reached.
    EXPECT_EQ(a.body, "error sending request for url (" + url + ")");
  }
}

TEST(WebProgram, ListsAskedForAtOnceShareOneRequestToTheRenderServer) {
  NodePeer standin("render_standin.js",
                   {"--config", R"({"delay_ms":400,"jobs":[{"uid":"a","state":"queued"}]})"});
  WebServer vestrel({{"NEXRENDER_API_URL", standin.url(testing::kRenderJobsPath)}});
  const auto listings = [&] {
    std::size_t n = 0;
    const auto requests = json::parse(fetch(standin.port(), "GET", "/__requests").body);
    for (const auto& r : requests.as_array()) {
      n += r.at("method").as_string() == "GET" ? 1 : 0;
    }
    return n;
  };
  // The watch's first listing over, so that the page's requests below start one of their own.
  ASSERT_EQ(fetch(vestrel.port(), "GET", "/api/jobs").status, 200);
  const std::size_t before = listings();
  std::vector<std::unique_ptr<Connection>> pages;
  // All connections are opened first and the requests sent in a second loop, so that they arrive
  // close together, well within the 400 ms that the first listing takes.
  for (int i = 0; i < 16; ++i) pages.push_back(std::make_unique<Connection>(vestrel.port()));
  // No-cache asks for a fresh listing; without it the watch's list would answer and nothing would
  // be shared.
  const std::string request = request_text("GET", "/api/jobs", {{"Cache-Control", "no-cache"}});
  for (auto& page : pages) page->send(request);
  for (auto& page : pages) {
    const auto answer = page->read(false, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(uids(answer->body), std::vector<std::string>{"a"});
  }
  // One listing for the sixteen (two when the watch's own period fell in between).
  EXPECT_LE(listings() - before, 2U);
}

// The process's peak resident memory (VmHWM), in bytes.
[[maybe_unused]] std::size_t peak_memory(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  // The kernel gives the value in kB after the label of six characters; stoull skips the blanks
  // and stops at the unit. "VmHWM: 180000 kB" gives 180000 * 1024 = 184320000 bytes. The result is
  // 0 when there is no such line.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

TEST(WebProgram, AHugeErrorIsCutAndItsListStaysSmallInMemory) {
  NodePeer render("nexrender_server.js", {"--quiet"});
  const std::string uid = add_job(render, "huge", "queued");
  // As a worker reports a failed render: a 95 MiB error (the server takes bodies up to 100 MB).
  constexpr std::size_t kErrorBytes = 95U << 20;
  std::string body = R"({"state":"error","error":")";
  // 95 MiB are 99614720 bytes, which together with the little JSON around them stays just under
  // the render server's limit.
  body.append(kErrorBytes, 'x');
  body += R"("})";
  ASSERT_EQ(
      fetch(render.port(), "PUT", "/api/v1/jobs/" + uid, {{"Content-Type", "application/json"}}, body).status,
      200);
  body = {};
  WebServer vestrel({{"NEXRENDER_API_URL", jobs_url(render)}});
  const auto listed = fetch(vestrel.port(), "GET", "/api/jobs", {{"Cache-Control", "no-cache"}});
  ASSERT_EQ(listed.status, 200);
  const auto jobs = json::parse(listed.body);
  const std::string error(jobs.as_array().at(0).at("error").as_string());
  // 64 KiB of the error's own text, and at most 64 bytes more for the note of its full size: 65600
  // in all.
  EXPECT_LE(error.size(), (64U << 10) + 64);
  EXPECT_TRUE(error.starts_with("xxxx"));
  EXPECT_TRUE(error.ends_with("(95.0 MiB in all)")) << error.substr(error.size() - 40);

  // Four pages at once share the listing: the peak stays where one list puts it.
  std::vector<std::unique_ptr<Connection>> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(std::make_unique<Connection>(vestrel.port()));
  for (auto& page : pages) page->send(request_text("GET", "/api/jobs", {{"Cache-Control", "no-cache"}}));
  for (auto& page : pages) {
    const auto answer = page->read(false, 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's allocator keeps freed memory aside and adds its shadow: no bound holds there.)
  const std::size_t peak = peak_memory(vestrel.process().pid());
  // Four separate copies of the list would come to 4 * 95 = 380 MiB, well over this bound of 250
  // MiB, so it fails if the pages stop sharing one listing.
  EXPECT_LT(peak, 250U << 20) << peak;
#endif
}

// Answers of all the connections, after every request has been sent.
std::map<std::pair<int, std::string>, int> burst(
    int port, int count, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::vector<std::unique_ptr<Connection>> connections;
  // Opened before the first request goes out, so that the time needed to connect does not spread
  // the requests.
  for (int i = 0; i < count; ++i) connections.push_back(std::make_unique<Connection>(port));
  const std::string request = request_text("POST", "/api/generate", headers);
  for (auto& c : connections) c->send(request);
  std::map<std::pair<int, std::string>, int> tally;
  for (auto& c : connections) {
    const auto a = c->read(false, 30s);
    // A connection without an answer is counted under status 0. It then appears as an entry of its
    // own in the comparison and cannot be lost among the others.
    ++tally[a ? std::make_pair(a->status, a->body) : std::make_pair(0, std::string("no answer"))];
  }
  return tally;
}

TEST(WebProgram, GenerationGuardWithARunStillGoing) {
  // A NAS that never answers the login keeps the run going (and the marker set) for the test.
  NodePeer nas("fake_nas.js", {"--fault", "login=stall"});
  NodePeer render("render_standin.js", {"--config", R"({"jobs":[]})"});
  // In a POSIX time zone the sign is reversed: XYZ-3 is three hours ahead of UTC, which is why the
  // marker below must end in +03:00.
  WebServer vestrel({{"NAS_FQDN", nas.url("")}, {"NEXRENDER_API_URL", jobs_url(render)}, {"TZ", "XYZ-3"}});
  const int port = vestrel.port();

  // Exactly one of the 200 may start a run. Checking the marker and setting it must therefore be
  // one step; with a gap between them two requests could both find it clear.
  const auto tally = burst(port, 200);
  // Taken after all the answers are in, so the run has begun by then, and five seconds from here
  // are at least five seconds from its start.
  const auto started_at = std::chrono::steady_clock::now();
  EXPECT_EQ(tally, (std::map<std::pair<int, std::string>, int>{
                       {{202, "Job generation started"}, 1},
                       {{429, "Generation already in progress or too recent"}, 199}}));

  const auto status = json::parse(fetch(port, "GET", "/api/status").body).as_object();
  ASSERT_TRUE(status.at("last_generation").is_string());
  const std::string marker(status.at("last_generation").as_string());
  // The fraction of a second may be absent or have three, six or nine digits.
  EXPECT_TRUE(std::regex_match(
      marker, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+03:00)")))
      << marker;
  EXPECT_EQ(status.at("nexrender_api").as_string(), jobs_url(render));

  // Cross-site refusals happen before the guard; a same-origin request reaches it.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The guard is closed at this point, so the 429 for the same-origin request is the sign that it
  // passed the cross-site check; a 202 cannot be expected here.
  const Case cases[] = {
      {"other origin", {{"Host", host}, {"Origin", "http://evil.example"}}, 403},
      {"cross-site fetch", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same origin", {{"Host", host}, {"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}}, 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = fetch(port, "POST", "/api/generate", c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body, "Cross-site request refused");
    }
  }

  // Five seconds after the start a second run may begin next to the first, still stalled one.
  std::this_thread::sleep_until(started_at + 5s);
  EXPECT_EQ(fetch(port, "POST", "/api/generate").status, 202);
  // The second run sets the marker anew, so the wait begins again with it.
  EXPECT_EQ(fetch(port, "POST", "/api/generate").status, 429);
}

// A run that fails at once (the NAS refuses the login): the marker is cleared, and the page hears
// of the failure, its report and its hint within 2 s, on the live stream and in /api/status.
TEST(WebProgram, MarkerIsClearedAndThePagesToldWhenARunFails) {
  NodePeer nas("fake_nas.js", {"--fault", "login=fail:400"});
  NodePeer render("render_standin.js", {"--config", R"({"jobs":[]})"});
  WebServer vestrel({{"NAS_FQDN", nas.url("")}, {"NEXRENDER_API_URL", jobs_url(render)}});
  // Connected before the run is started, so that its end is seen as an event on an open stream and
  // not as part of the first status.
  Connection page(vestrel.port());
  page.send(request_text("GET", "/api/events"));
  // Reads past the status event, which comes first; it shows that no run has been recorded yet.
  const auto first = page.read_through("event: jobs\n");
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(R"("action":null,"last_run":null})"), std::string::npos) << *first;

  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/generate").status, 202);
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_TRUE(page.read_through("event: run\ndata: ", 5s)) << "the run's end on the stream";
  // The name of the event and "data: " have just been read, so what is left up to the blank line
  // is the JSON alone. The newlines at its end are white space to the parser.
  const auto event = page.read_through("\n\n", 5s);
  ASSERT_TRUE(event);
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 2s);
  const auto end = json::parse(*event);
  // The first run in the server's journal (a new one, in its own working directory).
  EXPECT_EQ(end.at("run"), 1) << end;
  EXPECT_EQ(end.at("completed"), false);
  EXPECT_EQ(end.at("submitted"), 0);
  EXPECT_EQ(end.at("message"), "Run 1 failed: API error: code 400 - None");
  EXPECT_TRUE(end.at("report").as_string().starts_with("Error: API error: code 400")) << end;
  ASSERT_TRUE(end.at("hint").is_string()) << end;
  EXPECT_NE(end.at("hint").as_string().find("NAS"), std::string_view::npos) << end;

  ASSERT_TRUE(
      vestrel.process().wait_for_stderr("ERROR vestrel::web] Generation failed: API error: code 400", 30s))
      << vestrel.process().err();
  const auto status = fetch(vestrel.port(), "GET", "/api/status").body;
  // Compared as text from its first byte, which fixes the order of the fields and the defaults of
  // the farm settings along with the cleared marker.
  EXPECT_TRUE(status.starts_with(
      R"({"last_generation":null,"nexrender_api":")" + jobs_url(render) +
      R"(","render_server":{"status":"ok"},"farm":{"retries":0,"stall_after_minutes":30,"live":true},)"
      R"("action":null,"last_run":{)"))
      << status;
  // The status repeats the very object sent on the stream, so a page that connects later learns
  // the same as one that was watching.
  EXPECT_EQ(json::parse(status).at("last_run"), end);
  // Accepted without the five-second wait, since a failed run clears the marker.
  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/generate").status, 202);
}

// A run would fail at its first request to the render server after the NAS's whole export: while
// the watch finds the render server unreachable, Generate starts none, and the status says why
// and since when.
TEST(WebProgram, GenerateWhileTheRenderServerIsUnreachableStartsNoRun) {
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/api/v1/jobs";
  WebServer vestrel({{"NEXRENDER_API_URL", url}, {"FARM_POLL_IDLE", "1"}});
  // The refusal depends on what the watch has found, so the test waits for its warning first. A
  // request sent before that could still start a run.
  ASSERT_TRUE(vestrel.process().wait_for_stderr("WARN  vestrel::farm] Render server unreachable: ", 10s))
      << vestrel.process().err();
  const auto refused = fetch(vestrel.port(), "POST", "/api/generate");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Render server unreachable: error sending request for url (" + url + ")");
  const auto status = json::parse(fetch(vestrel.port(), "GET", "/api/status").body).as_object();
  // The refused request has not set the marker, so Generate works again as soon as the render
  // server is back.
  EXPECT_TRUE(status.at("last_generation").is_null());
  const auto& health = status.at("render_server").as_object();
  EXPECT_EQ(health.at("status"), "unreachable");
  EXPECT_EQ(health.at("error").as_string(), "error sending request for url (" + url + ")");
  // The offset is left open, since this server runs without a time zone set by the test.
  EXPECT_TRUE(std::regex_match(std::string(health.at("since").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")));
  EXPECT_EQ(vestrel.process().err().find("vestrel::processor"), std::string::npos) << "no run started";
}

TEST(WebProgram, MarkerIsClearedWhenARunSucceeds) {
  const auto workbook = source_dir() / "tests/integration/fixtures/schedule.xlsx";
  ASSERT_TRUE(fs::exists(workbook));
  NodePeer nas("fake_nas.js", {"--workbook", workbook.string()});
  NodePeer render("nexrender_server.js", {"--quiet"});
  WebServer vestrel({{"NAS_FQDN", nas.url("")}, {"NEXRENDER_API_URL", jobs_url(render)}});
  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/generate").status, 202);
  ASSERT_TRUE(vestrel.process().wait_for_stderr(" jobs submitted", 60s)) << vestrel.process().err();
  const auto done = lines_with(vestrel.process().err(), "INFO  vestrel::web] Generation completed, ");
  ASSERT_EQ(done.size(), 1u);
  // The number in the log is checked against the jobs the render server really holds. The check
  // for more than zero keeps a run that submitted nothing from passing as a match.
  const auto on_server = uids(fetch(render.port(), "GET", "/api/v1/jobs").body).size();
  EXPECT_GT(on_server, 0u);
  EXPECT_TRUE(done[0].ends_with("Generation completed, " + std::to_string(on_server) + " jobs submitted"))
      << done[0];
  EXPECT_TRUE(json::parse(fetch(vestrel.port(), "GET", "/api/status").body).at("last_generation").is_null());
  // As after a failure, the next run may start at once.
  EXPECT_EQ(fetch(vestrel.port(), "POST", "/api/generate").status, 202);
}

}  // namespace
}  // namespace vestrel::web_test
