// Event streams: the slots that bound them, and streams served through real connections by a
// route of the test's own that gives the pieces the test hands it (so each piece's arrival can be
// checked before the next exists), or gives them as fast as they are taken.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "in_process_server.hpp"
#include "web/event_streams.hpp"
#include "web/message.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/web_state.hpp"
#include "web_probe.hpp"

// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc) and its matching sized delete,
// then mistakes the pair for a mismatch. The frame's new and delete are Asio's own and agree.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using web_test::Connection;
using web_test::request_text;

TEST(EventStreamSlots, TakesUpToTheLimitAndReleasesWithTheLastCopy) {
  EXPECT_EQ(ServerLimits{}.event_streams, 64u);
  EXPECT_EQ(WebState{}.event_streams->limit(), 64u);

  const auto streams = std::make_shared<EventStreams>(2);
  auto first = streams->try_take();
  auto second = streams->try_take();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(streams->try_take().has_value());
  EXPECT_EQ(streams->in_use(), 2u);

  std::optional<EventStreams::Slot> copy = *first;  // as a response copied with its body
  first.reset();
  EXPECT_EQ(streams->in_use(), 2u) << "a copy still holds it";
  EXPECT_FALSE(streams->try_take().has_value());
  copy.reset();
  EXPECT_EQ(streams->in_use(), 1u);
  EXPECT_TRUE(streams->try_take().has_value()) << "the freed slot, taken and dropped at once";
  second.reset();
  EXPECT_EQ(streams->in_use(), 0u);
}

TEST(EventStreamSlots, ThreadsTakingAtOnceGetExactlyTheLimit) {
  constexpr std::size_t kLimit = 8;
  constexpr int kThreads = 32;
  const auto streams = std::make_shared<EventStreams>(kLimit);
  for (int round = 0; round < 50; ++round) {
    std::latch start(kThreads);
    std::latch tried(kThreads);
    std::atomic<std::size_t> got{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          const auto slot = streams->try_take();
          if (slot) got.fetch_add(1);
          tried.arrive_and_wait();  // held until every thread has tried
        });
      }
    }
    ASSERT_EQ(got.load(), kLimit) << "round " << round;
    ASSERT_EQ(streams->in_use(), 0u) << "round " << round;
  }
}

TEST(EventStreamSlots, TheHelperSetsTheStreamsHeaders) {
  const auto streams = std::make_shared<EventStreams>(1);
  const Response r =
      Response::event_stream({[]() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; },
                              *streams->try_take()});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.is_stream());
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
  EXPECT_EQ(r.content_length(), 0u);
}

// The pieces the test hands out, in order; each stream reads them from the start.
struct StreamFeed {
  std::mutex mutex;
  std::vector<std::string> pieces;
  bool finished = false;
  std::atomic<int> calls{0};  // of `next`, over every stream

  void push(std::string piece) {
    const std::lock_guard lock(mutex);
    pieces.push_back(std::move(piece));
  }
  void finish() {
    const std::lock_guard lock(mutex);
    finished = true;
  }
  // The piece at `index`; an inner nullopt once the feed has ended, an outer one until then.
  std::optional<std::optional<std::string>> at(std::size_t index) {
    const std::lock_guard lock(mutex);
    if (index < pieces.size()) return std::optional<std::string>(pieces[index]);
    if (finished) return std::optional<std::string>();
    return std::nullopt;
  }
};

