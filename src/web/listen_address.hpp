// File: listen_address.hpp
// Where web mode listens: WEB_BIND, an IPv4 or IPv6 literal, and the text that names it with its
// port in the listening line ("0.0.0.0:3000", "[::1]:3000").
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestrel::web {

// The address in WEB_BIND's text. Host names are not looked up: only a literal names exactly
// one address. Fails with "WEB_BIND is not an IP address: '{text}'".
Result<boost::asio::ip::address> parse_bind_address(std::string_view text);

// "address:port" as in a URL: an IPv6 address in brackets, in its canonical short form.
std::string format_listen_address(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace vestrel::web
