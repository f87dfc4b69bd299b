#include "jobs/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "core/logging.hpp"
#include "jobs/detail/concat.hpp"
#include "jobs/file_url.hpp"
#include "jobs/team_cell.hpp"

namespace vestrel {

namespace {

using jobs::detail::concat;
using nexrender::JobSpec;
using nexrender::JobVariant;
using nexrender::RenderJob;

constexpr std::string_view kTarget = "vestrel::processor";

std::string_view lookup_or_empty(const TextMap& table, std::string_view key) {
  if (key.empty()) return {};
  const auto it = table.find(key);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

void add_used_key(LogoKeySet& keys, std::string_view team, std::string_view sport) {
  // Schedules name the same teams over and over: look before making the key's copies.
  if (team.empty() || keys.contains(LogoKeyView(team, sport))) return;
  keys.insert(LogoKey{std::string(team), std::string(sport)});
}

bool same_slot(const JobSpec& a, const JobSpec& b) {
  return a.date == b.date && a.time_text == b.time_text;
}

// The columns of "Start" that a job is made of, found once for the sheet.
struct StartColumns {
  explicit StartColumns(const SheetTable& sheet)
      : state(sheet.column("STATE")),
        team_a(sheet.column("TEAM A")),
        team_b(sheet.column("TEAM B")),
        sport(sheet.column("SPORT")),
        league(sheet.column("LEAGUE")),
        time(sheet.column("TIME")),
        data(sheet.column("DATA")),
        channel(sheet.column("CHANEL")) {}
  ColumnIndex state, team_a, team_b, sport, league, time, data, channel;
};

// Reads every active row of "Start" into one JobSpec per usable row, in sheet order; the jobs
// are left for the caller to make.
Result<Schedule> read_specs(const std::vector<SheetTable>& tables,
                            const ReferenceTables& refs,
                            ScheduleReport* report) {
  const SheetTable* sheet = find_sheet(tables, "Start");
  if (sheet == nullptr) return fail("Sheet 'Start' not found");
  const StartColumns columns(*sheet);

  Schedule schedule;
  schedule.total_rows = sheet->rows.size();
  std::vector<const SheetRow*> active;
  active.reserve(sheet->rows.size());
  for (const SheetRow& row : sheet->rows) {
    if (row[columns.state] == "FALSE") active.push_back(&row);
  }
  schedule.active_rows = active.size();
  log::info(kTarget, "Found {} active rows (STATE='FALSE') out of {} total", active.size(),
            sheet->rows.size());

  const bool debug = log::log_enabled(log::Level::Debug, kTarget);
  const auto& logos = refs.team_logos;
  auto& specs = schedule.plan.specs;
  specs.reserve(active.size());
  for (const SheetRow* row_ptr : active) {
    const SheetRow& row = *row_ptr;
    const std::string_view team_a_cell = row[columns.team_a];
    const std::string_view team_b_cell = row[columns.team_b];
    const std::string_view sport = row[columns.sport];
    add_used_key(schedule.used_logo_keys, team_a_cell, sport);
    add_used_key(schedule.used_logo_keys, team_b_cell, sport);
    if (debug) {
      for (const std::string_view cell : {team_a_cell, team_b_cell}) {
        if (logos.find_path(cell, sport) == nullptr && !cell.empty()) {
          schedule.missing_teams.insert(std::string(cell));
          schedule.missing_sports.insert(std::string(sport));
        }
      }
    }

    const std::string_view league = row[columns.league];
    const std::string_view time = row[columns.time];
    const std::string_view data = row[columns.data];
    if (sport.empty() || league.empty() || time.empty() || data.empty()) {
      if (report != nullptr) {
        ScheduleReport::SkippedRow skipped{static_cast<std::size_t>(row_ptr - sheet->rows.data()),
                                           {},
                                           std::string(team_a_cell),
                                           std::string(team_b_cell),
                                           std::string(data)};
        if (sport.empty()) skipped.missing.emplace_back("SPORT");
        if (league.empty()) skipped.missing.emplace_back("LEAGUE");
        if (time.empty()) skipped.missing.emplace_back("TIME");
        if (data.empty()) skipped.missing.emplace_back("DATA");
        report->skipped_rows.push_back(std::move(skipped));
      }
      continue;
    }
    const std::string_view channel = row[columns.channel];

    JobSpec& job = specs.emplace_back();
    ScheduleDate date = read_schedule_date(data);
    ScheduleTime clock = split_time(time);
    job.time_raw = time;
    job.time_text = concat(clock.hours, ":", clock.minutes);
    job.hours = std::move(clock.hours);
    job.minutes = std::move(clock.minutes);
    job.channel = channel;
    job.sport = sport;
    job.league = league;
    auto team_a = split_team_cell(team_a_cell);
    auto team_b = split_team_cell(team_b_cell);
    job.team_a = std::move(team_a.display);
    job.team_b = std::move(team_b.display);
    job.team_a_logo_size = std::move(team_a.logo_size);
    job.team_b_logo_size = std::move(team_b.logo_size);
    job.date = date.date;
    job.date_text = std::move(date.text);
    // The whole cells go to the lookup, so "Name#1#250" still finds the logo entered as "Name".
    const std::string* logo_a = logos.find_path(team_a_cell, sport);
    const std::string* logo_b = logos.find_path(team_b_cell, sport);
    const std::string_view pack = lookup_or_empty(refs.sport_packs, sport);
    const std::string_view channel_logo = lookup_or_empty(refs.channel_logos, channel);
    job.sport_pack_url = to_file_url(pack);
    job.team_a_logo_url = to_file_url(logo_a == nullptr ? std::string_view() : *logo_a);
    job.team_b_logo_url = to_file_url(logo_b == nullptr ? std::string_view() : *logo_b);
    job.channel_logo_url = to_file_url(channel_logo);
    job.output_name = make_output_name(job.date, sport, job.league, job.team_a, job.team_b, channel);
    if (report != nullptr) {
      if (logo_a == nullptr && !team_a_cell.empty())
        report->teams_without_logo.insert(fmt::format("{} ({})", team_a_cell, sport));
      if (logo_b == nullptr && !team_b_cell.empty())
        report->teams_without_logo.insert(fmt::format("{} ({})", team_b_cell, sport));
      if (channel_logo.empty() && !channel.empty())
        report->channels_without_logo.insert(std::string(channel));
    }
  }
  return schedule;
}

}  // namespace

void sort_jobs(std::vector<RenderJob>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const RenderJob& a, const RenderJob& b) {
    if (a.spec->date != b.spec->date) return a.spec->date < b.spec->date;
    if (const int by_time = a.spec->time_text.compare(b.spec->time_text); by_time != 0) return by_time < 0;
    return a.variant < b.variant;
  });
}

