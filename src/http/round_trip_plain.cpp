// The client's round trip over plain TCP, compiled here once (see detail/connection.hpp).
#include "http/detail/round_trip.hpp"

namespace vestrel::http::detail {

template asio::awaitable<Attempt> round_trip(beast::tcp_stream&,
                                             Connection&,
                                             const Message&,
                                             const Client::BodySink&,
                                             std::optional<Clock::time_point>);

}  // namespace vestrel::http::detail
