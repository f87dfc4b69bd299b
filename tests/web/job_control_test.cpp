// The per-job actions before they ask the render server anything: which uids a path may name,
// and the answer to one it may not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "node_peer.hpp"
#include "web/job_api.hpp"
#include "web/router.hpp"

namespace vestrel::web {
namespace {

namespace asio = boost::asio;

// The length limit counts decoded characters: 128 pass, also when written as 384 bytes of escapes,
// and 129 do not. Decoding comes first, so "%41b%2d%5F" becomes "Ab-_" and passes, while "a%2Fb"
// becomes "a/b" and is refused for its slash.
TEST(JobUidFromPath, DecodedThenOnlyTheRenderServersOwnCharacters) {
  struct Case {
    std::string segment;
    std::optional<std::string> uid;
  };
  const Case cases[] = {
      {"Xk3-_9", "Xk3-_9"},
      {"5vDphfhUsTRxmyOnMEy_P", "5vDphfhUsTRxmyOnMEy_P"},
      {"%41b%2d%5F", "Ab-_"},
      {std::string(128, 'u'), std::string(128, 'u')},
      {[] {
         std::string encoded;  // 384 bytes in the path, 128 once decoded
         for (int i = 0; i < 128; ++i) encoded += "%61";
         return encoded;
       }(),
       std::string(128, 'a')},
      {std::string(129, 'u'), std::nullopt},
      {"", std::nullopt},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"a%2Fb", std::nullopt},
      {"a%5Cb", std::nullopt},
      {"%2E%2E", std::nullopt},
      {"..", std::nullopt},
      {"a.b", std::nullopt},
      {"a%20b", std::nullopt},
      {"a+b", std::nullopt},
      {"a%00", std::nullopt},
      {"%C3%A9", std::nullopt},
      {"a%3Fx%3D1", std::nullopt},
      {"~a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(job_uid_from_path(c.segment), c.uid);
  }
}

// Each call has its own io_context. run() returns when the handler's coroutine has finished, so
// the future is ready by then, and get() rethrows whatever the coroutine threw. The router is
// built on the first call and shared by later ones.
Response answer_of(const Request& request, const WebState& state) {
  static const Router router = make_router();
  asio::io_context io;
  auto future = asio::co_spawn(io, router.handle(request, state), asio::use_future);
  io.run();
  return future.get();
}

// A body of another kind yields a marker that equals no expected text, so the comparison fails
// with a readable message instead of throwing.
std::string text_of(const Response& r) {
  const auto* text = std::get_if<std::string>(&r.body);
  return text != nullptr ? *text : std::string("<not text>");
}

TEST(JobControl, AnInvalidUidIsRefusedBeforeTheRenderServerIsAsked) {
  // Nothing listens at the render server's address: a uid that got past the check would get the
  // list's error instead.
  WebState state;
  state.config.nexrender_api_url = fmt::format("http://127.0.0.1:{}/api/v1/jobs", testing::free_port());
  // The handler's error names the full URL, so the expected text is built from the same config
  // value and follows the port picked for this run.
  const std::string unreachable = "error sending request for url (" + state.config.nexrender_api_url + ")";
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // The 400 rows fail on the uid alone; a valid uid in the query does not help "a.b". The 500 rows
  // prove the request got further: "ok%5F2" decodes to "ok_2", and retry-failed has no uid to
  // check.
  const Case cases[] = {
      {"/api/jobs//stop", 400, "Invalid job id"},
      {"/api/jobs/a%2Fb/stop", 400, "Invalid job id"},
      {"/api/jobs/%3Cscript%3E/retry", 400, "Invalid job id"},
      {"/api/jobs/a.b/retry?uid=ok", 400, "Invalid job id"},
      {"/api/jobs/%zz/stop", 400, "Invalid job id"},
      {"/api/jobs/ok-1/stop", 500, unreachable},
      {"/api/jobs/ok%5F2/retry", 500, unreachable},
      {"/api/jobs/retry-failed", 500, unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = answer_of({"POST", c.target, {}}, state);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(text_of(r), c.body);
  }
}

}  // namespace
}  // namespace vestrel::web
