#include "web/connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.hpp"
#include "core/logging.hpp"
#include "web/answer_headers.hpp"
#include "web/http_date.hpp"
#include "web/message.hpp"

// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc) and its matching sized delete,
// then mistakes the pair for a mismatch. The frame's new and delete are Asio's own and agree.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vestrel::web";
constexpr std::size_t kFileChunk = std::size_t{64} * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Date is cheap to send when it is formatted once a second per thread.
const std::string& date_now() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = format_http_date(now);
  }
  return text;
}

std::string_view reason(int status) {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return {text.data(), text.size()};
}

// The status line and headers of `response`, written into `head` (a buffer the connection keeps,
// so that its room is reused from one response to the next).
// A stream has no length to announce. To an HTTP/1.1 client it goes in chunks: the last, empty
// chunk tells a clean end from a cut connection, which a proxy would otherwise pass on as a
// complete answer, and proxies that speak HTTP/1.1 to us forward each chunk as it comes when
// they do not buffer (X-Accel-Buffering). An HTTP/1.0 client (nginx's default towards its
// upstreams) cannot take chunks, so it gets the body delimited by the close, the one framing
// that version has. EventSource reads either. Its connection says close in both cases.
void response_head(const Response& response, bool keep_alive, bool http10, std::string& head) {
  head.clear();
  auto out = std::back_inserter(head);
  fmt::format_to(out, "HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
  for (const auto& h : response.headers) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (response.is_stream()) {
    if (!http10) head += "Transfer-Encoding: chunked\r\n";
  } else if (response.send_content_length) {
    fmt::format_to(out, "Content-Length: {}\r\n", response.content_length());
  }
  head += "Date: ";
  head += date_now();
  head += "\r\n";
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
}

// One connection: its socket and the deadline of the phase it is in (reading a request, waiting
// for the next one, writing an answer). The deadline is a plain time that the connection moves
// as it goes; its watchdog (watch() below) closes the socket once the time has passed, which
// ends the pending read or write. Both run on the connection's executor, never at once.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  void expires_after(std::chrono::milliseconds timeout) { deadline = Clock::now() + timeout; }
  void expires_never() { deadline = Clock::time_point::max(); }

  // A cap on connections was reached and this one gives way: it closes now if it is waiting for
  // a request (a reserve seat: unless it answers a health check), after its answer if not.
  void evict() {
    closing = true;
    if (idle || (reserve && !answering)) {
      beast::error_code ignored;
      socket.close(ignored);
    }
  }

  // The server's shutdown has begun (on the connection's executor, like everything here): an
  // idle connection closes now, a busy one after its answer, a stream at its next wait.
  void shutdown() {
    closing = true;
    if (idle) {
      beast::error_code ignored;
      socket.close(ignored);
    }
    stopping.cancel();
  }

  tcp::socket socket;
  asio::steady_timer timer;
  asio::steady_timer stopping{socket.get_executor()};  // a stream's wait for the shutdown
  Clock::time_point deadline = Clock::time_point::max();
  bool finished = false;
  bool idle = false;       // waiting for the first byte of a request
  bool closing = false;    // no further request after the current one
  bool reserve = false;    // past the caps: one request, and only the health check is served
  bool answering = false;  // a request has gone to the router
};

// Moving a deadline costs a store, not a timer operation per read and write: the watchdog wakes
// at the deadline or after `tick` (the shortest timeout), whichever comes first, and looks again.
// Every deadline is set at least `tick` ahead of its moment, so none is ever noticed late.
asio::awaitable<void> watch(std::shared_ptr<Connection> c, Clock::duration tick) {
  while (!c->finished) {
    const auto now = Clock::now();
    if (now >= c->deadline) {
      beast::error_code ignored;
      c->socket.close(ignored);
      co_return;
    }
    c->timer.expires_at(std::min(c->deadline, now + tick));
    co_await c->timer.async_wait(use_tuple);
  }
}

