// File: render_client.hpp
// Vestrel's whole conversation with the nexrender render server: list, summarise, delete and
// submit jobs, and remove completed ones. The job collection URL is used as configured; one job
// lives at the collection URL, "/" and its uid.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/client.hpp"
#include "core/config.hpp"
#include "core/error.hpp"

namespace vestrel::nexrender {
struct NexrenderJob;
}

namespace vestrel {

// Where the render server is and how to authenticate to it.
struct RenderServer {
  std::string jobs_url;                // the job collection URL (NEXRENDER_API_URL)
  std::optional<std::string> secret;   // sent as "nexrender-secret" when set

  static RenderServer from(const Config& config) { return {config.nexrender_api_url, config.nexrender_secret}; }
};

struct JobSummary {
  std::string uid;
  std::string outfile_name;
  std::string state;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// {"uid":...,"outfile_name":...,"state":...,"created_at":...,"updated_at":...} in that order.
boost::json::object to_json(const JobSummary& summary);

struct Accepted {
  std::optional<std::string> uid;  // nullopt: the server answered 2xx without a string uid
};
struct Rejected {
  int status = 0;
  std::string body;  // decoded text, empty when it could not be read
};
using SubmitOutcome = std::variant<Accepted, Rejected>;

// An HTTP client set up for the render server (no timeout, the secret header when set).
http::Client make_render_client(const boost::asio::any_io_executor& executor, const RenderServer& server);

// GET on the collection with a client of its own. A non-2xx answer gives an empty list.
boost::asio::awaitable<Result<std::vector<boost::json::value>>> list_jobs(RenderServer server);

// The summary of one job record, or nullopt when it has no string uid or state.
std::optional<JobSummary> summarize_job(const boost::json::value& job);

// The summaries of a job list's text, the records in order, as summarize_job sees each one, read
// in one pass without building JSON values. Fails as list_jobs does: on text that is not JSON
// or not an array.
Result<std::vector<JobSummary>> summarize_job_list(std::string_view text);

// list_jobs, summarised: GET on the collection and summarize_job_list on the answer.
boost::asio::awaitable<Result<std::vector<JobSummary>>> list_job_summaries(RenderServer server);

// The final component of a Windows or POSIX path, as the render server's jobs name their output.
std::string final_path_component(std::string_view path);

// DELETE on the job's URL; the outcome is never looked at.
boost::asio::awaitable<void> delete_job(http::Client& client, RenderServer server, std::string uid);

// Deletes every "finished" and "error" job, one after another, logging each.
boost::asio::awaitable<Status> cleanup_completed_jobs(RenderServer server);

// POSTs the document as compact JSON.
boost::asio::awaitable<Result<SubmitOutcome>> submit_job(http::Client& client, RenderServer server,
                                                        const nexrender::NexrenderJob& job);

}  // namespace vestrel
