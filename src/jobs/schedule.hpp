// File: schedule.hpp
// The "Start" sheet read into render jobs: every open row (STATE "FALSE") with its sport,
// league, time and date gives one JobSpec, shared by its base job and its today and tomorrow
// variants, and the jobs' submission order. The text rules of a row (dates, times, output names) are
// schedule_text.hpp's, included here for the callers of both.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "jobs/logo_registry.hpp"
#include "jobs/reference_sheets.hpp"
#include "jobs/schedule_text.hpp"
#include "jobs/text_store.hpp"
#include "jobs/workbook_tables.hpp"
#include "nexrender/job_spec.hpp"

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

// The render jobs of a schedule: one JobSpec per usable row, and the jobs made of them. The jobs
// point into `specs` and the JobSpecs into `texts`, which both stay in place when the plan is
// moved; a plan is never copied.
struct JobPlan {
  TextStore texts;  // every text the JobSpecs view: each distinct cell's once, each row's output name
  std::vector<nexrender::JobSpec> specs;
  std::vector<nexrender::RenderJob> jobs;

  JobPlan() = default;
  JobPlan(JobPlan&&) noexcept = default;
  JobPlan& operator=(JobPlan&&) noexcept = default;
  JobPlan(const JobPlan&) = delete;
  JobPlan& operator=(const JobPlan&) = delete;
  ~JobPlan() = default;
};

// Submission order: date, then time text byte by byte, then variant. Stable, so rows keep their
// sheet order among equals.
void sort_jobs(std::vector<nexrender::RenderJob>& jobs);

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
  JobPlan plan;               // three jobs per usable active row, in row order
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
Result<Schedule> read_sorted_schedule(const std::vector<SheetTable>& tables,
                                      const ReferenceTables& refs,
                                      ScheduleReport* report = nullptr);

}  // namespace vestrel
