/*
 * Answers the two run-journal routes, the list of recent runs and one run with its jobs. Each
 * handler first checks its input, then whether there is a journal, and only then passes a read to
 * read_journal, which waits for it off the runtime's threads. read_journal returns either the
 * value or a finished error Response that the handler sends as it is. Both JSON builders share
 * run_object, so a run has the same members in the same order in the list and in the detail.
 */
#include "web/run_api.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <utility>

#include "farm/journal_reads.hpp"
#include "web/generation_marker.hpp"

// g++ 12 inlines Asio's coroutine frame allocator and its matching sized delete, then mistakes
// the pair for a mismatch (see connection.cpp). The frame's new and delete are Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vestrel::web {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Longer than the journal's own wait for a lock, so that a locked file answers with its error.
constexpr std::chrono::milliseconds kReadLimit{10'000};
constexpr std::string_view kJournalLate = "The run journal did not answer in time";

json::value time_json(journal::Time time) {
  return json::value(format_rfc3339(local_time(std::chrono::floor<std::chrono::seconds>(time))));
}

json::value text_or_null(const std::string& text) {
  if (text.empty()) return nullptr;
  return json::value(text);
}

// `names` picks the form of "teams_without_logo": the names for one run's detail, the count for
// the list. Boost.JSON objects keep insertion order, so both branches below must add their keys in
// the same sequence.
json::object run_object(const journal::RunSummary& run, bool names) {
  json::object o;
  o["id"] = run.id;
  o["started_how"] = journal::to_text(run.started_how);
  o["host"] = run.host;
  o["pid"] = run.pid;
  o["started_at"] = time_json(run.started);
  // Without an end record the totals are unknown and become null, except "submitted", which is
  // taken from the jobs recorded so far.
  if (!run.end) {
    for (const char* key :
         {"ended_at", "outcome", "exit_status", "error", "hint", "rows_read", "jobs_planned"})
      o[key] = nullptr;
    o["submitted"] = run.jobs_recorded;
    o["skipped_existing"] = nullptr;
    if (names) {
      // An empty array rather than null, so the detail's member is an array whether or not the run
      // has ended.
      o["teams_without_logo"] = json::array();
    } else {
      o["teams_without_logo"] = nullptr;
    }
    return o;
  }
  const auto& end = *run.end;
  o["ended_at"] = time_json(end.ended);
  o["outcome"] = journal::to_text(end.outcome);
  o["exit_status"] = end.exit_status;
  o["error"] = text_or_null(end.error_report);
  o["hint"] = text_or_null(end.error_hint);
  o["rows_read"] = end.counts.rows_read;
  o["jobs_planned"] = end.counts.jobs_planned;
  o["submitted"] = end.counts.jobs_submitted;
  o["skipped_existing"] = end.counts.jobs_skipped_existing;
  if (names) {
    json::array teams;
    for (const auto& team : end.teams_without_logo) teams.emplace_back(team);
    o["teams_without_logo"] = std::move(teams);
  } else {
    o["teams_without_logo"] = end.counts.teams_without_logo;
  }
  return o;
}

json::object job_object(const journal::JobEntry& job) {
  json::object o;
  o["uid"] = job.uid;
  o["output_name"] = job.output_name;
  o["variant"] = job.variant;
  o["air_date"] = job.air_date;
  o["air_time"] = job.air_time;
  o["sport"] = job.sport;
  o["league"] = job.league;
  o["home_team"] = job.home_team;
  o["away_team"] = job.away_team;
  o["channel"] = job.channel;
  o["sheet_row"] = job.sheet_row;
  return o;
}

// The view points into request.target, so it is valid only as long as the request. Without a '?'
// it is empty, which runs_limit reads as no limit given.
std::string_view query_of(const Request& request) {
  const auto at = request.target.find('?');
  return at == std::string::npos ? std::string_view() : std::string_view(request.target).substr(at + 1);
}

// The pool is passed by value and the read named by the caller: a coroutine keeps no reference
// to a caller's temporary.
template <class T>
asio::awaitable<std::expected<T, Response>> read_journal(ThreadPool* pool, std::function<Result<T>()> read) {
  auto read_value = co_await farm::read_off_thread<Result<T>>(pool, std::move(read), kReadLimit);
  // Two layers of failure: no outer value means the read gave no result within kReadLimit (503),
  // while an inner error is the journal's own and its message is passed on (500).
  if (!read_value) co_return std::unexpected(Response::text(503, std::string(kJournalLate)));
  if (!*read_value) co_return std::unexpected(Response::text(500, read_value->error().message()));
  co_return std::move(**read_value);
}

}  // namespace

