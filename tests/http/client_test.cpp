// The client against the scripted server on loopback: connection reuse, stale connections,
// deadlines, redirects and the exact failure texts.
#include <gtest/gtest.h>

// g++ 12 warns about members left out of a designated initializer, which is the point of using one.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/client.hpp"
#include "node_peer.hpp"
#include "test_server.hpp"
#include "vestrel/version.hpp"

namespace vestrel::testing {
namespace {

using namespace std::chrono_literals;
using http::Client;
using http::ClientOptions;
using http::Request;

// The whole error chain as one text, so a test can show that a secret appears nowhere in it.
std::string chain_text(const Error& error) {
  // Joins the message and its causes with " | ", so one find() over the result covers the full
  // chain.
  std::string text = error.message();
  for (const auto& cause : error.cause_chain()) text += " | " + cause;
  return text;
}

// Looks one level down, at the direct cause. An error without a cause gives "", which lets a table
// of cases state "no cause" as an empty string.
std::string cause_of(const Error& error) {
  return error.cause() ? error.cause()->message() : "";
}

Request get(std::string url) {
  return Request{.url = std::move(url)};
}

// rig.send() runs a request to its end before returning, so the next request starts when the
// previous answer has been read in full and its connection can be taken again.
TEST(HttpClient, ReusesOneConnectionForSuccessiveRequests) {
  TestServer server([](const SeenRequest& r) { return reply(200, "echo " + r.target); });
  ClientRig rig;
  Client client = rig.make();
  for (std::string path : {"/a", "/b?x=1", "/c"}) {
    auto response = rig.send(client, get(server.url(path)));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "echo " + path);
  }
  // Counted on both sides: the client says how many connections it opened, the server how many it
  // accepted.
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(server.connections(), 1);

