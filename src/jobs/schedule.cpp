#include "jobs/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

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

// A schedule names the same few sports, leagues, channels, dates and times and the same few
// hundred teams in thousands of rows. What a row takes from each of those cells (a logo lookup, a
// URL, a part of the output name, a date line, the clock) is therefore worked out the first time
// the cell is seen and viewed from there afterwards. Keys view the sheet's own texts, which
// outlive the reading; entries stay in place as the maps grow. What a JobSpec takes from an entry
// is kept once in the plan's text store, so that every JobSpec of the cell views the one copy.
// Teams are kept per sport, so a row hashes each of its cells once.
class CellTexts {
 public:
  struct Team {
    std::string_view display;                   // TeamCell::display, kept
    std::optional<std::string_view> logo_size;  // TeamCell::logo_size, kept
    LogoRegistry::Match logo;
    std::string_view logo_url;  // kept
    std::string name_part;
    std::string missing_message;  // the registry's warning for this cell, once it was needed
    bool reported = false;        // already in ScheduleReport::teams_without_logo
  };
  struct Sport {
    std::string_view text;      // kept
    std::string_view pack_url;  // kept
    std::string name_part;
    std::unordered_map<std::string_view, Team> teams;  // by team cell
  };
  struct Channel {
    std::string_view text;      // kept
    std::string_view logo_url;  // kept
    std::string name_part;
    bool reported = false;  // already in ScheduleReport::channels_without_logo
  };
  struct League {
    std::string_view text;  // kept
    std::string name_part;
  };
  struct Date {
    std::chrono::year_month_day date;
    std::string_view text;  // ScheduleDate::text, kept
  };
  struct Time {
    std::string_view text;        // kept, as are the three below
    std::string_view hours;       // ScheduleTime::hours
    std::string_view minutes;     // ScheduleTime::minutes
    std::string_view clock_text;  // hours ":" minutes
    std::uint32_t rank = 0;       // for sorting: equal clock texts have equal ranks, in byte order
  };

  // `store` keeps the texts that the JobSpecs view.
  CellTexts(const ReferenceTables& refs, LogoKeySet& used_logo_keys, TextStore& store)
      : refs_(refs), used_logo_keys_(used_logo_keys), store_(store) {}

  Sport& sport(std::string_view sport) {
    const auto [it, added] = sports_.try_emplace(sport);
    if (added) {
      it->second.text = store_.copy(sport);
      it->second.pack_url = store_.copy(to_file_url(lookup_or_empty(refs_.sport_packs, sport)));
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
      team.logo_url =
          store_.copy(to_file_url(team.logo.path == nullptr ? std::string_view() : *team.logo.path));
      const TeamCell parts = split_team_cell(cell);
      team.display = store_.copy(parts.display);
      // A size given as "" stays a size: kept as an empty text that is not null.
      if (parts.logo_size) team.logo_size = store_.copy(*parts.logo_size);
      team.name_part = output_name_part(parts.display);
    }
    return team;
  }

  void log_lookup(std::string_view cell, const Sport& sport, Team& team) const {
    refs_.team_logos.log_find(cell, sport.text, team.logo, team.missing_message);
  }

  Channel& channel(std::string_view channel) {
    const auto [it, added] = channels_.try_emplace(channel);
    if (added) {
      it->second.text = store_.copy(channel);
      it->second.logo_url = store_.copy(to_file_url(lookup_or_empty(refs_.channel_logos, channel)));
      it->second.name_part = output_name_part(channel);
    }
    return it->second;
  }

  const League& league(std::string_view league) {
    const auto [it, added] = leagues_.try_emplace(league);
    if (added) it->second = {store_.copy(league), output_name_league(league)};
    return it->second;
  }

  const Date& date(std::string_view data) {
    const auto [it, added] = dates_.try_emplace(data);
    if (added) {
      const ScheduleDate date = read_schedule_date(data);
      it->second = {date.date, store_.copy(date.text)};
    }
    return it->second;
  }

  const Time& time(std::string_view time) {
    const auto [it, added] = times_.try_emplace(time);
    if (added) {
      Time& entry = it->second;
      const ScheduleTime clock = split_time(time);
      entry.text = store_.copy(time);
      entry.hours = store_.copy(clock.hours);
      entry.minutes = store_.copy(clock.minutes);
      entry.clock_text = store_.copy(concat(clock.hours, ":", clock.minutes));
    }
    return it->second;
  }