// Goes through the '&'-separated pairs one by one. The last limit wins, so "limit=5&limit=7" gives
// 7, but one bad limit anywhere refuses the whole query. An empty query gives kDefaultRuns.
std::optional<std::size_t> runs_limit(std::string_view query) {
  std::optional<std::size_t> limit = kDefaultRuns;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // query again and the loop would never end.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (!pair.starts_with("limit=")) continue;
    const std::string_view digits = pair.substr(6);
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Comparing ptr with the end refuses trailing text such as "20x", which from_chars would
    // otherwise accept as 20. A number too large for size_t is caught by ec.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n < 1 || n > kMostRuns)
      return std::nullopt;
    limit = n;
  }
  return limit;
}

std::string run_list_json(const std::vector<journal::RunSummary>& runs) {
  json::array list;
  list.reserve(runs.size());
  for (const auto& run : runs) list.emplace_back(run_object(run, false));
  return json::serialize(list);
}

std::string run_detail_json(const journal::RunDetail& run) {
  json::object o = run_object(run.summary, true);
  json::array jobs;
  jobs.reserve(run.jobs.size());
  for (const auto& job : run.jobs) jobs.emplace_back(job_object(job));
  o["jobs"] = std::move(jobs);
  return json::serialize(o);
}

asio::awaitable<Response> handle_runs(const Request& request, const WebState& state) {
  const auto limit = runs_limit(query_of(request));
  // Checked before the journal, so a bad limit gets 400 even when the journal is off.
  if (!limit) co_return Response::text(400, std::string(kInvalidLimit));
  if (!state.journal) {
    Response off = Response::json(200, "[]");
    off.headers.push_back({std::string(kJournalHeader), "off"});
    co_return off;
  }
  // The read captures the journal and the count by value, so it refers to nothing in the request
  // or in this coroutine's frame.
  std::function<Result<std::vector<journal::RunSummary>>()> read =
      [journal = state.journal_file(), n = *limit] { return journal->recent_runs(n); };
  auto runs =
      co_await read_journal<std::vector<journal::RunSummary>>(state.job_list_readers, std::move(read));
  if (!runs) co_return std::move(runs.error());
  co_return Response::json(200, run_list_json(*runs));
}

asio::awaitable<Response> handle_run(const Request& request, const WebState& state) {
  const std::string_view segment =
      request.path_params.empty() ? std::string_view() : request.path_params.front();
  journal::RunId id = 0;
  const auto [ptr, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), id);
  // The whole segment must be a number of at least 1 with at most 18 characters, leading zeros
  // included. "12a" stops before the end and is refused, as are "0" and "-5".
  if (segment.empty() || segment.size() > 18 || ec != std::errc() || ptr != segment.data() + segment.size() ||
      id < 1)
    co_return Response::text(400, std::string(kInvalidRunId));
  if (!state.journal) co_return Response::text(503, std::string(kJournalOff));
  std::function<Result<std::optional<journal::RunDetail>>()> read = [journal = state.journal_file(), id] {
    return journal->run(id);
  };
  auto run =
      co_await read_journal<std::optional<journal::RunDetail>>(state.job_list_readers, std::move(read));
  if (!run) co_return std::move(run.error());
  // The read itself succeeded, but the journal holds no such run. The message prints the parsed
  // number, so a request for "007" is answered with "Run not found: 7".
  if (!*run) co_return Response::text(404, fmt::format("Run not found: {}", id));
  co_return Response::json(200, run_detail_json(**run));
}

}  // namespace vestrel::web
