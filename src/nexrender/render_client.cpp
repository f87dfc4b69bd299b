#include "nexrender/render_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "nexrender/detail/json_members.hpp"
#include "nexrender/job_states.hpp"

namespace vestrel {

namespace json = boost::json;
using nexrender::detail::optional_text;
using nexrender::detail::string_member;

namespace {

constexpr std::string_view kTarget = "vestrel::processor";

// A job's own URL. The render server's uids are URL-safe, but a uid is still text from a peer:
// anything outside the unreserved characters is percent-encoded, so that no uid can reach another
// path or add a query. The collection URL is joined as configured, a trailing "/" included.
std::string job_url(std::string_view jobs_url, std::string_view uid) {
  std::string url(jobs_url);
  url.push_back('/');
  const bool only_dots = uid.find_first_not_of('.') == std::string_view::npos;
  for (const char c : uid) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                            u == '-' || u == '_' || u == '~' || (u == '.' && !only_dots);
    if (unreserved) {
      url.push_back(c);
    } else {
      url += fmt::format("%{:02X}", u);
    }
  }
  return url;
}

// The body of a 2xx answer as one JSON value, or the decoding error. A job list is thousands
// of small objects and strings: they are allocated from one arena, sized by the body, that the
// values share and free at once when the last of them is gone, instead of one allocation each.
Result<json::value> parse_body(const http::Response& response) {
  if (response.body_error)
    return std::unexpected(*response.body_error);  // already "error decoding response body"
  boost::system::error_code ec;
  json::value value = json::parse(response.body, ec,
                                  json::make_shared_resource<json::monotonic_resource>(response.body.size()));
  if (ec) return std::unexpected(http::decoding_error(ec.message()));
  return value;
}

// A body that is logged or shown: an error page that echoes the request headers must not show
// the secret.
std::string mask_secret(std::string text, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return text;
  for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 8)) {
    text.replace(at, secret->size(), "********");
  }
  return text;
}

// One change to one job whose outcome the caller reports: success on a 2xx answer.
boost::asio::awaitable<Status> change_job(
    http::Client& client, RenderServer server, std::string method, std::string uid, std::string body) {
  http::Request request;
  request.method = std::move(method);
  request.url = job_url(server.jobs_url, uid);
  if (!body.empty()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
  }
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (response->success()) co_return Status{};
  std::string text = http::status_line(response->status);
  if (!response->body_error) {
    if (const auto answer = mask_secret(response->text(), server.secret); !answer.empty())
      text += ": " + answer;
  }
  co_return std::unexpected(Error(std::move(text)));
}

Result<json::array> parse_job_list(const http::Response& response) {
  auto value = parse_body(response);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(http::decoding_error("the job list is not a JSON array"));
  return std::move(value->get_array());
}

// GET on the collection with a client of its own. An answer outside 2xx is an empty list, or
// with `refused_is_error` an error whose text is the status line.
boost::asio::awaitable<Result<std::vector<json::value>>> fetch_job_list(RenderServer server,
                                                                        bool refused_is_error) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  http::Request request;
  request.url = server.jobs_url;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) {
    if (refused_is_error) co_return std::unexpected(Error(http::status_line(response->status)));
    co_return std::vector<json::value>{};
  }
  auto list = parse_job_list(*response);
  if (!list) co_return std::unexpected(list.error());
  co_return std::vector<json::value>(std::make_move_iterator(list->begin()),
                                     std::make_move_iterator(list->end()));
}

}  // namespace

http::Client make_render_client(const boost::asio::any_io_executor& executor, const RenderServer& server) {
  http::ClientOptions options;
  if (server.secret && !server.secret->empty()) {
    options.default_headers.push_back({"nexrender-secret", *server.secret});
  }
  if (server.timeout) {
    options.timeout = *server.timeout;
    options.timeout_cause = fmt::format("timed out after {} s", server.timeout->count());
  }
  return http::Client(executor, std::move(options));
}

boost::asio::awaitable<Result<std::vector<json::value>>> list_jobs(RenderServer server) {
  co_return co_await fetch_job_list(std::move(server), false);
}

boost::asio::awaitable<Result<std::vector<json::value>>> list_jobs_or_fail(RenderServer server) {
  co_return co_await fetch_job_list(std::move(server), true);
}

boost::asio::awaitable<Status> list_job_summaries(RenderServer server, JobListJson& answer) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  // The list is summarised while it arrives (its start) and on several threads once it is in
  // (the rest of a long one): see JobListSummarizer. About 600 bytes a job.
  JobListSummarizer summarizer(answer);
  http::Request request;
  request.url = server.jobs_url;
  auto response = co_await client.send(
      std::move(request), [&summarizer](std::string_view piece) { return summarizer.write(piece); });
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) co_return Status{};
  // A read failure, or the summarizer's own "error decoding response body".
  if (response->body_error) co_return std::unexpected(*response->body_error);
  auto finished = summarizer.finish();
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return Status{};
}

boost::asio::awaitable<void> delete_job(http::Client& client, RenderServer server, std::string uid) {
  http::Request request;
  request.method = "DELETE";
  request.url = job_url(server.jobs_url, uid);
  // Stopping and cleaning up are best effort: a refused or failed delete is not reported.
  (void)co_await client.send(std::move(request));
}

boost::asio::awaitable<Status> stop_job(http::Client& client, RenderServer server, std::string uid) {
  co_return co_await change_job(client, std::move(server), "DELETE", std::move(uid), {});
}

boost::asio::awaitable<Status> requeue_job(http::Client& client, RenderServer server, std::string uid) {
  co_return co_await change_job(client, std::move(server), "PUT", std::move(uid),
                                std::string(kRequeueDocument));
}

boost::asio::awaitable<Status> cleanup_completed_jobs(RenderServer server, KeptJobs keep_finished) {
  // One client for the list and every delete of this call, so they share a connection.
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  http::Request request;
  request.url = server.jobs_url;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) co_return Status{};
  auto list = parse_job_list(*response);
  if (!list) co_return std::unexpected(list.error());

  for (const auto& job : *list) {
    if (!job.is_object()) continue;
    const auto* uid = string_member(job.get_object(), "uid");
    const auto* state = string_member(job.get_object(), "state");
    if (uid == nullptr || state == nullptr) continue;
    if (!nexrender::is_completed_state(*state)) continue;
    if (nexrender::is_finished_state(*state) && keep_finished.contains(std::string_view(*uid))) continue;
    std::string id(*uid);
    co_await delete_job(client, server, id);
    log::info(kTarget, "Cleaned up completed job: {}", id);
  }
  co_return Status{};
}

boost::asio::awaitable<Result<SubmitOutcome>> submit_job(http::Client& client,
                                                         RenderServer server,
                                                         std::string document) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(server.jobs_url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(document);

  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) {
    Rejected rejected{response->status, {}};
    if (!response->body_error) rejected.body = mask_secret(response->text(), server.secret);
    co_return SubmitOutcome(std::move(rejected));
  }
  auto value = parse_body(*response);
  if (!value) co_return std::unexpected(value.error());
  Accepted accepted;
  if (value->is_object()) accepted.uid = optional_text(value->get_object(), "uid");
  co_return SubmitOutcome(std::move(accepted));
}

}  // namespace vestrel