// Ends the watchdog when the connection's coroutine ends, however it ends.
struct WatchdogStop {
  Connection& c;
  ~WatchdogStop() {
    c.finished = true;
    c.timer.cancel();
  }
};

// The status for a request that could not be read, or 0 when the connection just ended (closed
// by the client, timed out, reset) and nothing should be answered.
int status_for_read_error(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return 400;
  return 0;
}

// Completes when the client goes away (end of stream, reset, or the socket closed) or when
// cancelled. Whatever it sends meanwhile is dropped: a stream is the connection's last answer.
asio::awaitable<void> client_leaves(Connection& c) {
  std::array<char, 512> discard{};
  for (;;) {
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(discard), use_tuple);
    if (ec) co_return;
  }
}

// Completes when the server's shutdown begins (Connection::shutdown) or when cancelled.
asio::awaitable<void> shutdown_begins(Connection& c) {
  if (c.closing) co_return;
  c.stopping.expires_at(asio::steady_timer::time_point::max());
  co_await c.stopping.async_wait(use_tuple);
}

// Writes a stream's pieces after its head, each at once under the write timeout, until the body
// ends, the client goes away or the shutdown begins. While `next` waits, the client and the
// shutdown are watched too; the first of the three to complete cancels the others, and the group
// returns once all have ended. Always false: the connection closes after a stream.
asio::awaitable<bool> write_stream(Connection& c,
                                   const StreamBody& body,
                                   bool chunked,
                                   std::string& head,
                                   std::chrono::milliseconds write_timeout) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (c.closing) break;
    c.expires_never();  // waiting for the next piece is not the client's time
    auto [order, next_error, piece, left_error, stop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, body.next(), asio::deferred),
            asio::co_spawn(executor, client_leaves(c), asio::deferred),
            asio::co_spawn(executor, shutdown_begins(c), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return false;  // nobody left to tell of the end
    if (order[0] == 2) break;
    if (next_error) {
      // Ended without its last chunk, so that the client sees a cut stream, not a complete one.
      try {
        std::rethrow_exception(next_error);
      } catch (const std::exception& e) {
        log::error(kTarget, "Event stream failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "Event stream failed");
      }
      co_return false;
    }
    if (!piece) break;
    if (piece->empty()) continue;  // an empty chunk would end the body
    head.clear();
    if (chunked) fmt::format_to(std::back_inserter(head), "{:x}\r\n", piece->size());
    static constexpr std::string_view kLineEnd = "\r\n";
    const std::array<asio::const_buffer, 3> buffers{
        asio::buffer(head), asio::buffer(*piece),
        asio::buffer(kLineEnd.data(), chunked ? kLineEnd.size() : 0)};
    c.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(c.socket, buffers, use_tuple);
    if (ec) co_return false;
  }
  if (chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    c.expires_after(write_timeout);
    co_await asio::async_write(c.socket, asio::buffer(kLastChunk.data(), kLastChunk.size()), use_tuple);
  }
  co_return false;
}

// Writes the response. The connection and the buffers belong to the awaiting connection, which
// outlives this call. Returns false when the connection cannot carry on.
asio::awaitable<bool> write_response(Connection& c,
                                     const Response& response,
                                     bool keep_alive,
                                     bool http10,
                                     std::string& head,
                                     std::vector<char>& chunk,
                                     std::chrono::milliseconds write_timeout) {
  response_head(response, keep_alive, http10, head);
  const auto* file = std::get_if<FileSlice>(&response.body);
  const auto* stream = std::get_if<StreamBody>(&response.body);
  c.expires_after(write_timeout);
  if (stream != nullptr) {
    // The head on its own and at once: the client's EventSource opens on it.
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(head), use_tuple);
    if (ec || response.omit_body) co_return false;
    co_return co_await write_stream(c, *stream, !http10, head, write_timeout);
  }
  if (response.omit_body || file == nullptr) {
    std::string_view body;
    if (!response.omit_body) {
      if (const auto* s = std::get_if<std::string>(&response.body)) {
        body = *s;
      } else {
        body = std::get<std::string_view>(response.body);
      }
    }
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                    asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(c.socket, buffers, use_tuple);
    co_return !ec;
  }

  // The file goes out in chunks read just before they are written; the head rides with the
  // first one. A read failure after the head is out can only end the connection.
  std::uint64_t offset = file->offset;
  std::uint64_t left = file->length;
  bool head_sent = false;
  while (!head_sent || left > 0) {
    std::size_t got = 0;
    if (left > 0) {
      chunk.resize(kFileChunk);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
      const auto n = ::pread(file->file->fd(), chunk.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log::error(kTarget, "Failed to read file: {} ({})", n < 0 ? std::strerror(errno) : "file ended early",
                   file->file->path());
        co_return false;
      }
      got = static_cast<std::size_t>(n);
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head_sent ? 0 : head.size()),
                                              asio::buffer(chunk.data(), got)};
    c.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(c.socket, buffers, use_tuple);
    if (ec) co_return false;
    head_sent = true;
    offset += got;
    left -= got;
  }
  co_return true;
}

