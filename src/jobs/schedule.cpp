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

// A schedule names the same few sports, leagues, channels and dates and the same few hundred
// teams in thousands of rows. What a row takes from each of those cells (a logo lookup, a URL, a
// part of the output name, a date line) is therefore worked out the first time the cell is seen
// and copied from there afterwards. Keys view the sheet's own texts, which outlive the reading.
// Teams are kept per sport, so a row hashes each of its cells once.
class CellTexts {
 public:
  struct Team {
    TeamCell cell;
    LogoRegistry::Match logo;
    std::string logo_url;
    std::string name_part;
    std::string missing_message;  // the registry's warning for this cell, once it was needed
    bool reported = false;        // already in ScheduleReport::teams_without_logo
  };
  struct Sport {
    std::string_view text;
    std::string pack_url;
    std::string name_part;
    std::unordered_map<std::string_view, Team> teams;  // by team cell
  };
  struct Channel {
    std::string logo_url;
    std::string name_part;
    bool reported = false;  // already in ScheduleReport::channels_without_logo
  };

  CellTexts(const ReferenceTables& refs, LogoKeySet& used_logo_keys)
      : refs_(refs), used_logo_keys_(used_logo_keys) {}

  Sport& sport(std::string_view sport) {
    const auto [it, added] = sports_.try_emplace(sport);
    if (added) {
      it->second.text = sport;
      it->second.pack_url = to_file_url(lookup_or_empty(refs_.sport_packs, sport));
      it->second.name_part = output_name_sport(sport);
    }
    return it->second;
  }

  // The team cell of an active row, whose (cell, sport) also becomes a used logo key. Logs
  // nothing: log_lookup writes what each lookup of the registry would.
  Team& team(std::string_view cell, Sport& sport) {
    const auto [it, added] = sport.teams.try_emplace(cell);
    Team& team = it->second;
    if (added) {
      if (!cell.empty()) used_logo_keys_.insert(LogoKey{std::string(cell), std::string(sport.text)});
      // The whole cell goes to the lookup, so "Name#1#250" still finds the logo entered as "Name".
      team.logo = refs_.team_logos.match(cell, sport.text);
      team.logo_url = to_file_url(team.logo.path == nullptr ? std::string_view() : *team.logo.path);
      team.cell = split_team_cell(cell);
      team.name_part = output_name_part(team.cell.display);
    }
    return team;
  }

  void log_lookup(std::string_view cell, const Sport& sport, Team& team) const {
    refs_.team_logos.log_find(cell, sport.text, team.logo, team.missing_message);
  }

  Channel& channel(std::string_view channel) {
    const auto [it, added] = channels_.try_emplace(channel);
    if (added) {
      it->second.logo_url = to_file_url(lookup_or_empty(refs_.channel_logos, channel));
      it->second.name_part = output_name_part(channel);
    }
    return it->second;
  }

  const std::string& league_part(std::string_view league) {
    const auto [it, added] = leagues_.try_emplace(league);
    if (added) it->second = output_name_league(league);
    return it->second;
  }

  const ScheduleDate& date(std::string_view data) {
    const auto [it, added] = dates_.try_emplace(data);
    if (added) it->second = read_schedule_date(data);
    return it->second;
  }

 private:
  // std::hash of a text is one that the map keeps with each entry, so a lookup hashes once.
  template <class T>
  using TextKeyed = std::unordered_map<std::string_view, T>;

  const ReferenceTables& refs_;
  LogoKeySet& used_logo_keys_;
  TextKeyed<Sport> sports_;
  TextKeyed<Channel> channels_;
  TextKeyed<std::string> leagues_;
  TextKeyed<ScheduleDate> dates_;
};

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
  CellTexts texts(refs, schedule.used_logo_keys);
  auto& specs = schedule.plan.specs;
  specs.reserve(active.size());
  for (const SheetRow* row_ptr : active) {
    const SheetRow& row = *row_ptr;
    const std::string_view team_a_cell = row[columns.team_a];
    const std::string_view team_b_cell = row[columns.team_b];
    const std::string_view sport = row[columns.sport];
    CellTexts::Sport& sport_texts = texts.sport(sport);
    CellTexts::Team& team_a = texts.team(team_a_cell, sport_texts);
    CellTexts::Team& team_b = texts.team(team_b_cell, sport_texts);
    if (debug) {
      for (const auto& [cell, team] : {std::pair<std::string_view, CellTexts::Team*>{team_a_cell, &team_a},
                                       std::pair<std::string_view, CellTexts::Team*>{team_b_cell, &team_b}}) {
        texts.log_lookup(cell, sport_texts, *team);
        if (team->logo.path == nullptr && !cell.empty()) {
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
    const std::string_view channel_cell = row[columns.channel];
    texts.log_lookup(team_a_cell, sport_texts, team_a);
    texts.log_lookup(team_b_cell, sport_texts, team_b);
    CellTexts::Channel& channel = texts.channel(channel_cell);
    const ScheduleDate& date = texts.date(data);

    JobSpec& job = specs.emplace_back();
    ScheduleTime clock = split_time(time);
    job.time_raw = time;
    job.time_text = concat(clock.hours, ":", clock.minutes);
    job.hours = std::move(clock.hours);
    job.minutes = std::move(clock.minutes);
    job.channel = channel_cell;
    job.sport = sport;
    job.league = league;
    job.team_a = team_a.cell.display;
    job.team_b = team_b.cell.display;
    job.team_a_logo_size = team_a.cell.logo_size;
    job.team_b_logo_size = team_b.cell.logo_size;
    job.date = date.date;
    job.date_text = date.text;
    job.sport_pack_url = sport_texts.pack_url;
    job.team_a_logo_url = team_a.logo_url;
    job.team_b_logo_url = team_b.logo_url;
    job.channel_logo_url = channel.logo_url;
    job.output_name = join_output_name(job.date, {sport_texts.name_part, texts.league_part(league),
                                                  team_a.name_part, team_b.name_part, channel.name_part});
    if (report != nullptr) {
      for (const auto& [cell, team] : {std::pair<std::string_view, CellTexts::Team*>{team_a_cell, &team_a},
                                       std::pair<std::string_view, CellTexts::Team*>{team_b_cell, &team_b}}) {
        if (team->logo.path != nullptr || cell.empty() || team->reported) continue;
        report->teams_without_logo.insert(fmt::format("{} ({})", cell, sport));
        team->reported = true;
      }
      if (channel.logo_url.empty() && !channel_cell.empty() && !channel.reported) {
        report->channels_without_logo.insert(std::string(channel_cell));
        channel.reported = true;
      }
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
