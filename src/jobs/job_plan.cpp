/*
 * Runs the planning steps in order and returns the finished job list. Reference tables are loaded
 * first because reading the schedule needs them, and an error from either step is passed on at
 * once. The schedule result then supplies the optional facts, the logo keys to keep, the debug
 * listings and the plan itself, which is moved out last.
 */
#include "jobs/job_plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/logging.hpp"
#include "jobs/reference_sheets.hpp"

namespace vestrel {

namespace {

constexpr std::string_view kTarget = "vestrel::processor";

void log_missing_logos(const Schedule& schedule) {
  if (schedule.missing_teams.empty()) return;
  const auto& teams = schedule.missing_teams.items();
  const std::vector<std::string> first(
      teams.begin(), teams.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(teams.size(), 20)));
  log::debug(kTarget, "=== MISSING LOGOS SUMMARY ===");
  log::debug(kTarget, "Total unique teams missing logos: {}", teams.size());
  log::debug(kTarget, "Sports involved: {}", debug_set(schedule.missing_sports.items()));
  log::debug(kTarget, "Missing teams (first 20): {}", debug_list(first));
  log::debug(kTarget, "==============================");
}

void log_job_listing(const std::vector<nexrender::RenderJob>& jobs) {
  for (std::size_t i = 0; i < std::min<std::size_t>(jobs.size(), 10); ++i) {
    const auto& job = jobs[i];
    // Dereferenced without a check, so each listed job must carry a spec.
    const auto& spec = *job.spec;
    log::debug(kTarget, "  {}: {:04}-{:02}-{:02} {} - {}{} (variant: {})", i + 1,
               static_cast<int>(spec.date.year()), static_cast<unsigned>(spec.date.month()),
               static_cast<unsigned>(spec.date.day()), spec.time_text, spec.output_name, job.name_suffix(),
               static_cast<unsigned>(job.variant));
  }
}

}  // namespace

Result<JobPlan> plan_jobs(const std::vector<SheetTable>& tables, PlanFacts* facts) {
  auto refs = load_reference_tables(tables);
  if (!refs) return std::unexpected(refs.error());
  ScheduleReport report;
  auto schedule = read_sorted_schedule(tables, *refs, facts != nullptr ? &report : nullptr);
  if (!schedule) return std::unexpected(schedule.error());
  // Reached only after both loads succeed; on an error the caller's facts stay untouched.
  if (facts != nullptr) {
    facts->rows_read = schedule->total_rows;
    facts->teams_without_logo = report.teams_without_logo.items();
  }

  // The used keys come out of the schedule, so this cannot run before it is read.
  const std::size_t removed = refs->team_logos.retain_only(schedule->used_logo_keys);
  log::info(kTarget, "Retained {} used team logos (cleaned up {} unused)", refs->team_logos.size(), removed);

  // Tested once up front, so the copies and set texts for the listings are not built when debug
  // logging is off.
  const bool debug = log::log_enabled(log::Level::Debug, kTarget);
  if (debug) log_missing_logos(*schedule);

  auto& plan = schedule->plan;
  log::info(kTarget, "Generated {} total jobs (including variants)", plan.jobs.size());
  log::info(kTarget, "Jobs sorted by date and time (earliest first)");
  if (debug) log_job_listing(plan.jobs);
  // plan is a reference into schedule, so without std::move the jobs would be copied. Nothing may
  // read them after this.
  return std::move(plan);
}

}  // namespace vestrel
