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

constexpr std::string_view kTarget = "vestrel::processor";

std::string_view lookup_or_empty(const TextMap& table, std::string_view key) {
  if (key.empty()) return {};
  const auto it = table.find(key);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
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

void add_used_key(LogoKeySet& keys, std::string_view team, std::string_view sport) {
  // Schedules name the same teams over and over: look before making the key's copies.
  if (team.empty() || keys.contains(LogoKeyView(team, sport))) return;
  keys.insert(LogoKey{std::string(team), std::string(sport)});
}

}  // namespace

void sort_jobs(std::vector<JobSpec>& jobs) {
  // A JobSpec is some fifteen strings: sorting positions and moving each record once is several
  // times cheaper than letting the merge sort move records around.
  std::vector<std::uint32_t> order(jobs.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t ia, std::uint32_t ib) {
    const JobSpec& a = jobs[ia];
    const JobSpec& b = jobs[ib];
    if (a.date != b.date) return a.date < b.date;
    if (const int by_time = a.time_text.compare(b.time_text); by_time != 0) return by_time < 0;
    return a.variant < b.variant;
  });
  std::vector<JobSpec> sorted;
  sorted.reserve(jobs.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(jobs[i]));
  jobs = std::move(sorted);
}

namespace {

bool same_slot(const JobSpec& a, const JobSpec& b) {
  return a.date == b.date && a.time_text == b.time_text;
}

// The today or tomorrow job of a row from its base job. The tomorrow job comes last and takes the
// base's texts over; for the today job the base's output name is set aside while the record is
// copied, so that the copy does not allocate a name only to replace it.
JobSpec make_variant(JobSpec& base, JobVariant variant) {
  const bool today = variant == JobVariant::today;
  const std::string_view suffix = today ? "_Today" : "_Tomorrow";
  JobSpec job;
  if (today) {
    std::string name = std::move(base.output_name);
    job = base;
    base.output_name = std::move(name);
    job.output_name = concat(base.output_name, suffix);
  } else {
    job = std::move(base);
    job.output_name = concat(job.output_name, suffix);
  }
  job.date_text = today ? "сегодня" : "завтра";
  job.variant = variant;
  return job;
}

// Reads every active row of "Start" into one base job per usable row, in sheet order.
Result<Schedule> read_base_jobs(const std::vector<SheetTable>& tables,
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
  // Three times this once the variants are added; the caller reserves that list.
  schedule.jobs.reserve(active.size());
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

    JobSpec& job = schedule.jobs.emplace_back();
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

Result<Schedule> read_schedule(const std::vector<SheetTable>& tables,
                               const ReferenceTables& refs,
                               ScheduleReport* report) {
  auto schedule = read_base_jobs(tables, refs, report);
  if (!schedule) return schedule;
  std::vector<JobSpec> bases = std::move(schedule->jobs);
  auto& jobs = schedule->jobs;
  jobs.clear();
  jobs.reserve(3 * bases.size());
  for (JobSpec& base : bases) {
    jobs.push_back(base);
    jobs.push_back(make_variant(base, JobVariant::today));
    jobs.push_back(make_variant(base, JobVariant::tomorrow));
  }
  return schedule;
}

Result<Schedule> read_sorted_schedule(const std::vector<SheetTable>& tables, const ReferenceTables& refs) {
  auto schedule = read_base_jobs(tables, refs, nullptr);
  if (!schedule) return schedule;
  std::vector<JobSpec> bases = std::move(schedule->jobs);
  // Sorting the rows by date and time text, and then writing each run of rows with the same
  // date and time as all their base jobs, all their today jobs and all their tomorrow jobs,
  // gives exactly the order that the stable sort by date, time text and variant gives the
  // three-per-row list, without moving any job.
  std::vector<std::uint32_t> order(bases.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t ia, std::uint32_t ib) {
    const JobSpec& a = bases[ia];
    const JobSpec& b = bases[ib];
    if (a.date != b.date) return a.date < b.date;
    return a.time_text < b.time_text;
  });
  auto& jobs = schedule->jobs;
  jobs.clear();
  jobs.reserve(3 * bases.size());
  for (std::size_t first = 0; first < order.size();) {
    std::size_t last = first + 1;
    while (last < order.size() && same_slot(bases[order[first]], bases[order[last]])) ++last;
    for (std::size_t k = first; k < last; ++k) jobs.push_back(bases[order[k]]);
    for (std::size_t k = first; k < last; ++k)
      jobs.push_back(make_variant(bases[order[k]], JobVariant::today));
    for (std::size_t k = first; k < last; ++k) {
      jobs.push_back(make_variant(bases[order[k]], JobVariant::tomorrow));
    }
    first = last;
  }
  return schedule;
}

}  // namespace vestrel