asio::awaitable<void> write_error(Connection& c,
                                  int status,
                                  std::chrono::milliseconds write_timeout,
                                  std::string_view body = {}) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  if (!body.empty()) text += "Content-Type: text/plain; charset=utf-8\r\n";
  fmt::format_to(std::back_inserter(text),
                 "Content-Length: {}\r\nDate: {}\r\nX-Frame-Options: {}\r\nContent-Security-Policy: {}\r\n"
                 "Connection: close\r\n\r\n{}",
                 body.size(), date_now(), kFrameOptions, kContentSecurityPolicy, body);
  c.expires_after(write_timeout);
  co_await asio::async_write(c.socket, asio::buffer(text), use_tuple);
}

// The request as the router sees it, written over the connection's previous one so that its
// strings keep their room.
void fill_request(const bhttp::request<bhttp::string_body>& message, Request& request) {
  request.method.assign(message.method_string());
  request.target.assign(message.target());
  std::size_t count = 0;
  for (const auto& field : message) {
    if (count == request.headers.size()) request.headers.emplace_back();
    request.headers[count].name.assign(field.name_string());
    request.headers[count].value.assign(field.value());
    ++count;
  }
  request.headers.resize(count);
}

// Feeds the parser what is already buffered. A client that waits for each answer has sent its
// whole next request by the time it is read, so this usually completes it without another trip
// through the event loop; whatever is still missing is then read by Beast as usual.
beast::error_code parse_buffered(bhttp::request_parser<bhttp::string_body>& parser,
                                 beast::flat_buffer& buffer) {
  beast::error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

// RFC 9112 6.3: a request whose Transfer-Encoding does not end in chunked has no length that every
// reader agrees on. Beast then frames it by its Content-Length, or as having no body, while a
// proxy in front may take more (or less) of the stream as its body: a second request could hide
// there. Such a request is refused and its connection closed. Beast itself refuses chunked with a
// Content-Length.
bool framing_is_sound(const bhttp::request_parser<bhttp::string_body>& parser) {
  return parser.chunked() || parser.get().count(bhttp::field::transfer_encoding) == 0;
}

// The one request a connection past the caps is served: the health check, so that a prober on a
// host whose other clients fill every seat still learns that the server runs.
bool is_health_check(const bhttp::request<bhttp::string_body>& message) {
  if (message.method() != bhttp::verb::get && message.method() != bhttp::verb::head) return false;
  const std::string_view target(message.target().data(), message.target().size());
  return target.substr(0, target.find('?')) == "/healthz";
}

constexpr std::string_view kTooManyConnections = "Too many connections";

// What a socket just accepted has received already: nothing, a request, or a health check's. Past
// the caps, a prober that has sent its request takes the place of a connection that is not one.
// A look without reading (MSG_PEEK), and without waiting.
ConnectionCaps::Waiting waiting_on(tcp::socket& socket) {
  using Waiting = ConnectionCaps::Waiting;
  static constexpr std::array<std::string_view, 4> kStarts = {"GET /healthz ", "GET /healthz?",
                                                              "HEAD /healthz ", "HEAD /healthz?"};
  std::array<char, 16> start{};
  const auto n = ::recv(socket.native_handle(), start.data(), start.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Waiting::Nothing;
  const std::string_view got(start.data(), static_cast<std::size_t>(n));
  const bool health =
      std::any_of(kStarts.begin(), kStarts.end(), [&](std::string_view s) { return got.starts_with(s); });
  return health ? Waiting::HealthCheck : Waiting::Request;
}

// The most of a further request that is read ahead while one is answered: enough for any
// pipelined request head; past it the client is no longer watched for leaving.
constexpr std::size_t kReadAhead = std::size_t{64} * 1024;

// Completes when the client goes away (end of stream, reset) while its request is answered, or
// when cancelled. A pipelined request that arrives meanwhile is kept in `buffer` for the next
// turn; once kReadAhead of it is there, only the cancellation ends the wait.
asio::awaitable<void> peer_leaves(Connection& c, beast::flat_buffer& buffer) {
  asio::steady_timer never(c.socket.get_executor(), asio::steady_timer::time_point::max());
  while (buffer.size() < kReadAhead) {
    auto [wait_ec] = co_await c.socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (wait_ec) co_return;
    beast::error_code ec;
    const std::size_t available = c.socket.available(ec);
    if (ec || available == 0) co_return;  // readable with nothing to read: the end of the stream
    const std::size_t n = c.socket.read_some(buffer.prepare(std::min(available, kReadAhead)), ec);
    if (ec) co_return;
    buffer.commit(n);
  }
  co_await never.async_wait(use_tuple);
}

// The router's answer to `request`, or nullopt when the client went away first: the handler is
// then cancelled (its requests to the render server stop and free their sockets) and the group
// returns once it has ended. An exception from the handler is rethrown.
asio::awaitable<std::optional<Response>> answer_unless_abandoned(Connection& c,
                                                                 beast::flat_buffer& buffer,
                                                                 const Served& served,
                                                                 const Request& request) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, handler_error, response, leave_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, served.router.handle(request, served.state), asio::deferred),
          asio::co_spawn(executor, peer_leaves(c, buffer), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  if (handler_error) std::rethrow_exception(handler_error);
  co_return std::move(response);
}

bool expects_continue(const bhttp::request<bhttp::string_body>& message) {
  const auto value = message[bhttp::field::expect];
  return ascii::iequals(value, "100-continue");
}

// One connection: requests one after another (HTTP/1.1 keep-alive, pipelined requests read
// from the buffer in order), until the client closes, a limit or deadline is hit, or a request
// asks to close.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<const Served> served,
                                       [[maybe_unused]] OpenConnection counted,
                                       [[maybe_unused]] InFlight::Ticket in_flight,
                                       ConnectionCaps::Seat seat) {
  Connection& c = *connection;
  const WatchdogStop stop{c};
  const ServerLimits& limits = served->limits;
  beast::flat_buffer buffer;
  std::vector<char> chunk;
  std::string head;
  Request request;
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      // Idle until a request's first byte: a shutdown closes the connection here rather than
      // wait for a request that may never come (browsers keep spare connections open).
      if (!first) c.expires_after(limits.idle_timeout);
      if (c.closing) break;
      c.idle = true;
      seat.set_idle(true);
      auto [ec, n] = co_await c.socket.async_read_some(buffer.prepare(4096), use_tuple);
      c.idle = false;
      seat.set_idle(false);
      if (ec) break;
      buffer.commit(n);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(limits.header_bytes);
    parser.body_limit(limits.body_bytes);
    // The first request is timed from the accept, a further one from its first byte.
    if (!first) c.expires_after(limits.request_timeout);
    beast::error_code read_ec = parse_buffered(parser, buffer);
    if (!read_ec && !parser.is_header_done()) {
      auto [ec, n] = co_await bhttp::async_read_header(c.socket, buffer, parser, use_tuple);
      read_ec = ec;
    }
    if (!read_ec && !framing_is_sound(parser)) {
      co_await write_error(c, 400, limits.write_timeout);
      break;
    }
    if (!read_ec && !parser.is_done()) {
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] =
            co_await asio::async_write(c.socket, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
        if (ec) break;
        c.expires_after(limits.request_timeout);
      }
      auto [ec, n] = co_await bhttp::async_read(c.socket, buffer, parser, use_tuple);
      read_ec = ec;
    }
    if (read_ec) {
      if (const int status = status_for_read_error(read_ec); status != 0)
        co_await write_error(c, status, limits.write_timeout);
      break;
    }
    const auto& message = parser.get();
    if (c.reserve && !is_health_check(message)) {
      co_await write_error(c, 503, limits.write_timeout, kTooManyConnections);
      break;
    }
    const bool keep_alive = message.keep_alive();
    const bool http10 = message.version() == 10;
    fill_request(message, request);
    // A handler may wait on the render server for as long as that takes (its own limit); only
    // I/O has deadlines here. A client that leaves meanwhile abandons a request that only reads;
    // one that changes the farm (stop all, clean up, requeue) is carried through, as other pages
    // follow its progress and a cut would leave it half done.
    c.expires_never();
    c.answering = true;
    if (c.reserve) seat.serving_health_check();
    std::optional<Response> answered;
    if (message.method() == bhttp::verb::get || message.method() == bhttp::verb::head) {
      answered = co_await answer_unless_abandoned(c, buffer, *served, request);
    } else {
      answered = co_await served->router.handle(request, served->state);
    }
    c.answering = false;
    if (!answered) break;
    const Response& response = *answered;
    // A shutdown that began while the request was read or answered makes this answer the last;
    // a stream is always the last, and so is a reserve seat's one answer.
    const bool carry_on = keep_alive && !c.closing && !c.reserve && !response.is_stream();
    if (!co_await write_response(c, response, carry_on, http10, head, chunk, limits.write_timeout) ||
        !carry_on)
      break;
  }
  beast::error_code ignored;
  // Half-close first so that a client still sending sees the end of our answers, not a reset.
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.socket.close(ignored);
}

}  // namespace