  // Every distinct time seen, for the sort to rank.
  std::vector<Time*> times() {
    std::vector<Time*> all;
    all.reserve(times_.size());
    for (auto& [text, time] : times_) all.push_back(&time);
    return all;
  }

 private:
  // std::hash of a text is one that the map keeps with each entry, so a lookup hashes once.
  template <class T>
  using TextKeyed = std::unordered_map<std::string_view, T>;

  const ReferenceTables& refs_;
  LogoKeySet& used_logo_keys_;
  TextStore& store_;
  TextKeyed<Sport> sports_;
  TextKeyed<Channel> channels_;
  TextKeyed<League> leagues_;
  TextKeyed<Date> dates_;
  TextKeyed<Time> times_;
};

// A usable row by what its cells gave; its JobSpec is made once the rows are in their order.
struct UsableRow {
  const CellTexts::Sport* sport;
  const CellTexts::League* league;
  const CellTexts::Team* team_a;
  const CellTexts::Team* team_b;
  const CellTexts::Channel* channel;
  const CellTexts::Date* date;
  const CellTexts::Time* time;
  std::uint32_t sheet_row;
};

// `name` is a buffer for the output name, which is kept in `store`.
void fill_spec(JobSpec& job, const UsableRow& row, TextStore& store, std::string& name) {
  job.time_raw = row.time->text;
  job.hours = row.time->hours;
  job.minutes = row.time->minutes;
  job.channel = row.channel->text;
  job.sport = row.sport->text;
  job.league = row.league->text;
  job.team_a = row.team_a->display;
  job.team_b = row.team_b->display;
  job.date_text = row.date->text;
  job.sport_pack_url = row.sport->pack_url;
  job.team_a_logo_url = row.team_a->logo_url;
  job.team_b_logo_url = row.team_b->logo_url;
  job.channel_logo_url = row.channel->logo_url;
  write_output_name(name, row.date->date,
                    {row.sport->name_part, row.league->name_part, row.team_a->name_part,
                     row.team_b->name_part, row.channel->name_part});
  job.output_name = store.copy(name);
  job.time_text = row.time->clock_text;
  job.team_a_logo_size = row.team_a->logo_size;
  job.team_b_logo_size = row.team_b->logo_size;
  job.date = row.date->date;
  job.sheet_row = row.sheet_row;
}

bool same_slot(const JobSpec& a, const JobSpec& b) {
  return a.date == b.date && a.time_text == b.time_text;
}

