// File: runs_table.hpp
// `vestrel --runs [N]`: the newest runs of the run journal as a table on standard output.
#pragma once

#include <span>
#include <string>

#include "core/config.hpp"
#include "journal/journal.hpp"

namespace vestrel {

// The runs as a table, one line each in the order given, under a heading line:
//   #  Started              How        Outcome    Submitted  Skipped  No logo  Error
// "Started" is local time to the second. "How" is once, dashboard or dry run; "Outcome" is
// completed, failed or stopped, "running" for a run that has not ended, and "interrupted" for
// one whose process (on this host) is gone without ending it. The counts of a run that has not
// ended are "-"; "Error" is the first line of a failed run's report, without its "Error: ".
// Columns are as wide as their widest cell; numbers are right-aligned.
std::string runs_table(std::span<const journal::RunSummary> runs);

// Prints the `count` newest runs of the journal `config` names and returns the exit status: 0 with
// the table, or with a line that says no run is recorded yet (no journal file, or an empty one);
// 1 when the journal is off or cannot be read, saying so on standard error. Never creates the file.
int print_recent_runs(const Config& config, std::size_t count);

}  // namespace vestrel