  // A second client has connections of its own.
  Client other = rig.make();
  ASSERT_TRUE(rig.send(other, get(server.url("/d"))));
  EXPECT_EQ(other.connections_opened(), 1u);
  // The server's count is a running total: one connection from the first client and one from this
  // one.
  EXPECT_EQ(server.connections(), 2);
}

// The 24 requests are spawned before a thread runs the context, so they are pending together when
// four threads start on it. The test checks that no answer is lost, doubled or given to another
// request, since each body echoes its own target.
TEST(HttpClient, ServesOverlappingRequestsFromSeveralThreads) {
  // A web handler and a generation run may share nothing, but one caller may still start
  // several requests at once on a runtime with many threads.
  TestServer server([](const SeenRequest& r) { return reply(200, r.target); });
  boost::asio::io_context ioc;
  // Made directly on a local io_context, because ClientRig runs one request at a time on the
  // calling thread.
  Client client(ioc.get_executor(), {.timeout = 5s});
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<std::string> failures;
  constexpr int kRequests = 24;
  for (int i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(ioc, client.send(get(server.url("/r" + std::to_string(i)))),
                          [&](std::exception_ptr e, Result<http::Response> r) {
                            // Completion handlers may run on any of the four threads, so both
                            // vectors are filled under the lock.
                            std::lock_guard lock(mutex);
                            if (e) {
                              failures.push_back("exception");
                            } else if (!r) {
                              failures.push_back(chain_text(r.error()));
                            } else {
                              bodies.push_back(r->body);
                            }
                          });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  // run() returns once the context has no work left. After the joins no other thread touches the
  // vectors, so they are read below without the lock.
  for (auto& t : threads) t.join();
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Requests finish in no fixed order, so both lists are sorted before comparing. They sort as
  // text, "/r10" before "/r2", which does no harm as long as both use the same order.
  std::ranges::sort(bodies);
  std::vector<std::string> expected;
  for (int i = 0; i < kRequests; ++i) expected.push_back("/r" + std::to_string(i));
  std::ranges::sort(expected);
  EXPECT_EQ(bodies, expected);
  // Just an upper bound: how many connections get reused depends on timing, but one per request is
  // the worst case.
  EXPECT_LE(client.connections_opened(), static_cast<std::size_t>(kRequests));
}

TEST(HttpClient, SendsTheRequestAsGiven) {
  TestServer server([](const SeenRequest&) { return reply(201, "made"); });
  ClientRig rig;
  Client client = rig.make({.default_headers = {{"X-Default", "d"}, {"X-Both", "from default"}}});
  Request request{.method = "POST",
                  .url = server.url("/files/My Report \xC3\xA9t\xC3\xA9.xlsx?q=a b"),
                  .headers = {{"Content-Type", "application/json"}, {"X-Both", "from request"}},
                  .body = R"({"a":1})"};
  auto response = rig.send(client, request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_TRUE(response->success());

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/files/My%20Report%20%C3%A9t%C3%A9.xlsx?q=a%20b");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("User-Agent"), "vestrel/" VESTREL_VERSION);
  EXPECT_EQ(seen[0].header("X-Default"), "d");
  EXPECT_EQ(seen[0].header("X-Both"), "from request");
}

// A 503 is still an answer: send() yields a Response, and success() tells it from a 2xx. An error
// result is kept for requests that got no usable answer.
TEST(HttpClient, ReturnsNonSuccessStatusesAndHeaders) {
  TestServer server([](const SeenRequest&) {
    return reply(503, "busy", {"Retry-After: 5", "X-Twice: one", "X-Twice: two"});
  });
  ClientRig rig;
  Client client = rig.make();
  auto response = rig.send(client, get(server.url("/")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 503);
  EXPECT_FALSE(response->success());
  EXPECT_EQ(response->body, "busy");
  EXPECT_EQ(response->header("retry-after"), "5");
  // Names match without regard to case. Of a repeated header the first value is returned, and a
  // missing one reads as empty.
  EXPECT_EQ(response->header("X-TWICE"), "one");
  EXPECT_EQ(response->header("X-Missing"), "");
  EXPECT_FALSE(response->body_error);
}

TEST(HttpClient, ReconnectsOnceWhenAKeptAliveConnectionWasClosed) {
  // The server answers as if it kept the connection, then drops it: the next request finds a
  // dead connection and must go out again on a fresh one.
  TestServer server([](const SeenRequest& r) {
    Reply out = reply(200, "ok " + r.target);
    // reply() announces nothing about closing, so the client has reason to keep the connection for
    // the next request.
    out.close = true;
    return out;
  });
  ClientRig rig;
  Client client = rig.make();
  for (std::string path : {"/one", "/two", "/three"}) {
    auto response = rig.send(client, get(server.url(path)));
    ASSERT_TRUE(response) << chain_text(response.error());
    EXPECT_EQ(response->body, "ok " + path);
  }
  // "/one" opens the first connection; "/two" finds it dead and opens the second; "/three" does
  // the same and opens the third.
  EXPECT_EQ(client.connections_opened(), 3u);
  EXPECT_EQ(server.seen().size(), 3u);  // each request reached the server exactly once
}

// The counterpart of the reconnect test. The second request goes out on the kept connection, but
// part of an answer arrives before the close. The server has then plainly acted on the request,
// and sending the POST again could carry it out twice, so the client must report the failure
// instead.
TEST(HttpClient, NeverResendsOnceAnAnswerHasBegun) {
  std::atomic<int> calls = 0;
  TestServer server([&](const SeenRequest&) {
    if (++calls == 1) return reply(200, "first");
    // Breaks off in the middle of a header name and closes, so the client has received bytes but
    // no complete header.
    return Reply{"HTTP/1.1 200 OK\r\nContent-Le", true};
  });
  ClientRig rig;
  Client client = rig.make();
  ASSERT_TRUE(rig.send(client, get(server.url("/first"))));
  auto response = rig.send(client, Request{.method = "POST", .url = server.url("/second"), .body = "once"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "error sending request for url (" + server.url("/second") + ")");
  EXPECT_EQ(cause_of(response.error()), "connection closed before message completed");
  // One for "/first" and one for "/second"; a resend would make it three.
  EXPECT_EQ(server.seen().size(), 2u);
}

// The server reads the request and closes without writing a byte. On a reused connection that
// would look like a stale one and be retried; here the connection is new, so the close is the
// server's reply to this request and is reported after a single attempt.
TEST(HttpClient, DoesNotRetryOnAFreshConnection) {
  TestServer server([](const SeenRequest&) { return Reply{"", true}; });
  ClientRig rig;
  Client client = rig.make();
  auto response = rig.send(client, get(server.url("/")));
  ASSERT_FALSE(response);
  EXPECT_EQ(cause_of(response.error()), "connection closed before message completed");
  EXPECT_EQ(server.seen().size(), 1u);
}

// Once the header has arrived, send() succeeds and the trouble with the body is put in body_error.
// The caller can still use the status and headers, for example to see that the answer was a 503.
TEST(HttpClient, KeepsTheHeaderWhenTheBodyCannotBeRead) {
  struct Case {
    const char* name;
    std::string raw;
    bool stall;
    const char* cause;
    const char* length;
  };
  // The first two send 7 bytes of the promised 100, then close or fall silent. The third declares
  // 600,000,000 bytes, above 512 MiB (536,870,912), and sends none of them, so the refusal has to
  // come from the declared length alone.
  const Case cases[] = {
      {"cut short", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\npartial", false,
       "connection closed before message completed", "100"},
      {"stalled", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true, "operation timed out",
       "100"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 600000000\r\n\r\n", false,
       "response body is larger than 512 MiB", "600000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stalled reply must stay open, or the client would see a close instead of running into its
    // deadline; the others close after writing.
    TestServer server([&](const SeenRequest&) { return Reply{c.raw, !c.stall, c.stall}; });
    ClientRig rig;
    Client client = rig.make({.timeout = 300ms});
    auto response = rig.send(client, get(server.url("/")));
    ASSERT_TRUE(response) << chain_text(response.error());
    ASSERT_TRUE(response->body_error);
    EXPECT_EQ(response->body_error->message(), "error decoding response body");
    EXPECT_EQ(cause_of(*response->body_error), c.cause);
    EXPECT_EQ(response->header("Content-Length"), c.length);
  }
}

// What a body sink was given: the pieces in order.
struct Taken {
  std::vector<std::string> pieces;
  // How a body is split into pieces depends on how it arrives, so tests compare the joined text.
  std::string text() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// The table covers the ways a body can be delimited, and the answers whose body must not reach the
// sink: an error status and a redirect on the way. The second half checks that using a sink leaves
// the connection fit for the next request.
TEST(HttpClient, BodySinkTakesTheBodyOfTheFinalSuccessfulAnswer) {
  std::string large;
  // Running numbers, "0,1,2,...", rather than one repeated character, so that a lost, doubled or
  // swapped piece changes the text.
  for (int i = 0; large.size() < 1'000'000; ++i) large += std::to_string(i) + ",";
  struct Case {
    const char* name;
    std::string first;  // the answer to "/" (a redirect goes on to "/next")
    std::string next;
    int status;
    std::string taken;  // what the sink received
    std::string body;   // what Response::body holds
  };
  // In the chunked case the sizes 5 and 6 and the line ends are framing, and the sink gets just
  // "hello world". The 404 text goes to Response::body because the sink is for successful answers,
  // and "moved" from the 302 shows up in neither place.
  const Case cases[] = {
      {"with a length", reply(200, "hello").raw, "", 200, "hello", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "", 200,
       "hello world", ""},
      {"large", reply(200, large).raw, "", 200, large, ""},
      {"until the peer closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", "", 200,
       "to the end", ""},
      {"empty", reply(200).raw, "", 200, "", ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", 204, "", ""},
      {"not a success", reply(404, "Not Found").raw, "", 404, "", "Not Found"},
      {"after a redirect", reply(302, "moved", {"Location: /next"}).raw, reply(201, "made").raw, 201, "made",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest& r) {
      // A body with neither a length nor chunks ends when the connection does, so the server has
      // to close for that case. The others leave it open.
      const bool close = std::string_view(c.first).find("Connection: close") != std::string_view::npos;
      return Reply{r.target == "/next" ? c.next : c.first, close};
    });
    ClientRig rig;
    Client client = rig.make();
    Taken taken;
    auto response = rig.send(client, get(server.url("/")), [&](std::string_view piece) -> Status {
      // A string_view owns nothing, so the piece is copied before the sink returns.
      taken.pieces.emplace_back(piece);
      return {};
    });
    ASSERT_TRUE(response) << chain_text(response.error());
    // The dereference is evaluated only on failure, which is when body_error is set.
    EXPECT_FALSE(response->body_error) << chain_text(*response->body_error);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(taken.text(), c.taken);
    EXPECT_EQ(response->body, c.body);
    // Small bodies may come in one piece, so several pieces are demanded of the megabyte alone.
    if (c.taken == large) {
      EXPECT_GT(taken.pieces.size(), 1u) << "given while it arrives, not at the end";
    }
  }

  // An answer read whole before or after leaves the connection as it was.
  TestServer server([](const SeenRequest& r) { return reply(200, "at " + r.target); });
  ClientRig rig;
  Client client = rig.make();
  Taken taken;
  const auto keep = [&](std::string_view piece) -> Status {
    taken.pieces.emplace_back(piece);
    return {};
  };
  // Without a sink the body is collected in the response; the request for "/b" between the two
  // plain ones is the one that uses the sink.
  EXPECT_EQ(rig.send(client, get(server.url("/a")))->body, "at /a");
  ASSERT_TRUE(rig.send(client, get(server.url("/b")), keep));
  EXPECT_EQ(rig.send(client, get(server.url("/c")))->body, "at /c");
  EXPECT_EQ(taken.text(), "at /b");
  // Three requests on one connection show that the sink's answer was read to its end; leftover
  // bytes would have spoiled the answer to "/c".
  EXPECT_EQ(client.connections_opened(), 1u);
}

// Whatever goes wrong with the body, the status is kept and the failure is in body_error. The
// cases settle whose failure is reported: an error returned by the sink is passed on unchanged, an
// exception becomes the cause of the usual decoding error, and a failed read outranks a sink that
// has already refused.
TEST(HttpClient, BodySinkFailuresAndTheLimitsOfTheBody) {
  // Long enough to expect more pieces after the first, so a sink that is called again after
  // failing would show in the count.
  const std::string large(300'000, 'x');
  struct Case {
    const char* name;
    std::string raw;
    bool close;
    int refuse;           // the sink fails on its first piece: 1 with an error, 2 by throwing
    std::size_t pieces;   // how many the sink was given
    const char* message;  // of body_error
    const char* cause;
  };
  // In the third case 300,000 of 400,000 bytes are sent before the close. The sink refuses its
  // first piece, yet the broken read is reported, so the client must read on after a refusal. The
  // last case announces a chunk of hex 20000001, which is 536,870,913 bytes, one more than 512
  // MiB; it is refused from the size line, before any data.
  const Case cases[] = {
      {"the sink refuses", reply(200, large).raw, false, 1, 1, "the sink's own failure", "its cause"},
      {"the sink throws", reply(200, large).raw, false, 2, 1, "error decoding response body", "out of room"},
      {"a failure to read comes first", "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + large, true, 1,
       1, "error decoding response body", "connection closed before message completed"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true, 0, 1,
       "error decoding response body", "connection closed before message completed"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 600000000\r\n\r\n", false, 0, 0,
       "error decoding response body", "response body is larger than 512 MiB"},
      {"chunked beyond the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20000001\r\n", false,
       0, 0, "error decoding response body", "response body is larger than 512 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) { return Reply{c.raw, c.close}; });
    ClientRig rig;
    Client client = rig.make({.timeout = 5s});
    std::size_t pieces = 0;
    auto response = rig.send(client, get(server.url("/")), [&](std::string_view) -> Status {
      ++pieces;
      // The exception must not escape from send(): its text is expected as the cause in
      // body_error.
      if (c.refuse == 2) throw std::length_error("out of room");
      if (c.refuse == 1) return std::unexpected(Error("the sink's own failure", Error("its cause")));
      return {};
    });
    ASSERT_TRUE(response) << chain_text(response.error());
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(response->body_error);
    EXPECT_EQ(response->body_error->message(), c.message);
    EXPECT_EQ(cause_of(*response->body_error), c.cause);
    // One piece means the sink was left alone after it failed. Zero means the limit was applied
    // before anything was handed over.
    EXPECT_EQ(pieces, c.pieces);
    // Bytes meant for a sink do not fall back into Response::body, not even when the sink refused
    // them.
    EXPECT_EQ(response->body, "");
  }
}

TEST(HttpClient, TimesOutAStalledServerWithinTheDeadline) {
  TestServer server([](const SeenRequest&) { return Reply{"", false, true}; });
  ClientRig rig;
  Client client = rig.make({.timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto response = rig.send(client, get(server.url("/slow")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "error sending request for url (" + server.url("/slow") + ")");
  EXPECT_EQ(cause_of(response.error()), "operation timed out");
  EXPECT_EQ(response.error().code(), http::SendFault::timed_out);
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
}

TEST(HttpClient, AGivenTimeoutCauseMakesEveryLateAnswerNoAnswer) {
  // Silent, or the header and part of the body: past the limit, both are a request with no answer.
  for (const bool header_sent : {false, true}) {
    SCOPED_TRACE(header_sent ? "body stalled" : "nothing sent");
    TestServer server([&](const SeenRequest&) {
      return Reply{header_sent ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial" : "", false, true};
    });
    ClientRig rig;
    Client client = rig.make({.timeout = 200ms, .timeout_cause = "timed out after 0.2 s"});
    auto response = rig.send(client, get(server.url("/slow")));
    ASSERT_FALSE(response) << response->status;
    EXPECT_EQ(response.error().message(), "error sending request for url (" + server.url("/slow") + ")");
    EXPECT_EQ(cause_of(response.error()), "timed out after 0.2 s");
    EXPECT_EQ(response.error().code(), http::SendFault::timed_out);
  }
}

// Requests go out at about 0, 80, 160 and 240 ms, and the fourth answer would come at 320 ms, past
// the 300 ms limit. A deadline restarted at each hop would not fire, since no single wait comes
// near it.
TEST(HttpClient, DeadlineCoversTheWholeRedirectChain) {
  // Each hop answers after a delay well inside the limit; together they exceed it.
  TestServer server([](const SeenRequest& r) {
    std::this_thread::sleep_for(80ms);
    // "/0" redirects to "/1", "/1" to "/2" and so on without end, so the chain cannot finish by
    // itself.
    const int hop = std::stoi(r.target.substr(1));
    return reply(302, "", {"Location: /" + std::to_string(hop + 1)});
  });
  ClientRig rig;
  Client client = rig.make({.timeout = 300ms});
  auto response = rig.send(client, get(server.url("/0")));
  ASSERT_FALSE(response);
  EXPECT_EQ(cause_of(response.error()), "operation timed out");
  // About four requests are expected; the bound leaves room for one more.
  EXPECT_LE(server.seen().size(), 5u);
}

// Each case makes one redirect from "/start/here" and checks the second request the server sees:
// its method, its target, and whether body and body headers came along.
TEST(HttpClient, FollowsRedirectsLikeCommonClients) {
  struct Case {
    const char* name;
    int status;
    std::string method;
    std::string location;
    std::string final_method;
    std::string final_target;
    bool body_kept;
  };
  // "../next?x=1" is resolved against "/start/here": the last segment is dropped, ".." leaves
  // "/start/", and the result is "/next?x=1". 303 turns PUT into GET as well, while 302 rewrites
  // POST but leaves PUT alone; 307 and 308 keep method and body.
  const Case cases[] = {
      {"relative to the path", 302, "GET", "../next?x=1", "GET", "/next?x=1", false},
      {"absolute path", 301, "GET", "/elsewhere", "GET", "/elsewhere", false},
      {"303 turns POST into GET", 303, "POST", "/see", "GET", "/see", false},
      {"303 turns PUT into GET", 303, "PUT", "/see", "GET", "/see", false},
      {"302 turns POST into GET", 302, "POST", "/found", "GET", "/found", false},
      {"301 turns POST into GET", 301, "POST", "/moved", "GET", "/moved", false},
      {"302 keeps PUT", 302, "PUT", "/found", "PUT", "/found", true},
      {"307 keeps POST and its body", 307, "POST", "/temp", "POST", "/temp", true},
      {"308 keeps POST and its body", 308, "POST", "/perm", "POST", "/perm", true},
      {"location with a raw space", 302, "GET", "/a file", "GET", "/a%20file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest& r) {
      // Only targets under "/start/" redirect, so the second request gets the 200.
      if (r.target.starts_with("/start/")) return reply(c.status, "moved", {"Location: " + c.location});
      return reply(200, "arrived");
    });
    ClientRig rig;
    Client client = rig.make();
    Request request{.method = c.method, .url = server.url("/start/here"), .headers = {{"X-Keep", "k"}}};
    // GET cases carry no body and no Content-Type, which is why body_kept is false for them even
    // though the method does not change.
    if (c.method != "GET") {
      request.headers.push_back({"Content-Type", "text/plain"});
      request.body = "payload";
    }
    auto response = rig.send(client, request);
    ASSERT_TRUE(response) << chain_text(response.error());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "arrived");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.final_method);
    EXPECT_EQ(seen[1].target, c.final_target);
    EXPECT_EQ(seen[1].header("X-Keep"), "k");
    if (c.body_kept) {
      EXPECT_EQ(seen[1].body, "payload");
      EXPECT_EQ(seen[1].header("Content-Type"), "text/plain");
    } else {
      EXPECT_EQ(seen[1].body, "");
      // Headers that describe the body must go with it: a GET that still had a Content-Length of 7
      // would make the server wait for bytes that do not come. X-Keep does not describe the body
      // and stays.
      EXPECT_FALSE(seen[1].has_header("Content-Type"));
      EXPECT_FALSE(seen[1].has_header("Content-Length"));
    }
    // The redirect's own body, "moved", has to be read before the connection can carry the second
    // request.
    EXPECT_EQ(client.connections_opened(), 1u);
  }
}

// The limit counts redirects followed, not requests sent: a limit of 10 allows 11 requests, and
// the failure comes when the eleventh answer is yet another redirect.
TEST(HttpClient, StopsAfterTheRedirectLimit) {
  // "/hop/N" sends the client N more times around before it answers.
  TestServer server([](const SeenRequest& r) {
    // Skips the five characters of "/hop/": "/hop/11" gives 11 and redirects to "/hop/10".
    const int left = std::stoi(r.target.substr(5));
    if (left == 0) return reply(200, "done");
    return reply(302, "", {"Location: /hop/" + std::to_string(left - 1)});
  });
  struct Case {
    const char* name;
    int max_redirects;
    int hops;
    bool ok;
  };
  const Case cases[] = {
      {"ten redirects are followed", 10, 10, true},
      {"the eleventh is refused", 10, 11, false},
      {"no redirects allowed", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRig rig;
    Client client = rig.make({.max_redirects = c.max_redirects});
    // The cases share one server and its record keeps growing, so each case counts from where it
    // began.
    const auto before = server.seen().size();
    auto response = rig.send(client, get(server.url("/hop/" + std::to_string(c.hops))));
    if (c.ok) {
      ASSERT_TRUE(response) << chain_text(response.error());
      EXPECT_EQ(response->body, "done");
    } else {
      ASSERT_FALSE(response);
      // The error names the URL whose redirect was refused, not the first one. With 11 hops and a
      // limit of 10 that is "/hop/1", as 11 - 10 = 1; with a limit of 0 it is the starting URL.
      EXPECT_EQ(response.error().message(),
                "error following redirect for url (" +
                    server.url("/hop/" + std::to_string(c.hops - c.max_redirects)) + ")");
      EXPECT_EQ(cause_of(response.error()), "too many redirects");
    }
    // Holds for success as well: "/hop/10" down to "/hop/0" is 11 requests.
    EXPECT_EQ(server.seen().size() - before, static_cast<std::size_t>(c.max_redirects + 1));
  }
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherServer) {
  // Declared before the origin, whose handler refers to it, so it is destroyed after the origin's
  // thread has been joined.
  TestServer target([](const SeenRequest&) { return reply(200, "there"); });
  TestServer origin(
      [&](const SeenRequest&) { return reply(307, "", {"Location: " + target.url("/landing")}); });
  ClientRig rig;
  ClientOptions options;
  // Set as a client default rather than on the request, to show that defaults are not added again
  // after the redirect.
  options.default_headers = {{"nexrender-secret", "shared-secret"}};
  Client client = rig.make(options);
  Request request{.url = origin.url("/start"),
                  .headers = {{"Authorization", "Bearer top"}, {"Cookie", "id=1"}, {"X-Other", "o"}}};
  auto response = rig.send(client, request);
  ASSERT_TRUE(response) << chain_text(response.error());
  EXPECT_EQ(response->body, "there");
  auto seen = target.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_FALSE(seen[0].has_header("Cookie"));
  EXPECT_FALSE(seen[0].has_header("nexrender-secret"));
  // Ordinary headers still go along, and Host is rewritten for the new port.
  EXPECT_EQ(seen[0].header("X-Other"), "o");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(target.port()));
  EXPECT_EQ(client.connections_opened(), 2u);
}

// A redirect to a scheme the client does not speak, or one without a Location, is no failure: the
// caller gets the 302 itself.
TEST(HttpClient, UnfollowableRedirectsAreReturnedAsAnswers) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/ftp") return reply(302, "elsewhere", {"Location: ftp://files.example/x"});
    return reply(302, "nowhere");  // no Location at all
  });
  ClientRig rig;
  Client client = rig.make();
  for (std::string path : {"/ftp", "/none"}) {
    SCOPED_TRACE(path);
    auto response = rig.send(client, get(server.url(path)));
    ASSERT_TRUE(response) << chain_text(response.error());
    EXPECT_EQ(response->status, 302);
  }
}

TEST(HttpClient, FailureTextsAreExactAndRedacted) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::free_port());
  struct Case {
    const char* name;
    std::string url;
    std::vector<http::Header> headers;
    std::string message;
    std::string cause;
    std::error_code fault = {};  // the kind attached to a request that got no answer
  };
  const Case cases[] = {
      {"refused",
       refused + "/webapi/auth.cgi?account=a&passwd=hunter2&_sid=S3CR3T",
       {},
       "error sending request for url (" + refused + "/webapi/auth.cgi?account=a&passwd=***&_sid=***)",
       "Connection refused",
       http::SendFault::refused},
      {"no scheme", "nas.local/webapi?passwd=hunter2", {}, "builder error: relative URL without a base", ""},
      {"host and port without scheme",
       "nas.local:5000/webapi?passwd=hunter2",
       {},
       "builder error: URL scheme is not allowed",
       ""},
      {"other scheme", "ftp://nas.local/passwd=hunter2", {}, "builder error: URL scheme is not allowed", ""},
      {"no host", "http:///webapi?passwd=hunter2", {}, "builder error: empty host", ""},
      {"bad port", "http://nas.local:99999/?passwd=hunter2", {}, "builder error: invalid port number", ""},
      {"header with a line break",
       refused + "/",
       {{"X-Token", "hunter2\r\nX-Evil: 1"}},
       "builder error: invalid value for header X-Token",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRig rig;
    Client client = rig.make({.redact_url = [](std::string_view url) {
      std::string out(url);
      for (std::string key : {"passwd=", "_sid="}) {
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
          const auto end = std::min(out.find('&', at), out.size());
          out.replace(at + key.size(), end - at - key.size(), "***");
        }
      }
      return out;
    }});
    auto response = rig.send(client, Request{.url = c.url, .headers = c.headers});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.message);
    EXPECT_EQ(cause_of(response.error()), c.cause);
    EXPECT_EQ(response.error().code(), c.fault);
    const std::string all = chain_text(response.error());
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
    EXPECT_EQ(all.find("S3CR3T"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace vestrel::testing
