#include "web/listen_address.hpp"

#include <fmt/format.h>

namespace vestrel::web {

Result<boost::asio::ip::address> parse_bind_address(std::string_view text) {
  // make_address reads a C string, which would end at a NUL inside the text.
  const std::string literal(text);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(literal.c_str(), ec);
  if (ec || literal.find('\0') != std::string::npos) {
    return fail(fmt::format("WEB_BIND is not an IP address: '{}'", text));
  }
  return address;
}

std::string format_listen_address(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace vestrel::web