// The usable rows in submission order: by date, then time text byte by byte, then sheet order.
// Each row's place becomes one integer, its date as (year, month, day) above the rank of its time
// text among the schedule's distinct time texts, with its index beside it. A schedule has far
// fewer distinct times than rows, so only those few texts are compared.
void sort_rows(std::vector<UsableRow>& rows, CellTexts& texts) {
  std::vector<std::pair<std::string_view, CellTexts::Time*>> by_clock;
  for (CellTexts::Time* time : texts.times()) by_clock.emplace_back(time->clock_text, time);
  std::sort(by_clock.begin(), by_clock.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < by_clock.size(); ++i) {
    if (i > 0 && by_clock[i].first != by_clock[i - 1].first) ++rank;
    by_clock[i].second->rank = rank;
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto date = rows[i].date->date;
    const std::uint64_t day = static_cast<std::uint64_t>(static_cast<int>(date.year()) + 32768) << 16 |
                              static_cast<unsigned>(date.month()) << 8 | static_cast<unsigned>(date.day());
    keys[i] = {day << 32 | rows[i].time->rank, i};
  }
  std::sort(keys.begin(), keys.end());  // the index decides between equals: sheet order stays
  std::vector<UsableRow> sorted;
  sorted.reserve(rows.size());
  for (const auto& key : keys) sorted.push_back(rows[key.second]);
  rows = std::move(sorted);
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

enum class SpecOrder { sheet, submission };

// Reads every active row of "Start" in sheet order, with the log lines of its lookups, and makes
// one JobSpec per usable row, in sheet or in submission order. The specs are made after the rows
// are ordered, so that the texts of the specs that are written one after the other lie one after
// the other in memory too. The jobs are left for the caller to make.
Result<Schedule> read_specs(const std::vector<SheetTable>& tables,
                            const ReferenceTables& refs,
                            ScheduleReport* report,
                            SpecOrder order) {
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
  CellTexts texts(refs, schedule.used_logo_keys, schedule.plan.texts);
  std::vector<UsableRow> usable;
  usable.reserve(active.size());
  for (const SheetRow* row_ptr : active) {
    const SheetRow& row = *row_ptr;
    const std::string_view team_a_cell = row[columns.team_a];
    const std::string_view team_b_cell = row[columns.team_b];
    const std::string_view sport_cell = row[columns.sport];
    CellTexts::Sport& sport = texts.sport(sport_cell);
    CellTexts::Team& team_a = texts.team(team_a_cell, sport);
    CellTexts::Team& team_b = texts.team(team_b_cell, sport);
    const std::pair<std::string_view, CellTexts::Team*> teams[] = {{team_a_cell, &team_a},
                                                                   {team_b_cell, &team_b}};
    if (debug) {
      for (const auto& [cell, team] : teams) {
        texts.log_lookup(cell, sport, *team);
        if (team->logo.path == nullptr && !cell.empty()) {
          schedule.missing_teams.insert(std::string(cell));
          schedule.missing_sports.insert(std::string(sport_cell));
        }
      }
    }

    const std::string_view league = row[columns.league];
    const std::string_view time = row[columns.time];
    const std::string_view data = row[columns.data];
    if (sport_cell.empty() || league.empty() || time.empty() || data.empty()) {
      if (report != nullptr) {
        ScheduleReport::SkippedRow skipped{static_cast<std::size_t>(row_ptr - sheet->rows.data()),
                                           {},
                                           std::string(team_a_cell),
                                           std::string(team_b_cell),
                                           std::string(data)};
        if (sport_cell.empty()) skipped.missing.emplace_back("SPORT");
        if (league.empty()) skipped.missing.emplace_back("LEAGUE");
        if (time.empty()) skipped.missing.emplace_back("TIME");
        if (data.empty()) skipped.missing.emplace_back("DATA");
        report->skipped_rows.push_back(std::move(skipped));
      }
      continue;
    }
    for (const auto& [cell, team] : teams) texts.log_lookup(cell, sport, *team);
    CellTexts::Channel& channel = texts.channel(row[columns.channel]);
    usable.push_back({&sport, &texts.league(league), &team_a, &team_b, &channel, &texts.date(data),
                      &texts.time(time), row.number()});
    if (report != nullptr) {
      for (const auto& [cell, team] : teams) {
        if (team->logo.path != nullptr || cell.empty() || team->reported) continue;
        report->teams_without_logo.insert(fmt::format("{} ({})", cell, sport_cell));
        team->reported = true;
      }
      if (channel.logo_url.empty() && !channel.text.empty() && !channel.reported) {
        report->channels_without_logo.insert(std::string(channel.text));
        channel.reported = true;
      }
    }
  }

  if (order == SpecOrder::submission) sort_rows(usable, texts);
  auto& specs = schedule.plan.specs;
  specs.reserve(usable.size());
  std::string name;
  for (const UsableRow& row : usable) fill_spec(specs.emplace_back(), row, schedule.plan.texts, name);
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
  auto schedule = read_specs(tables, refs, report, SpecOrder::sheet);
  if (!schedule) return schedule;
  auto& plan = schedule->plan;
  plan.jobs.reserve(3 * plan.specs.size());
  for (const JobSpec& spec : plan.specs) {
    for (const auto variant : {JobVariant::base, JobVariant::today, JobVariant::tomorrow})
      plan.jobs.emplace_back(spec, variant);
  }
  return schedule;
}

Result<Schedule> read_sorted_schedule(const std::vector<SheetTable>& tables,
                                      const ReferenceTables& refs,
                                      ScheduleReport* report) {
  auto schedule = read_specs(tables, refs, report, SpecOrder::submission);
  if (!schedule) return schedule;
  const auto& specs = schedule->plan.specs;
  // With the specs in submission order, writing each run of specs with the same date and time as
  // all their base jobs, all their today jobs and all their tomorrow jobs gives exactly the order
  // that the stable sort by date, time text and variant gives the three-per-row list.
  auto& jobs = schedule->plan.jobs;
  jobs.reserve(3 * specs.size());
  for (std::size_t first = 0; first < specs.size();) {
    std::size_t last = first + 1;
    while (last < specs.size() && same_slot(specs[first], specs[last])) ++last;
    for (const auto variant : {JobVariant::base, JobVariant::today, JobVariant::tomorrow}) {
      for (std::size_t k = first; k < last; ++k) jobs.emplace_back(specs[k], variant);
    }
    first = last;
  }
  return schedule;
}

}  // namespace vestrel
