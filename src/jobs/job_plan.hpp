// File: job_plan.hpp
// The generation run up to the sorted job list: the reference sheets, the schedule, the registry
// clean-up, the missing-logo summary, the count, the sort and the debug listing. Nothing here
// talks to the render server; submission writes one document per planned job.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "jobs/schedule.hpp"
#include "jobs/workbook_tables.hpp"

namespace vestrel {

// What a run records of its schedule besides the jobs.
struct PlanFacts {
  std::size_t rows_read = 0;  // the data rows of "Start", open or not
  // "team cell (sport)" of each team of a usable row that has no logo, once each, in sheet order.
  std::vector<std::string> teams_without_logo;
};

// Three jobs per usable active row of "Start", sorted by date, time text and variant (stable),
// sharing one JobSpec per row. Fails with "Sheet '{name}' not found" for a missing SPORT, TEAMS,
// CHANELL or Start sheet. `facts`, when given, gets the schedule's facts.
Result<JobPlan> plan_jobs(const std::vector<SheetTable>& tables, PlanFacts* facts = nullptr);

}  // namespace vestrel