// Looks for the next piece every few milliseconds, as a stream waits for news; the wait is what
// the server cancels when the client leaves or the shutdown begins.
asio::awaitable<std::optional<std::string>> next_from_feed(std::shared_ptr<StreamFeed> feed,
                                                           std::shared_ptr<std::size_t> index) {
  feed->calls.fetch_add(1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto piece = feed->at(*index)) {
      ++*index;
      co_return *piece;
    }
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<std::string>> next_of_flood() {
  co_return std::string(std::size_t{64} * 1024, 'f');
}

asio::awaitable<Response> serve_feed(std::shared_ptr<StreamFeed> feed, const WebState& state) {
  auto slot = state.event_streams->try_take();
  if (!slot) co_return Response::text(503, std::string(kTooManyEventStreams));
  auto index = std::make_shared<std::size_t>(0);
  co_return Response::event_stream({[feed, index] { return next_from_feed(feed, index); }, *slot});
}

asio::awaitable<Response> serve_flood(const WebState& state) {
  auto slot = state.event_streams->try_take();
  if (!slot) co_return Response::text(503, std::string(kTooManyEventStreams));
  co_return Response::event_stream({next_of_flood, *slot});
}

std::function<void(Router&)> stream_routes(std::shared_ptr<StreamFeed> feed) {
  return [feed](Router& router) {
    router.add(Methods::Get, "/test/feed",
               [feed](const Request&, const WebState& state) { return serve_feed(feed, state); });
    router.add(Methods::Get, "/test/flood",
               [](const Request&, const WebState& state) { return serve_flood(state); });
  };
}

constexpr auto kWriteTimeout = 400ms;
constexpr std::size_t kStreamLimit = 2;

ServerLimits stream_limits() {
  ServerLimits limits;
  limits.write_timeout = kWriteTimeout;
  limits.event_streams = kStreamLimit;
  return limits;
}

// A stream's head, checked for what every stream's head carries.
void expect_stream_head(Connection& c, bool head_only = false) {
  const auto answer = c.read(head_only);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("content-type"), "text/event-stream");
  EXPECT_EQ(answer->header("cache-control"), "no-store");
  EXPECT_EQ(answer->header("x-accel-buffering"), "no");
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_EQ(answer->header("content-length"), std::nullopt);
  EXPECT_TRUE(answer->header("date").has_value());
}

// Whether a stream can be had now, polled until `timeout`: slots come back as their connections
// end, on the server's threads.
bool stream_available_within(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  do {
    if (web_test::fetch(port, "GET", "/test/feed").status == 200) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return false;
}

class EventStreamServer : public ::testing::Test {
 protected:
  std::shared_ptr<StreamFeed> feed = std::make_shared<StreamFeed>();
  web_test::InProcessServer server{stream_limits(), stream_routes(feed)};
};

TEST(EventStreamFraming, EachPieceArrivesAsItIsGivenInTheVersionsFraming) {
  const std::string long_piece = "data: " + std::string(300, 'x') + "\n\n";  // 0x134 bytes
  struct Case {
    const char* name;
    const char* version;
    std::optional<std::string> transfer_encoding;
    std::vector<std::string> framed;  // each piece as it must arrive
    std::string end;                  // what follows the last piece before the close
  };
  const Case cases[] = {
      {"HTTP/1.1: chunked",
       "HTTP/1.1",
       "chunked",
       {"8\r\ndata: 1\n\r\n", "134\r\n" + long_piece + "\r\n", "e\r\n: keep-alive\n\n\r\n"},
       "0\r\n\r\n"},
      {"HTTP/1.0: delimited by the close",
       "HTTP/1.0",
       std::nullopt,
       {"data: 1\n", long_piece, ": keep-alive\n\n"},
       ""},
  };
  const std::vector<std::string> pieces = {"data: 1\n", "", long_piece, ": keep-alive\n\n"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fed = std::make_shared<StreamFeed>();
    const web_test::InProcessServer own(stream_limits(), stream_routes(fed));
    Connection client(own.port());
    client.send(std::string("GET /test/feed ") + c.version + "\r\nHost: 127.0.0.1\r\n\r\n");
    // The head comes before any piece exists: the client's EventSource opens on it.
    const auto answer = client.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("transfer-encoding"), c.transfer_encoding);
    EXPECT_EQ(answer->header("content-length"), std::nullopt);
    EXPECT_EQ(answer->header("connection"), "close");
    // Each piece must arrive while the stream is still waiting for the next one (which does not
    // exist yet); the empty one is skipped, since an empty chunk would end the body.
    std::size_t framed = 0;
    for (const auto& piece : pieces) {
      fed->push(piece);
      if (piece.empty()) continue;
      const auto& expected = c.framed[framed++];
      const auto got = client.read_through(expected, 5s);
      ASSERT_TRUE(got.has_value()) << "piece " << framed << " did not arrive on its own";
      EXPECT_EQ(*got, expected);
    }
    fed->finish();
    const auto rest = client.read_to_end(5s);
    ASSERT_TRUE(rest.has_value()) << "the connection closes after the stream";
    EXPECT_EQ(*rest, c.end);
  }
}

