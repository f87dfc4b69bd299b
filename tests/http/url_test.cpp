// Request URLs: what goes on the request line and into Host, and where a redirect leads.
#include <gtest/gtest.h>

#include "http/url.hpp"

namespace vestrel::http {
namespace {

// `host` is the bare, lower-case name or address to connect to, while `host_header` is what goes
// on the wire: it puts the brackets back around an IPv6 address and adds the port only when it is
// not the scheme's default.
TEST(RequestUrl, SplitsIntoConnectionAndRequestLine) {
  struct Case {
    const char* name;
    std::string url;
    bool tls;
    std::string host;
    bool ip;
    int port;
    std::string host_header;
    std::string target;
  };
  // Escapes already present stay as written, so %41 does not turn into `A` and %2F does not become
  // a path separator. A percent sign without two hex digits after it is itself escaped:
  // `/100%/x%4` becomes `/100%25/x%254`. Tabs and line breaks vanish even inside the URL, whereas
  // an inner space becomes %20.
  const Case cases[] = {
      {"no path", "http://nas.local", false, "nas.local", false, 80, "nas.local", "/"},
      {"default port spelled out", "http://nas.local:80/x", false, "nas.local", false, 80, "nas.local", "/x"},
      {"other port", "https://NAS.Local:5001/webapi/entry.cgi?a=1&b=2", true, "nas.local", false, 5001,
       "nas.local:5001", "/webapi/entry.cgi?a=1&b=2"},
      {"https default", "https://h:443/", true, "h", false, 443, "h", "/"},
      {"IPv4", "http://192.168.1.5:5000/x", false, "192.168.1.5", true, 5000, "192.168.1.5:5000", "/x"},
      {"IPv6", "http://[::1]:8080/x", false, "::1", true, 8080, "[::1]:8080", "/x"},
      {"fragment dropped", "http://h/a?b#frag", false, "h", false, 80, "h", "/a?b"},
      {"escapes kept, %2F too", "http://h/a%2Fb/%41?x=%26", false, "h", false, 80, "h", "/a%2Fb/%41?x=%26"},
      {"raw file name", "http://h/Sport Schedule 2024 \xD0\x93.osheet", false, "h", false, 80, "h",
       "/Sport%20Schedule%202024%20%D0%93.osheet"},
      {"characters a URL cannot hold", "http://h/a\"<>`{}|^\\[]/q?k=v w\"", false, "h", false, 80, "h",
       "/a%22%3C%3E%60%7B%7D%7C%5E%5C%5B%5D/q?k=v%20w%22"},
      {"lone percent", "http://h/100%/x%4", false, "h", false, 80, "h", "/100%25/x%254"},
      {"surrounding blanks and line breaks", "  http://h/a\n\tb \r\n", false, "h", false, 80, "h", "/ab"},
      {"query keeps slashes and question marks", "http://h/p?a=/b?c", false, "h", false, 80, "h",
       "/p?a=/b?c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parse_target(c.url);
    // Stops here on a refused URL, because the checks below read through `t`.
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->host_is_ip, c.ip);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->target, c.target);
  }
}

TEST(RequestUrl, RefusesWhatCannotBeRequested) {
  struct Case {
    const char* url;
    const char* message;
  };
  // Port 65536 is one above the largest that fits in 16 bits. An escaped slash, which a path may
  // keep, is refused in a host name.
  const Case cases[] = {
      {"", "builder error: relative URL without a base"},
      {"/webapi/auth.cgi", "builder error: relative URL without a base"},
      {"mailto:someone@example.com", "builder error: URL scheme is not allowed"},
      {"file:///etc/passwd", "builder error: URL scheme is not allowed"},
      {"http://", "builder error: empty host"},
      {"https:nas.local/x", "builder error: empty host"},
      {"http://nas.local:65536/", "builder error: invalid port number"},
      {"http://na s.local/", "builder error: invalid URL"},
      {"http://n%2Fas/", "builder error: invalid host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_target(c.url);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(RequestUrl, ResolvesRedirectLocations) {
  struct Case {
    const char* location;
    const char* expected;
  };
  const std::string base = "http://nas.local:5000/webapi/entry.cgi?api=x";
  // Relative locations replace the last path segment: `../login` first drops `entry.cgi`, then
  // climbs out of `/webapi/` to give `/login`. A lone query keeps the whole path and replaces just
  // `?api=x`. A location starting with `//` inherits nothing but the scheme, so port 5000 is gone
  // from the mirror's URL.
  const Case cases[] = {
      {"other.cgi", "http://nas.local:5000/webapi/other.cgi"},
      {"../login?next=/a", "http://nas.local:5000/login?next=/a"},
      {"/abs/path", "http://nas.local:5000/abs/path"},
      {"?api=y", "http://nas.local:5000/webapi/entry.cgi?api=y"},
      {"//mirror.local/x", "http://mirror.local/x"},
      {"https://secure.local:5001/y", "https://secure.local:5001/y"},
      {"/with space/\xC3\xA9", "http://nas.local:5000/with%20space/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto resolved = resolve_location(base, c.location);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, c.expected);
  }
}

}  // namespace
}  // namespace vestrel::http
