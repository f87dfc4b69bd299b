// File: client.hpp
// Vestrel's client of the nexrender render server: list, submit, delete and requeue jobs. The job
// collection URL is used as configured; one job lives at the collection URL, "/" and its uid.
// What the server's records and documents mean is src/nexrender's (job_summary.hpp for what the
// dashboard shows of a listed job, job_states.hpp for which states are active and which
// completed); the actions over the whole list are job_control.hpp's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "nexrender/job_list_json.hpp"

namespace vestrel {

class ThreadPool;  // core/thread_pool.hpp

// Where the render server is and how to authenticate to it.
struct RenderServer {
  std::string jobs_url;               // the job collection URL (NEXRENDER_API_URL)
  std::optional<std::string> secret;  // sent as "nexrender-secret" when set
  // The longest one request may take (NEXRENDER_TIMEOUT); none: no limit.
  std::optional<std::chrono::seconds> timeout;

  static RenderServer from(const Config& config) {
    return {config.nexrender_api_url, config.nexrender_secret, config.nexrender_timeout};
  }
};

struct Accepted {
  std::optional<std::string> uid;  // nullopt: the server answered 2xx without a string uid
};
struct Rejected {
  int status = 0;
  std::string body;  // decoded text, empty when it could not be read
};
using SubmitOutcome = std::variant<Accepted, Rejected>;

// An HTTP client set up for the render server: the secret header when set, and the time limit
// when there is one. A request that runs past it fails as one with no answer, with the cause
// "timed out after {N} s".
http::Client make_render_client(const boost::asio::any_io_executor& executor, const RenderServer& server);

// GET on the collection with a client of its own: the list's records (the objects; see
// read_job_list in nexrender/job_list_summarizer.hpp). A record left out or mended is logged as a
// warning. A non-2xx answer gives an empty list.
boost::asio::awaitable<Result<std::vector<boost::json::value>>> list_jobs(RenderServer server);

// The same request as list_jobs, for a caller that must not take a refused list for an empty
// one: an answer outside 2xx is an error whose text is its status line ("503 Service Unavailable").
boost::asio::awaitable<Result<std::vector<boost::json::value>>> list_jobs_or_fail(RenderServer server);

// list_jobs_or_fail for a run that leaves out the jobs the server already holds: a record it
// left out is logged as one the run cannot match, and goes on without.
boost::asio::awaitable<Result<std::vector<boost::json::value>>> list_jobs_to_match(RenderServer server);

// list_jobs, summarised and written into `answer`: GET on the collection, and the answer read by
// a JobListSummarizer piece by piece as it is received, so that `answer` is complete soon after
// the last record. A failure may come after summaries have been written, and the caller then
// drops `answer`. A non-2xx answer adds no summaries. A list the summarizer refuses fails as an
// unreadable list does everywhere: "error decoding response body", with the summarizer's text as
// its cause. The rest of a long list is read on `readers` (see JobListSummarizer), if given.
boost::asio::awaitable<Status> list_job_summaries(RenderServer server,
                                                  JobListJson& answer,
                                                  ThreadPool* readers = nullptr);

// How a listing for a watch ended when it did not fail: the summaries went to the consumer, or
// the server answered outside 2xx (its status line, and no summaries).
struct ListingRefused {
  std::string status_line;
};

// GET on the collection, each summary handed to `consumer` as its record is read (see
// JobListSummarizer; the summary is valid only during the call). Fails as list_job_summaries
// does; an answer outside 2xx is a ListingRefused.
boost::asio::awaitable<Result<std::optional<ListingRefused>>> list_job_summaries_to(
    RenderServer server, std::function<void(const JobSummary&)> consumer, ThreadPool* readers = nullptr);

// DELETE on the job's URL; the outcome is never looked at.
boost::asio::awaitable<void> delete_job(http::Client& client, RenderServer server, std::string uid);

// DELETE on the job's URL for a caller that reports the outcome (an operator stopping one job).
// No answer is the client's error; an answer outside 2xx is an error whose text is the status
// line and the body, "500 Internal Server Error: cannot delete" (the status line alone when the
// body is empty), with the secret masked.
boost::asio::awaitable<Status> stop_job(http::Client& client, RenderServer server, std::string uid);

// What a requeue PUTs. The server merges it into the job's record: the job is queued again
// without its error, and a worker takes it up as it takes a new one.
inline constexpr std::string_view kRequeueDocument =
    R"({"state":"queued","error":null,"errorAt":null,"renderProgress":0})";

// PUT kRequeueDocument on the job's URL. Fails as stop_job does.
boost::asio::awaitable<Status> requeue_job(http::Client& client, RenderServer server, std::string uid);

// PUT `document` (a requeue with the job's attempts, nexrender/attempts.hpp) on the job's URL.
// Fails as stop_job does.
boost::asio::awaitable<Status> requeue_job_with(http::Client& client,
                                                RenderServer server,
                                                std::string uid,
                                                std::string document);

// POSTs the job document, its compact JSON text as nexrender/job_document.hpp writes it.
boost::asio::awaitable<Result<SubmitOutcome>> submit_job(http::Client& client,
                                                         RenderServer server,
                                                         std::string document);

}  // namespace vestrel