void spawn_connection(tcp::socket socket, std::shared_ptr<const Served> served, OpenConnection counted) {
  const ServerLimits& limits = served->limits;
  const Clock::duration tick = std::max<Clock::duration>(
      std::min({limits.request_timeout, limits.idle_timeout, limits.write_timeout}), 1ms);
  const auto executor = socket.get_executor();
  beast::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) return;  // gone already
  auto connection = std::make_shared<Connection>(std::move(socket));
  // An eviction reaches the connection on its own executor, like the shutdown.
  auto seat = served->caps->admit(
      peer.address(),
      [executor, weak = std::weak_ptr<Connection>(connection)] {
        asio::post(executor, [weak] {
          if (const auto c = weak.lock()) c->evict();
        });
      },
      waiting_on(connection->socket));
  if (!seat) return;  // every seat, the reserve's too, is being answered: the socket closes here
  connection->reserve = seat->kind() == ConnectionCaps::Kind::Reserve;
  // The shutdown reaches the connection on its own executor, where its state lives.
  auto in_flight =
      served->state.in_flight->try_enter([executor, weak = std::weak_ptr<Connection>(connection)] {
        asio::post(executor, [weak] {
          if (const auto c = weak.lock()) c->shutdown();
        });
      });
  if (!in_flight) return;  // accepted as the shutdown began: the socket closes with `connection`
  connection->expires_after(limits.request_timeout);
  asio::co_spawn(executor, watch(connection, tick), asio::detached);
  asio::co_spawn(executor,
                 serve_connection(std::move(connection), std::move(served), std::move(counted),
                                  std::move(*in_flight), std::move(*seat)),
                 [](const std::exception_ptr& error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     log::error(kTarget, "Connection ended by an unexpected error: {}", e.what());
                   } catch (...) {
                     log::error(kTarget, "Connection ended by an unexpected error");
                   }
                 });
}

}  // namespace vestrel::web
