// File: schedule.hpp
// The "Start" sheet read into render jobs: every open row (STATE "FALSE") with its sport,
// league, time and date gives a base job and its today and tomorrow variants. Also the pieces
// of that reading: the date and time rules, the output name and the submission order.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "nexrender/job_spec.hpp"
#include "jobs/logo_registry.hpp"
#include "jobs/reference_sheets.hpp"
#include "jobs/workbook_tables.hpp"

namespace vestrel {

// Texts without repeats, in the order they were first added.
class DistinctTexts {
 public:
  void insert(const std::string& text) {
    if (seen_.insert(text).second) items_.push_back(text);
  }
  const std::vector<std::string>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::string> items_;
  std::unordered_set<std::string> seen_;
};

struct ScheduleDate {
  std::chrono::year_month_day date;
  std::string text;  // "5 марта", or the cell itself when it is not a date
};

// dd.mm.yyyy (leading zeros and a '+' optional, the year may be negative) as a Gregorian date
// and its date line; anything else as 2000-01-01 with the cell text unchanged.
ScheduleDate read_schedule_date(std::string_view cell);

struct ScheduleTime {
  std::string hours;
  std::string minutes;
};

// "18:30:00" -> 18 and 30; a cell without ':' is all hours, with minutes "00".
ScheduleTime split_time(std::string_view cell);

// Cyrillic letters to Latin (щ -> sch, ь and ъ dropped); everything else unchanged.
std::string transliterate(std::string_view text);

// yyyymmdd_sport_league_teamA_teamB_channel, transliterated, blanks and path separators as '-', apostrophes
// dropped, runs of '-' collapsed and '-' trimmed at both ends. The sport "Без оформления" and
// empty teams or channel are left out; the league always takes its place, without trailing dots.
std::string make_output_name(std::chrono::year_month_day date,
                             std::string_view sport,
                             std::string_view league,
                             std::string_view team_a,
                             std::string_view team_b,
                             std::string_view channel);

// Submission order: date, then time text byte by byte, then variant. Stable, so rows keep their
// sheet order among equals.
void sort_jobs(std::vector<nexrender::JobSpec>& jobs);

// What an operator wants to know about a schedule beyond its jobs; gathered only when asked.
struct ScheduleReport {
  struct SkippedRow {
    std::size_t index = 0;             // position among the sheet's data rows, from 0
    std::vector<std::string> missing;  // of "SPORT", "LEAGUE", "TIME", "DATA"
    std::string team_a, team_b, data;  // the row's cells, to recognise it by
  };
  std::vector<SkippedRow> skipped_rows;
  DistinctTexts teams_without_logo;     // "team cell (sport)", for usable rows
  DistinctTexts channels_without_logo;  // non-empty CHANEL cells with no logo
};

struct Schedule {
  std::vector<nexrender::JobSpec> jobs;  // three per usable active row, in row order
  LogoKeySet used_logo_keys;  // (team cell, sport cell) of every active row
  // Filled only while debug logging is on for "vestrel::processor".
  DistinctTexts missing_teams;
  DistinctTexts missing_sports;
  std::size_t active_rows = 0;
  std::size_t total_rows = 0;
};

// Reads the "Start" sheet. Fails with "Sheet 'Start' not found".
Result<Schedule> read_schedule(const std::vector<SheetTable>& tables,
                               const ReferenceTables& refs,
                               ScheduleReport* report = nullptr);

// The same jobs in submission order: what sort_jobs makes of read_schedule's list, built in that
// order instead of being sorted afterwards.
Result<Schedule> read_sorted_schedule(const std::vector<SheetTable>& tables, const ReferenceTables& refs);

}  // namespace vestrel
