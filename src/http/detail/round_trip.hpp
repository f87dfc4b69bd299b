// File: detail/round_trip.hpp
// The body of the client's round trip, a template over the kind of stream; included only by the
// two files that compile it, once each (see detail/connection.hpp).
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "http/detail/connection.hpp"

namespace vestrel::http::detail {

inline constexpr std::uint64_t kBodyLimit = std::uint64_t{512} << 20;
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

inline bool idempotent(bhttp::verb method) {
  using bhttp::verb;
  return method == verb::get || method == verb::head || method == verb::put || method == verb::delete_ ||
         method == verb::options || method == verb::trace;
}

// A body that goes to a BodySink as it is parsed instead of into memory. After the sink refuses
// a piece, the rest is still parsed (and dropped), so the answer ends where it should.
struct SinkBody {
  struct value_type {
    const Client::BodySink* sink = nullptr;
    std::optional<Error> refusal;  // the sink's first error
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t size = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        size += buffer.size();
        if (body_.refusal) continue;
        // This runs inside Beast's read, outside the coroutine: an exception would leave the
        // io_context's run() rather than the request, so it ends the sink's part here.
        try {
          auto taken =
              (*body_.sink)(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
          if (!taken) body_.refusal = std::move(taken.error());
        } catch (const std::exception& e) {
          body_.refusal = decoding_error(e.what());
        }
      }
      return size;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

template <class Stream>
asio::awaitable<Attempt> round_trip(Stream& stream,
                                    Connection& c,
                                    const Message& request,
                                    const Client::BodySink& sink,
                                    std::optional<Clock::time_point> deadline) {
  Attempt a;
  set_deadline(c, deadline);
  auto [write_ec, written] = co_await bhttp::async_write(stream, request, kAwait);
  if (write_ec) {
    a.failure = describe(write_ec);
    a.fault = fault_of(write_ec);
    a.stale = closed_by_peer(write_ec);
    co_return a;
  }

  // Interim answers (100 Continue and the like) come before the real one.
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  for (bool interim_seen = false;; interim_seen = true) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);  // checked below, so that an oversized answer keeps its header
    if (request.method() == bhttp::verb::head) parser->skip(true);
    set_deadline(c, deadline);
    auto [ec, n] = co_await bhttp::async_read_header(stream, c.buffer, *parser, kAwait);
    if (ec) {
      a.failure = describe(ec);
      a.fault = fault_of(ec);
      // The request went out whole; only a request that may be repeated is sent again (a
      // second POST could queue a render job twice).
      a.stale = closed_by_peer(ec) && idempotent(request.method()) && !interim_seen && !parser->got_some() &&
                c.buffer.size() == 0;
      co_return a;
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  Response response;
  for (const auto& field : parser->get()) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.status = static_cast<int>(parser->get().result_int());
  if (const auto length = parser->content_length(); length && *length > kBodyLimit) {
    response.body_error = decoding_error(describe(bhttp::error::body_limit));
    a.response = std::move(response);
    co_return a;
  }
  parser->body_limit(kBodyLimit);
  if (!parser->is_done()) {
    const auto length = parser->content_length_remaining();
    const std::size_t room =
        length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyRoom)) : kBodyRoom;
    if (c.buffer.capacity() - c.buffer.size() < room) c.buffer.reserve(c.buffer.size() + room);
  }
  if (sink && response.success() && !parser->is_done()) {
    // The header is in and no byte of the body has been parsed yet, so the parser can change
    // its body type here.
    bhttp::response_parser<SinkBody> streamed(std::move(*parser));
    streamed.body_limit(kBodyLimit);
    streamed.get().body().sink = &sink;
    set_deadline(c, deadline);
    auto [ec, n] = co_await bhttp::async_read(stream, c.buffer, streamed, kAwait);
    if (ec) {
      response.body_error = decoding_error(describe(ec));
    } else {
      response.body_error = std::move(streamed.get().body().refusal);
      a.keep = streamed.get().keep_alive();
    }
    a.response = std::move(response);
    co_return a;
  }
  if (!parser->is_done()) {
    set_deadline(c, deadline);
    auto [ec, n] = co_await bhttp::async_read(stream, c.buffer, *parser, kAwait);
    if (ec) {
      response.body_error = decoding_error(describe(ec));
      a.response = std::move(response);
      co_return a;
    }
  }
  a.keep = parser->get().keep_alive();
  response.body = std::move(parser->get().body());
  a.response = std::move(response);
  co_return a;
}

}  // namespace vestrel::http::detail
