// The table of `vestrel --runs`: its columns, what each kind of run shows, and the alignment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "app/runs_table.hpp"

namespace vestrel {
namespace {

using journal::Outcome;
using journal::RunSummary;
using journal::StartedHow;

// Adds the time of day to midnight UTC of the given date, so the result doesn't depend on TZ. For
// example, 18:30:07.999 on 5 March 2026 is what the table prints as 21:30:07 under the fixture's
// zone.
journal::Time utc(int year, unsigned month, unsigned day, int hour, int minute, int second, int ms) {
  using namespace std::chrono;
  return time_point_cast<milliseconds>(sys_days(
             year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)})) +
         hours(hour) + minutes(minute) + seconds(second) + milliseconds(ms);
}

RunSummary ended(journal::RunId id,
                 StartedHow how,
                 Outcome outcome,
                 std::int64_t submitted,
                 std::int64_t skipped,
                 std::int64_t no_logo,
                 std::string report = {}) {
  RunSummary run;
  run.id = id;
  run.started_how = how;
  run.host = "render-host-that-is-not-this-one";
  run.pid = 4242;
  // With 999 ms past the second, the expected 21:30:07 holds only if the table drops the fraction;
  // rounding would give 21:30:08.
  run.started = utc(2026, 3, 5, 18, 30, 7, 999);
  journal::RunEnd end;
  end.ended = run.started + std::chrono::seconds(3);
  end.outcome = outcome;
  end.error_report = std::move(report);
  end.counts.jobs_submitted = submitted;
  end.counts.jobs_skipped_existing = skipped;
  end.counts.teams_without_logo = no_logo;
  // A filled `end` is what makes the run a finished one; the running case below leaves it empty.
  run.end = std::move(end);
  return run;
}

// TZ belongs to the whole process, so it is set before each test and put back after it; tzset()
// makes the C library take up each change.
class RunsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may go stale once setenv changes the
    // variable.
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Moscow", 1);  // UTC+3 all year: the table shows local time
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty when TZ was not set at all, so that TearDown removes it instead of leaving an empty
  // value, which is a different setting.
  std::optional<std::string> saved_;
};

TEST_F(RunsTable, EachKindOfRunShowsWhatItHas) {
  struct Case {
    const char* name;
    RunSummary run;
    std::string line;  // the run's line below the heading
  };
  RunSummary going;
  going.id = 7;
  going.started_how = StartedHow::dashboard;
  going.host = "render-host-that-is-not-this-one";
  // 21:00 UTC plus three hours is midnight, so day, month and year must all roll over with the
  // hour.
  going.started = utc(2026, 12, 31, 21, 0, 0, 0);
  const std::vector<Case> cases = {
      {"completed", ended(12, StartedHow::once, Outcome::completed, 390, 6, 2),
       "12  2026-03-05 21:30:07  once  completed  390  6  2"},
      {"failed, with the report's first line",
       ended(3, StartedHow::once, Outcome::failed, 0, 0, 0,
             "Error: API error: code 400 - None\n\nCaused by:\n    more\n"),
       "3  2026-03-05 21:30:07  once  failed  0  0  0  API error: code 400 - None"},
      {"stopped", ended(4, StartedHow::dashboard, Outcome::stopped, 20, 0, 1),
       "4  2026-03-05 21:30:07  dashboard  stopped  20  0  1"},
      {"dry run", ended(5, StartedHow::dry_run, Outcome::completed, 0, 0, 3),
       "5  2026-03-05 21:30:07  dry run  completed  0  0  3"},
      {"not ended yet, the next year locally", going, "7  2027-01-01 00:00:00  dashboard  running  -  -  -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RunSummary> runs = {c.run};
    const std::string table = runs_table(runs);
    const auto heading_end = table.find('\n');
    ASSERT_NE(heading_end, std::string::npos);
    std::string line = table.substr(heading_end + 1);
    ASSERT_FALSE(line.empty());
    // Drops the newline that ends the table's last line.
    line.pop_back();
    // Compared with one blank between columns; the alignment is the next test's.
    std::string squeezed;
    // Drops leading blanks and keeps the last blank of each group. A blank at the very end is kept
    // too, so trailing padding fails the comparison.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ' ' && (squeezed.empty() || (i + 1 < line.size() && line[i + 1] == ' '))) continue;
      squeezed += line[i];
    }
    std::string expected;
    // The cases put two blanks between columns for legibility; they shrink to one here, while the
    // single blank inside "dry run" stays.
    for (std::size_t i = 0; i < c.line.size(); ++i) {
      if (c.line[i] == ' ' && i + 1 < c.line.size() && c.line[i + 1] == ' ') continue;
      expected += c.line[i];
    }
    EXPECT_EQ(squeezed, expected) << table;
  }
}

TEST_F(RunsTable, ColumnsAlignUnderTheirHeadings) {
  const std::vector<RunSummary> runs = {
      ended(100, StartedHow::dashboard, Outcome::failed, 1200, 36, 12, "Error: Sheet 'Start' not found\n"),
      ended(9, StartedHow::once, Outcome::completed, 3, 0, 0),
  };
  // The id 100 makes the first column three wide, so "#" and 9 are padded on the left. Numbers
  // align right and text left, and a run without an error ends at its last count.
  EXPECT_EQ(
      runs_table(runs),
      "  #  Started              How        Outcome    Submitted  Skipped  No logo  Error\n"
      "100  2026-03-05 21:30:07  dashboard  failed          1200       36       12  Sheet 'Start' not found\n"
      "  9  2026-03-05 21:30:07  once       completed          3        0        0\n");
}

}  // namespace
}  // namespace vestrel
