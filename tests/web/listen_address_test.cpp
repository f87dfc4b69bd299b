// WEB_BIND's grammar (IP literals only) and how the listening line names the address.
#include "web/listen_address.hpp"

#include <gtest/gtest.h>

namespace vestrel::web {
namespace {

// Accepted text comes back in normalised form: "0:0:0:0:0:0:0:1" is shown as "[::1]:3000", with
// brackets so that the port's colon stands apart from the address's own.
TEST(ListenAddress, LiteralsAreTakenAndNamedAsInAUrl) {
  struct Case {
    std::string text;
    const char* shown;  // with port 3000; nullptr: refused
  };
  // The last row needs its explicit length of 14 (9 + 1 + 4): built from the bare literal, the
  // string would end at the NUL and be a valid address.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0:3000"},
      {"127.0.0.1", "127.0.0.1:3000"},
      {"192.168.10.4", "192.168.10.4:3000"},
      {"::", "[::]:3000"},
      {"::1", "[::1]:3000"},
      {"0:0:0:0:0:0:0:1", "[::1]:3000"},
      {"FD00::A", "[fd00::a]:3000"},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:3000"},
      {"", nullptr},
      {"localhost", nullptr},
      {"nas.example.lan", nullptr},
      {"127.0.0.1:3000", nullptr},
      {"[::1]", nullptr},
      {" 127.0.0.1", nullptr},
      {"127.0.0.1 ", nullptr},
      {"127.1", nullptr},
      {"01.2.3.4", nullptr},
      {"256.0.0.1", nullptr},
      {"1::2::3", nullptr},
      {std::string("127.0.0.1\0junk", 14), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_bind_address(c.text);
    if (c.shown == nullptr) {
      ASSERT_FALSE(parsed.has_value());
      // The message quotes the input whole, including surrounding spaces and bytes after a NUL.
      EXPECT_EQ(parsed.error().message(), "WEB_BIND is not an IP address: '" + c.text + "'");
      EXPECT_EQ(parsed.error().cause(), nullptr);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(format_listen_address(*parsed, 3000), c.shown);
    }
  }
}

}  // namespace
}  // namespace vestrel::web