Result<Schedule> read_schedule(const std::vector<SheetTable>& tables,
                               const ReferenceTables& refs,
                               ScheduleReport* report) {
  auto schedule = read_specs(tables, refs, report);
  if (!schedule) return schedule;
  auto& plan = schedule->plan;
  plan.jobs.reserve(3 * plan.specs.size());
  for (const JobSpec& spec : plan.specs) {
    for (const auto variant : {JobVariant::base, JobVariant::today, JobVariant::tomorrow})
      plan.jobs.emplace_back(spec, variant);
  }
  return schedule;
}

Result<Schedule> read_sorted_schedule(const std::vector<SheetTable>& tables, const ReferenceTables& refs) {
  auto schedule = read_specs(tables, refs, nullptr);
  if (!schedule) return schedule;
  const auto& specs = schedule->plan.specs;
  // Sorting the rows by date and time text, and then writing each run of rows with the same
  // date and time as all their base jobs, all their today jobs and all their tomorrow jobs,
  // gives exactly the order that the stable sort by date, time text and variant gives the
  // three-per-row list.
  std::vector<std::uint32_t> order(specs.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t ia, std::uint32_t ib) {
    const JobSpec& a = specs[ia];
    const JobSpec& b = specs[ib];
    if (a.date != b.date) return a.date < b.date;
    return a.time_text < b.time_text;
  });
  auto& jobs = schedule->plan.jobs;
  jobs.reserve(3 * specs.size());
  for (std::size_t first = 0; first < order.size();) {
    std::size_t last = first + 1;
    while (last < order.size() && same_slot(specs[order[first]], specs[order[last]])) ++last;
    for (const auto variant : {JobVariant::base, JobVariant::today, JobVariant::tomorrow}) {
      for (std::size_t k = first; k < last; ++k) jobs.emplace_back(specs[order[k]], variant);
    }
    first = last;
  }
  return schedule;
}

}  // namespace vestrel
