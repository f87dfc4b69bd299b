// File: detail/connection.hpp
// Inside the HTTP client: an open connection and one request's attempt on it. The client opens
// connections and follows redirects (client.cpp); the round trip of a request and its answer is
// compiled once per kind of stream, each in a file of its own (round_trip_plain.cpp,
// round_trip_tls.cpp), because Beast's reading and writing coroutines are most of the client's
// compile time.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/client.hpp"

namespace vestrel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using Message = bhttp::request<bhttp::string_body>;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Beast reads no more than the buffer's free room at a time (at least 512 bytes), so a small
// buffer would take a large body in 512-byte reads: a 200 MB export then costs most of the NAS's
// 30-second limit in system calls. A connection starts with room for a header and, once the
// header tells the body's length, makes room for the body up to 64 KiB: a large body is read in
// socket-sized pieces, and a small answer (most are) does not hold 64 KiB while it is awaited.
inline constexpr std::size_t kHeaderRoom = std::size_t{4} * 1024;
inline constexpr std::size_t kBodyRoom = std::size_t{64} * 1024;

struct Connection {
  Connection() { buffer.reserve(kHeaderRoom); }

  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  beast::tcp_stream& tcp() { return secure ? secure->next_layer() : *plain; }
};

// Either the answer, or why there is none. `stale` marks a kept-alive connection that the
// peer had already closed: nothing of the answer arrived, so the request may go out again.
struct Attempt {
  std::optional<Response> response;
  std::string failure;
  std::error_code fault;  // a SendFault, or none
  bool stale = false;
  bool keep = false;
};

void set_deadline(Connection& c, const std::optional<Clock::time_point>& deadline);

// The peer closed the connection (orderly or not) before the answer was complete.
bool closed_by_peer(const boost::system::error_code& ec);

// The cause text of a failed step: what an operator can act on, never a header value.
std::string describe(const boost::system::error_code& ec);
// The SendFault of a failed step, or none.
std::error_code fault_of(const boost::system::error_code& ec);

// One request and its answer on an open connection. The body of a 2xx answer goes to the sink
// when one is set. What the arguments refer to must live until the attempt completes. Defined in
// detail/round_trip.hpp and compiled for these two streams only.
template <class Stream>
asio::awaitable<Attempt> round_trip(Stream& stream,
                                    Connection& c,
                                    const Message& request,
                                    const Client::BodySink& sink,
                                    std::optional<Clock::time_point> deadline);
extern template asio::awaitable<Attempt> round_trip(beast::tcp_stream&,
                                                    Connection&,
                                                    const Message&,
                                                    const Client::BodySink&,
                                                    std::optional<Clock::time_point>);
extern template asio::awaitable<Attempt> round_trip(ssl::stream<beast::tcp_stream>&,
                                                    Connection&,
                                                    const Message&,
                                                    const Client::BodySink&,
                                                    std::optional<Clock::time_point>);

}  // namespace vestrel::http::detail