TEST_F(EventStreamServer, HeadGetsTheStreamsHeadAndNoBody) {
  Connection client(server.port());
  client.send(request_text("HEAD", "/test/feed"));
  expect_stream_head(client, true);
  const auto rest = client.read_to_end(5s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(feed->calls.load(), 0) << "nothing is asked of the stream";
  // Its slot went with it.
  Connection a(server.port());
  Connection b(server.port());
  a.send(request_text("GET", "/test/feed"));
  b.send(request_text("GET", "/test/feed"));
  expect_stream_head(a);
  expect_stream_head(b);
}

TEST_F(EventStreamServer, StreamsBeyondTheLimitAreRefusedUntilAClientLeaves) {
  std::vector<std::unique_ptr<Connection>> open;
  for (std::size_t i = 0; i < kStreamLimit; ++i) {
    open.push_back(std::make_unique<Connection>(server.port()));
    open.back()->send(request_text("GET", "/test/feed"));
    expect_stream_head(*open.back());
  }
  const auto refused = web_test::fetch(server.port(), "GET", "/test/feed");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Too many event streams");
  EXPECT_EQ(web_test::fetch(server.port(), "GET", "/healthz").status, 200) << "other answers are unaffected";

  // A client that goes away while its stream waits for news gives its slot back then, not at the
  // stream's next piece (there is none).
  open.pop_back();
  EXPECT_TRUE(stream_available_within(server.port(), 3s));
}

TEST_F(EventStreamServer, AClientThatNeverReadsIsCutOffByTheWriteTimeout) {
  Connection stalled(server.port());
  stalled.send(request_text("GET", "/test/flood"));
  // The flood fills the socket's buffers at once; the write that does not fit then misses its
  // deadline, and the connection and its slot go.
  std::this_thread::sleep_for(kWriteTimeout * 3);
  Connection a(server.port());
  Connection b(server.port());
  a.send(request_text("GET", "/test/feed"));
  b.send(request_text("GET", "/test/feed"));
  expect_stream_head(a);
  expect_stream_head(b);
  const auto received = stalled.read_to_end(5s);
  ASSERT_TRUE(received.has_value()) << "still open";
  EXPECT_GT(received->size(), std::size_t{64} * 1024);
  EXPECT_FALSE(received->ends_with("0\r\n\r\n")) << "cut off, not ended";
}

TEST(EventStreamShutdown, AStreamEndsAtOnceWhenTheServerStops) {
  const log::LogCapture logs("info");
  auto feed = std::make_shared<StreamFeed>();
  web_test::InProcessServer server(ServerLimits{}, stream_routes(feed));  // the 10 s drain bound
  Connection streaming(server.port());
  streaming.send(request_text("GET", "/test/feed"));
  expect_stream_head(streaming);
  feed->push("data: 1\n\n");
  ASSERT_TRUE(streaming.read_through("data: 1\n\n\r\n", 5s).has_value());

  const auto stopping = Clock::now();
  server.stop();  // while the stream waits for its next piece
  ASSERT_TRUE(server.stopped_within(5s));
  EXPECT_LT(Clock::now() - stopping, 2s) << "well under the drain bound";
  const auto rest = streaming.read_to_end(2s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "0\r\n\r\n") << "ended, not cut off";
  const std::string text = logs.text();
  EXPECT_NE(text.find("Shutting down"), std::string::npos) << text;
  EXPECT_NE(text.find("Web server stopped"), std::string::npos) << text;
  EXPECT_EQ(text.find("still in flight"), std::string::npos) << text;
}

}  // namespace
}  // namespace vestrel::web
