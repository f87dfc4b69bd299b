#include "render_server/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "core/secrets.hpp"
#include "http/encoding.hpp"
#include "nexrender/job_list_summarizer.hpp"
#include "nexrender/job_record.hpp"
#include "render_server/detail/job_list.hpp"

namespace vestrel {

namespace json = boost::json;

namespace {

// A job's own URL. The render server's uids are URL-safe, but a uid is still text from a peer:
// anything outside the unreserved characters is percent-encoded, so that no uid can reach another
// path or add a query. The collection URL is joined as configured, a trailing "/" included.
std::string job_url(std::string_view jobs_url, std::string_view uid) {
  return fmt::format("{}/{}", jobs_url, http::encode_path_segment(uid, http::SegmentChars::Unreserved));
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

// A refusal's body as it is logged or shown: decoded, with the secret masked in each form a
// peer may echo it in (an error page that echoes the request headers must not show it, nor a
// JSON answer that quotes them); empty when the body could not be read.
std::string refusal_text(const http::Response& response, const std::optional<std::string>& secret) {
  if (response.body_error) return {};
  return secrets::mask(response.text(), secret.value_or(""));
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
  if (const auto answer = refusal_text(*response, server.secret); !answer.empty()) text += ": " + answer;
  co_return std::unexpected(Error(std::move(text)));
}

// The list's records as read_job_list reads them; each record it noted is logged, with
// `consequence` after it.
Result<std::vector<json::value>> parse_job_list(const http::Response& response,
                                                std::string_view consequence) {
  if (response.body_error) return std::unexpected(*response.body_error);
  auto read = read_job_list(response.body);
  if (!read) return std::unexpected(http::decoding_error(read.error().message()));
  warn_about(read->notes, consequence);
  return std::move(read->records);
}

// The list as list_jobs and list_jobs_or_fail give it, over a client of its own.
boost::asio::awaitable<Result<std::vector<json::value>>> fetch_job_values(RenderServer server,
                                                                          bool refused_is_error,
                                                                          std::string consequence) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  co_return co_await render_server::detail::fetch_job_list(client, std::move(server), refused_is_error,
                                                           std::move(consequence));
}

// A summarizer's refusal as the failure of an unreadable list. The HTTP client's own failures to
// read the body already say "error decoding response body"; the summarizer gives only the reason.
Error summarizer_failure(const Error& error) {
  return http::decoding_error(error.message());
}

}  // namespace

namespace render_server::detail {

boost::asio::awaitable<Result<std::vector<json::value>>> fetch_job_list(http::Client& client,
                                                                        RenderServer server,
                                                                        bool refused_is_error,
                                                                        std::string consequence) {
  http::Request request;
  request.url = server.jobs_url;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) {
    if (refused_is_error) co_return std::unexpected(Error(http::status_line(response->status)));
    co_return std::vector<json::value>{};
  }
  co_return parse_job_list(*response, consequence);
}

}  // namespace render_server::detail

http::Client make_render_client(const boost::asio::any_io_executor& executor, const RenderServer& server) {
  http::ClientOptions options;
  // The collection URL may carry user info, which no error text shows.
  options.redact_url = [](std::string_view url) { return secrets::mask(url); };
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
  co_return co_await fetch_job_values(std::move(server), false, {});
}

boost::asio::awaitable<Result<std::vector<json::value>>> list_jobs_or_fail(RenderServer server) {
  co_return co_await fetch_job_values(std::move(server), true, {});
}

boost::asio::awaitable<Result<std::vector<json::value>>> list_jobs_to_match(RenderServer server) {
  co_return co_await fetch_job_values(
      std::move(server), true, "it cannot be matched with a job of this run, which goes on without it");
}

namespace {

// GET on the collection, the answer read by `summarizer` piece by piece as it is received: the
// list's summaries went where the summarizer puts them, or the server answered outside 2xx (its
// status line; the summarizer read nothing).
boost::asio::awaitable<Result<std::optional<ListingRefused>>> summarize_listing(
    RenderServer server, JobListSummarizer& summarizer) {
  auto client = make_render_client(co_await boost::asio::this_coro::executor, server);
  http::Request request;
  request.url = server.jobs_url;
  auto response = co_await client.send(std::move(request), [&summarizer](std::string_view piece) -> Status {
    if (auto written = summarizer.write(piece); !written)
      return std::unexpected(summarizer_failure(written.error()));
    return {};
  });
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) {
    co_return std::optional<ListingRefused>(ListingRefused{http::status_line(response->status)});
  }
  // A read failure, or the summarizer's refusal of a piece.
  if (response->body_error) co_return std::unexpected(*response->body_error);
  auto finished = summarizer.finish();
  if (!finished) co_return std::unexpected(summarizer_failure(finished.error()));
  warn_about(summarizer.notes());
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Status> list_job_summaries(RenderServer server,
                                                  JobListJson& answer,
                                                  ThreadPool* readers) {
  // The list is summarised while it arrives (its start) and on several threads once it is in
  // (the rest of a long one): see JobListSummarizer. About 600 bytes a job.
  JobListSummarizer summarizer(answer, readers);
  auto listed = co_await summarize_listing(std::move(server), summarizer);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return Status{};  // a refused list adds no summaries
}

boost::asio::awaitable<Result<std::optional<ListingRefused>>> list_job_summaries_to(
    RenderServer server, std::function<void(const JobSummary&)> consumer, ThreadPool* readers) {
  JobListSummarizer summarizer(std::move(consumer), readers);
  co_return co_await summarize_listing(std::move(server), summarizer);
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

boost::asio::awaitable<Status> requeue_job_with(http::Client& client,
                                                RenderServer server,
                                                std::string uid,
                                                std::string document) {
  co_return co_await change_job(client, std::move(server), "PUT", std::move(uid), std::move(document));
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
    co_return SubmitOutcome(Rejected{response->status, refusal_text(*response, server.secret)});
  }
  auto value = parse_body(*response);
  if (!value) co_return std::unexpected(value.error());
  Accepted accepted;
  if (const auto record = nexrender::read_job_record(*value)) accepted.uid = std::string(record->uid);
  co_return SubmitOutcome(std::move(accepted));
}

}  // namespace vestrel
