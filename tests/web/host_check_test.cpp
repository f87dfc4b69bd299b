// The dashboard answers only to the hosts it knows: IP addresses, localhost and the names of
// WEB_HOSTNAMES. Any other name in the Host header may have been rebound to this machine's
// address by a page of whoever controls it, so the router refuses it before a handler runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routed.hpp"
#include "web/router.hpp"

namespace vestrel::web {
namespace {

using web_test::body_of;
using web_test::run;

// A router with one route of each kind and a count of the handler calls.
struct CountingRouter {
  Router router;
  int calls = 0;
  CountingRouter() {
    const auto answer = [this](const Request&, const WebState&) -> boost::asio::awaitable<Response> {
      ++calls;
      co_return Response::text(200, "done");
    };
    router.add(Methods::Get, "/list", answer);
    router.add(Methods::Post, "/act", answer);
    router.add(Methods::Get, "/probe", answer, Access::Open);
  }
};

TEST(RoutingHosts, OnlyAddressesLocalhostAndTheListedNamesAreAnswered) {
  WebState state;
  state.config.web_hostnames = {"vestrel.studio.example", "render-desk"};
  struct Case {
    const char* host;  // nullptr: no Host header at all
    bool served;
  };
  const Case cases[] = {
      {nullptr, true},
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:3000", true},
      {"10.20.30.40:80", true},
      {"[::1]", true},
      {"[::1]:3000", true},
      {"[fe80::1:2]:8080", true},
      {"[::ffff:192.168.1.5]:3000", true},
      {"localhost", true},
      {"localhost:3000", true},
      {"LocalHost:3000", true},
      {"localhost.:3000", true},
      {" localhost ", true},
      {"vestrel.studio.example", true},
      {"Vestrel.Studio.EXAMPLE:443", true},
      {"vestrel.studio.example.:3000", true},
      {"render-desk:3000", true},
      {"evil.example:3000", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"evil-localhost", false},
      {"studio.example", false},
      {"vestrel.studio.example.evil", false},
      {"www.vestrel.studio.example", false},
      {"render-desk2", false},
      {"127.0.0.1.nip.io:3000", false},
      {"1.2.3.4.5", false},
      {"127.1:3000", false},  // a browser writes every IPv4 address as four decimal numbers
      {"[evil.example]:3000", false},
      {"[::1", false},
      {"localhost:abc", false},
      {"localhost:3000:3000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host == nullptr ? "(no Host)" : c.host);
    EXPECT_EQ(is_served_host(c.host == nullptr ? "" : c.host, state.config.web_hostnames), c.served);
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      CountingRouter counting;
      Request request{method, std::string(method) == "GET" ? "/list" : "/act", {}};
      if (c.host != nullptr) request.headers.push_back({"Host", c.host});
      const Response r = run(counting.router, request, state);
      EXPECT_EQ(r.status, c.served ? 200 : 421);
      EXPECT_EQ(counting.calls, c.served ? 1 : 0);
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      if (c.served) continue;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(body_of(r), "Misdirected request: host '" + std::string(host_of(c.host)) +
                                "' is not localhost or a name in WEB_HOSTNAMES");
    }
  }
}

TEST(RoutingHosts, TheRefusalNamesTheHostWithoutItsPort) {
  struct Case {
    const char* header;
    const char* host;
  };
  const Case cases[] = {
      {"evil.example:3000", "evil.example"},
      {"Evil.Example", "Evil.Example"},
      {"[::1]:80", "[::1]"},
      {" evil.example:8080 ", "evil.example"},
      {"evil.example:", "evil.example"},
      {"a:b", "a:b"},
      {"[::1]x", "[::1]x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(host_of(c.header), c.host);
  }
}

// The host is checked before anything else: before the login, before a path is known to exist,
// before the cross-site check. The health check answers whatever the Host says, as it answers
// without the login: probes of a load balancer often name the backend by a name of their own.
TEST(RoutingHosts, TheHostIsCheckedFirstAndNotForTheHealthCheck) {
  WebState state;
  state.config.web_password = "secret";
  struct Case {
    const char* method;
    const char* path;
    const char* host;
    int status;
  };
  const Case cases[] = {
      {"GET", "/list", "evil.example", 421},    {"GET", "/list", "localhost", 401},
      {"GET", "/missing", "evil.example", 421}, {"DELETE", "/list", "evil.example", 421},
      {"GET", "/probe", "evil.example", 200},   {"HEAD", "/probe", "evil.example:3000", 200},
      {"POST", "/probe", "evil.example", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.host);
    CountingRouter counting;
    EXPECT_EQ(run(counting.router, {c.method, c.path, {{"Host", c.host}}}, state).status, c.status);
  }
  state.config.web_password.reset();
  CountingRouter counting;
  const Response cross =
      run(counting.router,
          {"POST", "/act", {{"Host", "evil.example:3000"}, {"Origin", "http://evil.example:3000"}}}, state);
  EXPECT_EQ(cross.status, 421);
  EXPECT_EQ(counting.calls, 0);
}

}  // namespace
}  // namespace vestrel::web
