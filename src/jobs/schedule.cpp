#include "jobs/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/logging.hpp"
#include "jobs/file_url.hpp"
#include "jobs/team_cell.hpp"

namespace vestrel {

namespace {

using nexrender::JobSpec;
using nexrender::JobVariant;

constexpr std::string_view kTarget = "vestrel::processor";

constexpr std::array<std::string_view, 12> kMonths = {"января",   "февраля", "марта",  "апреля",
                                                      "мая",      "июня",    "июля",   "августа",
                                                      "сентября", "октября", "ноября", "декабря"};

// А..Я (U+0410..U+042F) then а..я (U+0430..U+044F).
constexpr std::array<std::string_view, 64> kCyrillic = {
    "A", "B", "V", "G", "D", "E", "Zh", "Z",  "I",  "Y",   "K", "L", "M", "N", "O",  "P",
    "R", "S", "T", "U", "F", "H", "Ts", "Ch", "Sh", "Sch", "",  "Y", "",  "E", "Yu", "Ya",
    "a", "b", "v", "g", "d", "e", "zh", "z",  "i",  "y",   "k", "l", "m", "n", "o",  "p",
    "r", "s", "t", "u", "f", "h", "ts", "ch", "sh", "sch", "",  "y", "",  "e", "yu", "ya"};

// The Latin text for the Cyrillic letter whose two bytes start at `i` (possibly empty, for ъ and
// ь), or a null view when no such letter starts there.
std::string_view latin_for(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if ((lead != 0xD0 && lead != 0xD1) || i + 1 >= text.size()) return {};
  const auto next = static_cast<unsigned char>(text[i + 1]);
  if ((next & 0xC0) != 0x80) return {};
  const std::uint32_t c = ((lead & 0x1Fu) << 6) | (next & 0x3Fu);
  if (c >= 0x410 && c <= 0x44F) {
    return kCyrillic[c - 0x410];  // ъ and ь give an empty view that is not null
  }
  if (c == 0x401) return "Yo";
  if (c == 0x451) return "yo";
  return {};
}

// An optional '+' (or '-' when signed) and one or more ASCII digits, within 32 bits.
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || (std::is_signed_v<Int> && digits.front() == '-'))) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes a '-' but no '+'
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Up to `N` pieces of `text` split at `separator`; the count says how many there are in all.
template <std::size_t N>
struct Pieces {
  std::array<std::string_view, N> items;
  std::size_t count = 0;
};
template <std::size_t N>
Pieces<N> split(std::string_view text, char separator) {
  Pieces<N> pieces;
  for (;;) {
    const auto at = text.find(separator);
    if (pieces.count < N) pieces.items[pieces.count] = text.substr(0, at);
    ++pieces.count;
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string_view cell_or_empty(const SheetRow& row, const std::string& column) {
  const std::string* cell = find_cell(row, column);
  return cell == nullptr ? std::string_view() : std::string_view(*cell);
}

std::string_view lookup_or_empty(const std::unordered_map<std::string, std::string>& table,
                                 const std::string* key) {
  if (key == nullptr) return {};
  const auto it = table.find(*key);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

// One allocation for a text made of several pieces.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ...));
  (out.append(std::string_view(parts)), ...);
  return out;
}

void add_used_key(LogoKeySet& keys, std::string_view team, std::string_view sport) {
  // Schedules name the same teams over and over: look before making the key's copies.
  if (team.empty() || keys.contains(LogoKeyView(team, sport))) return;
  keys.insert(LogoKey{std::string(team), std::string(sport)});
}

}  // namespace

ScheduleDate read_schedule_date(std::string_view cell) {
  using namespace std::chrono;
  const auto pieces = split<3>(cell, '.');
  if (pieces.count == 3) {
    const auto d = parse_integer<std::uint32_t>(pieces.items[0]);
    const auto m = parse_integer<std::uint32_t>(pieces.items[1]);
    const auto y = parse_integer<std::int32_t>(pieces.items[2]);
    // std::chrono::year holds -32767..32767; a schedule date beyond that is no date either.
    if (d && m && y && *d <= 31 && *m <= 12 && *y >= -32767 && *y <= 32767) {
      const year_month_day date{year{*y}, month{*m}, day{*d}};
      if (date.ok()) {
        char digits[12];
        const auto end = std::to_chars(digits, digits + sizeof digits, *d).ptr;
        return {date, concat(std::string_view(digits, end - digits), " ", kMonths[*m - 1])};
      }
    }
  }
  return {year_month_day{year{2000}, January, day{1}}, std::string(cell)};
}

ScheduleTime split_time(std::string_view cell) {
  const auto first = cell.find(':');
  if (first == std::string_view::npos) return {std::string(cell), "00"};
  const auto rest = cell.substr(first + 1);
  return {std::string(cell.substr(0, first)), std::string(rest.substr(0, rest.find(':')))};
}

std::string transliterate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view latin = latin_for(text, i);
    if (latin.data() != nullptr) {
      out += latin;
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string make_output_name(std::chrono::year_month_day date,
                             std::string_view sport,
                             std::string_view league,
                             std::string_view team_a,
                             std::string_view team_b,
                             std::string_view channel) {
  std::string joined;
  joined.reserve(13 + sport.size() + league.size() + team_a.size() + team_b.size() + channel.size());
  const int year = static_cast<int>(date.year());
  const auto month = static_cast<unsigned>(date.month());
  const auto day = static_cast<unsigned>(date.day());
  if (year >= 0 && year <= 9999 && month <= 99 && day <= 99) {
    const char digits[] = {static_cast<char>('0' + year / 1000),    static_cast<char>('0' + year / 100 % 10),
                           static_cast<char>('0' + year / 10 % 10), static_cast<char>('0' + year % 10),
                           static_cast<char>('0' + month / 10),     static_cast<char>('0' + month % 10),
                           static_cast<char>('0' + day / 10),       static_cast<char>('0' + day % 10)};
    joined.append(digits, sizeof digits);
  } else {
    fmt::format_to(std::back_inserter(joined), "{:04}{:02}{:02}", year, month, day);
  }
  const auto add = [&](std::string_view part) {
    joined += '_';
    joined += part;
  };
  if (!sport.empty() && sport != "Без оформления") add(sport);
  add(league.substr(0, league.find_last_not_of('.') + 1));  // npos + 1 == 0: all dots
  if (!team_a.empty()) add(team_a);
  if (!team_b.empty()) add(team_b);
  if (!channel.empty()) add(channel);

  // Transliteration yields Latin letters only, so the '-' rules below see the same text whether
  // they run after it or, as here, in the same pass.
  std::string name;
  name.reserve(joined.size() + joined.size() / 2);  // a two-byte letter becomes at most three
  const auto put = [&](char c) {
    if (c == '\'') return;
    // The name becomes the last component of the copy action's output path, so a '/' or '\\'
    // from a cell must not open a folder of its own (or climb out of the output folder).
    const char out = c == ' ' || c == '/' || c == '\\' ? '-' : c;
    if (out == '-' && (name.empty() || name.back() == '-')) return;  // collapse, trim the start
    name += out;
  };
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const std::string_view latin = latin_for(joined, i);
    if (latin.data() != nullptr) {
      name += latin;
      ++i;
      continue;
    }
    put(joined[i]);
  }
  if (!name.empty() && name.back() == '-') name.pop_back();
  return name;
}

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
  static const std::string kState = "STATE", kTeamA = "TEAM A", kTeamB = "TEAM B", kSport = "SPORT",
                           kLeague = "LEAGUE", kTime = "TIME", kData = "DATA", kChannel = "CHANEL";
  const SheetTable* sheet = find_sheet(tables, "Start");
  if (sheet == nullptr) return fail("Sheet 'Start' not found");

  Schedule schedule;
  schedule.total_rows = sheet->rows.size();
  std::vector<const SheetRow*> active;
  active.reserve(sheet->rows.size());
  for (const SheetRow& row : sheet->rows) {
    if (const std::string* state = find_cell(row, kState); state != nullptr && *state == "FALSE") {
      active.push_back(&row);
    }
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
    const std::string_view team_a_cell = cell_or_empty(row, kTeamA);
    const std::string_view team_b_cell = cell_or_empty(row, kTeamB);
    const std::string* sport_cell = find_cell(row, kSport);
    const std::string_view sport = sport_cell == nullptr ? std::string_view() : std::string_view(*sport_cell);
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

    const std::string* league = find_cell(row, kLeague);
    const std::string* time = find_cell(row, kTime);
    const std::string* data = find_cell(row, kData);
    if (sport.empty() || league == nullptr || time == nullptr || data == nullptr) {
      if (report != nullptr) {
        ScheduleReport::SkippedRow skipped{static_cast<std::size_t>(row_ptr - sheet->rows.data()),
                                           {},
                                           std::string(team_a_cell),
                                           std::string(team_b_cell),
                                           data == nullptr ? std::string() : *data};
        if (sport.empty()) skipped.missing.push_back(kSport);
        if (league == nullptr) skipped.missing.push_back(kLeague);
        if (time == nullptr) skipped.missing.push_back(kTime);
        if (data == nullptr) skipped.missing.push_back(kData);
        report->skipped_rows.push_back(std::move(skipped));
      }
      continue;
    }
    const std::string* channel_cell = find_cell(row, kChannel);
    const std::string_view channel =
        channel_cell == nullptr ? std::string_view() : std::string_view(*channel_cell);

    JobSpec& job = schedule.jobs.emplace_back();
    ScheduleDate date = read_schedule_date(*data);
    ScheduleTime clock = split_time(*time);
    job.time_raw = *time;
    job.time_text = concat(clock.hours, ":", clock.minutes);
    job.hours = std::move(clock.hours);
    job.minutes = std::move(clock.minutes);
    job.channel = channel;
    job.sport = sport;
    job.league = *league;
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
    const std::string_view pack = lookup_or_empty(refs.sport_packs, sport_cell);
    const std::string_view channel_logo = lookup_or_empty(refs.channel_logos, channel_cell);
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
