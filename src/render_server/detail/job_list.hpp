// File: detail/job_list.hpp
// The job list as the client's actions read it, for the job-control actions that list and then
// change jobs over one client. Private to src/render_server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "http/client.hpp"
#include "render_server/client.hpp"

namespace vestrel::render_server::detail {

// GET on the collection through `client`, the body's records as read_job_list reads them
// (nexrender/job_list_summarizer.hpp), each record it left out or mended logged as a warning with
// `consequence` after it. An answer outside 2xx is an empty list, or with `refused_is_error` an
// error whose text is its status line; a body that is not a JSON array is "error decoding
// response body" with the reason as its cause.
boost::asio::awaitable<Result<std::vector<boost::json::value>>> fetch_job_list(http::Client& client,
                                                                               RenderServer server,
                                                                               bool refused_is_error,
                                                                               std::string consequence = {});

}  // namespace vestrel::render_server::detail
