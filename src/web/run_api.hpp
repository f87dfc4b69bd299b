// File: run_api.hpp
// The dashboard's view of the run journal: the last runs, and one run with its jobs, as JSON.
// Both routes read the journal off the runtime's threads (farm/journal_reads.hpp). Without a
// journal (VESTREL_JOURNAL off, or a file that could not be opened) the list is empty and says so
// in its kJournalHeader, which the page shows in place of the runs: a page that polls the list
// sees no failed request for a setting; one run answers 503 kJournalOff.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal.hpp"
#include "web/message.hpp"
#include "web/web_state.hpp"

namespace vestrel::web {

inline constexpr std::string_view kJournalHeader = "X-Run-Journal";  // "off" without a journal
inline constexpr std::string_view kJournalOff = "The run journal is off or could not be opened";
inline constexpr std::string_view kInvalidLimit = "Invalid limit: give a whole number from 1 to 500";
inline constexpr std::string_view kInvalidRunId = "Invalid run id";
inline constexpr std::size_t kDefaultRuns = 20;
inline constexpr std::size_t kMostRuns = 500;

// GET /api/runs?limit=N: 200 with the N newest runs (20 without a limit), newest first; 400
// kInvalidLimit for a limit that is not 1 to 500; 500 with the journal's error; 200 [] with
// "X-Run-Journal: off" without a journal.
boost::asio::awaitable<Response> handle_runs(const Request& request, const WebState& state);
// GET /api/runs/{id}: 200 with the run and its jobs; 400 kInvalidRunId for an id that is not a
// number, 404 "Run not found: {id}" for one the journal does not hold.
boost::asio::awaitable<Response> handle_run(const Request& request, const WebState& state);

// The limit of a request's query ("limit=20&..."; other parameters are ignored): nullopt when it
// is not a whole number from 1 to kMostRuns.
std::optional<std::size_t> runs_limit(std::string_view query);

// A run as the list gives it: {"id","started_how","host","pid","started_at","ended_at",
// "outcome","exit_status","error","hint","rows_read","jobs_planned","submitted",
// "skipped_existing","teams_without_logo"} in that order. Times are RFC 3339 in local time, in
// whole seconds; while a run is going (or when its process never finished it) "ended_at",
// "outcome", "exit_status" and the counts but "submitted" (the jobs recorded so far) are null.
// "error" and "hint" are null when there is none. "teams_without_logo" is the count here.
std::string run_list_json(const std::vector<journal::RunSummary>& runs);
// One run: the same members, with "teams_without_logo" the names, then "jobs": [{"uid",
// "output_name","variant","air_date","air_time","sport","league","home_team","away_team",
// "channel","sheet_row"}...] in the order they were recorded.
std::string run_detail_json(const journal::RunDetail& run);

}  // namespace vestrel::web
