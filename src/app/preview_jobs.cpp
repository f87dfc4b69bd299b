/*
 * Gives two views of the same parsed tables, each ending in an exit status. The document mode
 * collects the template settings from the environment, plans the jobs and writes each as one line
 * through a reused buffer. The summary mode needs no settings: it loads the reference tables,
 * reads the schedule while a report gathers what was left out, and builds its whole text before
 * printing. Errors in either preparation end with status 1 before anything is printed.
 */
#include "app/preview_jobs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/command_line.hpp"
#include "core/config.hpp"
#include "core/utf8.hpp"
#include "jobs/job_plan.hpp"
#include "jobs/reference_sheets.hpp"
#include "jobs/schedule.hpp"
#include "nexrender/job_document.hpp"

namespace vestrel::tools {

namespace {

void print_error(std::string_view message) {
  std::fputs(fmt::format("error: {}\n", message).c_str(), stderr);
}

// Only the settings that shape the document: the preview needs neither the NAS nor the render
// server, so their settings (and the password) may be absent.
Result<Config> template_settings() {
  Config config;
  // Stops at the first setting that is unset or not valid UTF-8, so one run names one problem.
  for (const auto& setting : kTemplateSettings) {
    const char* value = std::getenv(setting.name);
    if (value == nullptr) {
      return fail(fmt::format("{} not set (the job documents need the template settings that vestrel reads)",
                              setting.name));
    }
    if (!utf8::valid(value)) return fail(fmt::format("{} is not valid UTF-8", setting.name));
    // The entry carries a pointer to a Config field, so the settings table alone decides which
    // variable fills which field.
    config.*setting.member = value;
  }
  return config;
}

// An empty list still gets its heading, with the count 0.
void append_section(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  out += fmt::format("\n{}: {}\n", title, items.size());
  for (const auto& item : items) out += fmt::format("  {}\n", item);
}

}  // namespace

int print_job_documents(const std::vector<SheetTable>& tables) {
  const auto config = template_settings();
  if (!config) {
    print_error(config.error().message());
    return 1;
  }
  const auto plan = plan_jobs(tables);
  if (!plan) {
    print_error(plan.error().message());
    return 1;
  }
  const nexrender::JobDocumentWriter writer(*config);
  std::string line;
  // Cleared so that a failure that sets no errno is not explained by a leftover one.
  errno = 0;
  for (const auto& job : plan->jobs) {
    line.clear();
    writer.append(line, job);
    line += '\n';
    // A write that fails says why, as every other output of the program does.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return report_stdout_failure(errno);
  }
  // The last lines may still sit in stdio's buffer, so a full disk can show up only at this flush.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) return report_stdout_failure(errno);
  return 0;
}

int print_job_summary(const std::vector<SheetTable>& tables) {
  auto refs = load_reference_tables(tables);
  if (!refs) {
    print_error(refs.error().message());
    return 1;
  }
  ScheduleReport report;
  auto schedule = read_schedule(tables, *refs, &report);
  if (!schedule) {
    print_error(schedule.error().message());
    return 1;
  }
  auto& jobs = schedule->plan.jobs;
  // Sorts the plan in place; it must come before the names are collected, because their section
  // promises submission order.
  sort_jobs(jobs);

  // Each row yields three jobs, so 12 jobs are reported as 4 rows.
  std::string out =
      fmt::format("Active rows (STATE 'FALSE'): {} of {}\nJobs: {} ({} rows, three variants each)\n",
                  schedule->active_rows, schedule->total_rows, jobs.size(), jobs.size() / 3);
  std::vector<std::string> skipped;
  for (const auto& row : report.skipped_rows) {
    std::string missing;
    for (const auto& cell : row.missing) missing += (missing.empty() ? "" : ", ") + cell;
    // The index counts from 0: index 0 is shown as data row 1.
    skipped.push_back(fmt::format("data row {} (TEAM A {}, TEAM B {}, DATA {}): no {}", row.index + 1,
                                  quoted_debug(row.team_a), quoted_debug(row.team_b), quoted_debug(row.data),
                                  missing));
  }
  append_section(out, "Rows that make no job", skipped);
  append_section(out, "Teams without a logo", report.teams_without_logo.items());
  append_section(out, "Channels without a logo", report.channels_without_logo.items());
  std::vector<std::string> names;
  names.reserve(jobs.size());
  for (const auto& job : jobs) names.push_back(job.output_name());
  append_section(out, "Output names, in submission order", names);
  return print_to_stdout(out);
}

}  // namespace vestrel::tools
