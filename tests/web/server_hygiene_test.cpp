// The server in-process with short deadlines: malformed, oversized, slow and silent clients cost
// only their own connection, and keep-alive, pipelining and HTTP/1.0 behave.
#include <gtest/gtest.h>

#include "in_process_server.hpp"
#include "web/server.hpp"
#include "web_probe.hpp"

namespace vestrel::web {
namespace {

using namespace std::chrono_literals;
using web_test::Connection;
using web_test::request_text;

constexpr auto kShort = 400ms;

ServerLimits short_limits() {
  ServerLimits limits;
  limits.request_timeout = kShort;
  limits.idle_timeout = kShort;
  limits.write_timeout = kShort;
  return limits;
}

class ServerHygiene : public ::testing::Test {
 protected:
  web_test::InProcessServer server{short_limits()};
};

TEST_F(ServerHygiene, BadRequestsAreRefusedAndCloseOnlyTheirOwnConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad Content-Length", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: many\r\n\r\n", 400},
      {"header over 16 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
      {"body over 64 KiB", "POST /api/cleanup HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n", 413},
      {"chunked body over 64 KiB",
       "POST /api/cleanup HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" +
           std::string(0x20000, 'b') + "\r\n0\r\n\r\n",
       413},
  };
  Connection bystander(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection bad(server.port());
    bad.send(c.bytes);
    const auto answer = bad.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(bad.closed_within(2s));

    bystander.send(request_text("GET", "/static/style.css"));
    const auto fine = bystander.read();
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->status, 200);
  }
}

TEST_F(ServerHygiene, ATransferEncodingThatDoesNotEndInChunkedIsRefused) {
  // Each request is followed on the same connection by a second one: where the first's framing
  // is refused, the second must never be answered (a proxy in front may have taken it as the
  // first one's body).
  struct Case {
    const char* name;
    std::string head;  // the first request's framing headers
    std::string body;
    int status;  // 400: refused and closed; otherwise both requests answered
  };
  const Case cases[] = {
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n", "hello",
       400},
      {"gzip", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello", 400},
      {"identity", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello", 400},
      {"gzip without a length", "Transfer-Encoding: gzip\r\n", "", 400},
      {"chunked in a second field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 200},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200},
      {"a length only", "Content-Length: 5\r\n", "hello", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(server.port());
    conn.send("GET /healthz HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n" + c.body +
              request_text("GET", "/healthz"));
    const auto first = conn.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(first->header("connection"), "close");
      EXPECT_TRUE(conn.closed_within(2s));
      continue;
    }
    const auto second = conn.read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "ok");
  }
}

TEST_F(ServerHygiene, SilentTricklingAndIdleClientsAreCutOff) {
  Connection silent(server.port());
  EXPECT_TRUE(silent.closed_within(3s));

  Connection half(server.port());
  half.send("GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(half.closed_within(3s));

  // Still sending, a byte at a time: the deadline covers the whole request, not each byte.
  Connection trickle(server.port());
  trickle.send("GET / HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    try {
      trickle.send("X");
    } catch (const std::exception&) {
      closed = true;  // reset by the server
      break;
    }
    closed = trickle.closed_within(50ms);
  }
  EXPECT_TRUE(closed);

  Connection idle(server.port());
  idle.send(request_text("GET", "/favicon.ico"));
  ASSERT_TRUE(idle.read().has_value());
  EXPECT_TRUE(idle.closed_within(3s));
}

TEST(ServerHygieneWithLongDeadlines, ManySilentClientsDoNotDelayOthers) {
  // A deadline far beyond any delay a loaded machine adds: a server that served the bystander
  // only once the silent clients were cut off would show it as silent connections closed by then.
  ServerLimits limits;
  limits.request_timeout = 10s;
  const web_test::InProcessServer server(limits);
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<Connection>(server.port()));
    silent.back()->send("GET / HTTP/1.1\r\n");
  }
  Connection c(server.port());
  c.send(request_text("GET", "/static/style.css"));
  const auto answer = c.read(false, 5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  for (const auto& s : silent) EXPECT_FALSE(s->closed_within(1ms));
}

TEST_F(ServerHygiene, KeepAlivePipeliningContinueAndHttp10) {
  // Three requests in one write come back in order on the same connection; HEAD has no body, so
  // the next answer must start right after its head.
  Connection c(server.port());
  c.send(request_text("HEAD", "/assets/logo.png") + request_text("GET", "/nope") +
         request_text("POST", "/", {}, "x=1"));
  auto head = c.read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "image/png");
  auto missing = c.read();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->header("content-length"), "0");
  auto wrong = c.read();
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->header("allow"), "GET,HEAD");

  // A client that waits for 100 Continue before its body gets it, then the answer.
  c.send(
      "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
      "Origin: http://elsewhere.example\r\n\r\n");
  auto go_on = c.read();
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100);
  c.send("abc");
  auto refused = c.read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Cross-site request refused");

  // HTTP/1.0 closes after each answer unless it asks to keep the connection.
  Connection old(server.port());
  old.send("GET /static/style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto kept = old.read();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->header("connection"), "keep-alive");
  old.send("GET /static/style.css HTTP/1.0\r\n\r\n");
  auto last = old.read();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(old.closed_within(2s));
}

}  // namespace
}  // namespace vestrel::web
