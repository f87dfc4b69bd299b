/*
 * Turns the rows of the "Start" sheet into render jobs: an active row with its required cells
 * gives three, one worded with its calendar date and two worded for today and tomorrow.
 * read_schedule drives the work: it parses the date and time cells, looks up logos and packs in
 * the reference tables and builds the output name, while skipped rows and absent logos go to an
 * optional report. Jobs come back in sheet order, and sort_jobs is a separate step that reorders a
 * list in place. An unreadable date falls back to a fixed one instead of failing the schedule.
 */
#include "processor/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "main/logging.hpp"
#include "nexrender/file_url.hpp"
#include "nexrender/team_cell.hpp"

namespace vestrel {

namespace {

using nexrender::JobSpec;
using nexrender::JobVariant;

constexpr std::string_view kTarget = "vestrel::processor";

// Indexed by month number minus one, in the case form that follows a day number: "5 марта".
constexpr std::array<std::string_view, 12> kMonths = {"января",   "февраля", "марта",  "апреля",
                                                      "мая",      "июня",    "июля",   "августа",
                                                      "сентября", "октября", "ноября", "декабря"};

// А..Я (U+0410..U+042F) then а..я (U+0430..U+044F).
constexpr std::array<std::string_view, 64> kCyrillic = {
    "A", "B", "V", "G", "D", "E", "Zh", "Z",  "I",  "Y",   "K", "L", "M", "N", "O",  "P",
    "R", "S", "T", "U", "F", "H", "Ts", "Ch", "Sh", "Sch", "",  "Y", "",  "E", "Yu", "Ya",
    "a", "b", "v", "g", "d", "e", "zh", "z",  "i",  "y",   "k", "l", "m", "n", "o",  "p",
    "r", "s", "t", "u", "f", "h", "ts", "ch", "sh", "sch", "",  "y", "",  "e", "yu", "ya"};

// An optional '+' (or '-' when signed) and one or more ASCII digits, within 32 bits.
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || (std::is_signed_v<Int> && digits.front() == '-'))) {
    digits.remove_prefix(1);
  }
  // Stricter than from_chars alone: once one sign is off, only digits may remain, so "", "+", " 5"
  // and "+-5" are all refused. It also guarantees that text is not empty when its front is read
  // below.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes a '-' but no '+'
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: "4294967296" does not fit 32 unsigned bits and gives nullopt.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty pieces and returns at least one, so "1..2" gives "1", "" and "2", and an empty text
// gives one empty piece. The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// A missing cell and an empty one look the same to the caller; use find_cell directly where the
// difference matters.
std::string cell_or_empty(const SheetRow& row, const std::string& column) {
  const std::string* cell = find_cell(row, column);
  return cell == nullptr ? std::string() : *cell;
}

std::string lookup_or_empty(const std::unordered_map<std::string, std::string>& table,
                            const std::string& key) {
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

// "05.03.2025" gives 2025-03-05 with the text "5 марта", the leading zero lost in parsing.
// Anything that is not a real date gives 2000-01-01 with the cell's own text, so the wording still
// reaches the job while the date serves only for sorting and naming.
ScheduleDate read_schedule_date(std::string_view cell) {
  using namespace std::chrono;
  const auto pieces = split(cell, '.');
  if (pieces.size() == 3) {
    const auto d = parse_integer<std::uint32_t>(pieces[0]);
    const auto m = parse_integer<std::uint32_t>(pieces[1]);
    const auto y = parse_integer<std::int32_t>(pieces[2]);
    // std::chrono::year holds -32767..32767; a schedule date beyond that is no date either.
    if (d && m && y && *d <= 31 && *m <= 12 && *y >= -32767 && *y <= 32767) {
      const year_month_day date{year{*y}, month{*m}, day{*d}};
      // ok() rejects days such as 31.02 and also a zero day or month, which the range test lets
      // through. It must come before the month lookup, where a zero month would index outside the
      // table.
      if (date.ok()) return {date, fmt::format("{} {}", *d, kMonths[*m - 1])};
    }
  }
  return {year_month_day{year{2000}, January, day{1}}, std::string(cell)};
}

// Keeps the first two fields as text, without checking that they are digits: "19:30:00" gives "19"
// and "30", and "19" gives "19" and "00".
ScheduleTime split_time(std::string_view cell) {
  const auto first = cell.find(':');
  if (first == std::string_view::npos) return {std::string(cell), "00"};
  const auto rest = cell.substr(first + 1);
  return {std::string(cell.substr(0, first)), std::string(rest.substr(0, rest.find(':')))};
}

// Works on UTF-8 bytes. Hard and soft signs map to an empty string and vanish; whatever is outside
// the Russian alphabet is copied unchanged.
std::string transliterate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead bytes 0xD0 and 0xD1 cover U+0400 to U+047F, which includes all the letters handled
    // here. The length test keeps a text cut off after its lead byte from being read past its end.
    if ((lead == 0xD0 || lead == 0xD1) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // Joins five bits of the lead with six of the next byte: "Ж" is D0 96, so 0x10 << 6 | 0x16
      // is 0x416, and entry 6 of the table is "Zh".
      const std::uint32_t c = ((lead & 0x1Fu) << 6) | (next & 0x3Fu);
      if ((next & 0xC0) == 0x80) {
        if (c >= 0x410 && c <= 0x44F) {
          out += kCyrillic[c - 0x410];
          ++i;
          continue;
        }
        // Ё and ё lie outside the continuous А..я range, so the table cannot hold them.
        if (c == 0x401 || c == 0x451) {
          out += c == 0x401 ? "Yo" : "yo";
          ++i;
          continue;
        }
      }
    }
    // Other characters pass through one byte at a time, which leaves longer UTF-8 sequences
    // intact.
    out += text[i];
  }
  return out;
}

// Joins the parts with '_' and then cleans the whole: 2025-03-05, "Футбол", "Кубок.", "Лев",
// "Тигр" and "ТВ 1" give "20250305_Futbol_Kubok_Lev_Tigr_TV-1". Empty teams and channel are left
// out, but the league is added even when nothing remains of it, which leaves two underscores in a
// row.
std::string make_output_name(std::chrono::year_month_day date,
                             std::string_view sport,
                             std::string_view league,
                             std::string_view team_a,
                             std::string_view team_b,
                             std::string_view channel) {
  std::string joined = fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  const auto add = [&](std::string_view part) {
    joined += '_';
    joined += part;
  };
  if (!sport.empty() && sport != "Без оформления") add(sport);
  add(league.substr(0, league.find_last_not_of('.') + 1));  // npos + 1 == 0: all dots
  if (!team_a.empty()) add(team_a);
  if (!team_b.empty()) add(team_b);
  if (!channel.empty()) add(channel);

  std::string name;
  name.reserve(joined.size());
  for (const char c : transliterate(joined)) {
    if (c == '\'') continue;
    // The name becomes the last component of the copy action's output path, so a '/' or '\\'
    // from a cell must not open a folder of its own (or climb out of the output folder).
    const char out = c == ' ' || c == '/' || c == '\\' ? '-' : c;
    // Collapses runs of dashes, whether typed or made from a space or slash: "A - B" becomes
    // "A-B". Comparing with the output rather than the input means a dropped apostrophe does not
    // break a run.
    if (out == '-' && !name.empty() && name.back() == '-') continue;
    name += out;
  }
  // Trims dashes at the two ends of the whole name only, so a channel cell ending in a space
  // leaves no trailing dash, while a dash next to an inner '_' stays.
  const auto first = name.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return name.substr(first, name.find_last_not_of('-') - first + 1);
}

// Orders by date, then by time compared as text, then by variant. The sort is stable, so jobs
// equal in all three keep their order in the list.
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
  // Moving must wait until the sort is over, because the comparison reads the records through
  // their positions.
  for (const std::uint32_t i : order) sorted.push_back(std::move(jobs[i]));
  jobs = std::move(sorted);
}

// Fails only when the "Start" sheet is absent; a row lacking required cells is skipped and the
// rest go on. `report` may be null, and then skipped rows and absent logos are not recorded.
Result<Schedule> read_schedule(const std::vector<SheetTable>& tables,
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
    // Only the exact text "FALSE" makes a row active; a row without the cell is left out. The
    // pointers collected here stay valid because the tables are not changed during the call.
    if (const std::string* state = find_cell(row, kState); state != nullptr && *state == "FALSE") {
      active.push_back(&row);
    }
  }
  schedule.active_rows = active.size();
  log::info(kTarget, "Found {} active rows (STATE='FALSE') out of {} total", active.size(),
            sheet->rows.size());

  const bool debug = log::log_enabled(log::Level::Debug, kTarget);
  const auto& logos = refs.team_logos;
  schedule.jobs.reserve(3 * active.size());
  for (const SheetRow* row_ptr : active) {
    const SheetRow& row = *row_ptr;
    const std::string team_a_cell = cell_or_empty(row, kTeamA);
    const std::string team_b_cell = cell_or_empty(row, kTeamB);
    const std::string sport = cell_or_empty(row, kSport);
    // Recorded before the required cells are checked, so the logos of a row that is then skipped
    // still count as used.
    if (!team_a_cell.empty()) schedule.used_logo_keys.insert({team_a_cell, sport});
    if (!team_b_cell.empty()) schedule.used_logo_keys.insert({team_b_cell, sport});
    // missing_teams and missing_sports are filled only when debug logging is on; callers cannot
    // read empty sets as "nothing missing".
    if (debug) {
      for (const std::string* cell : {&team_a_cell, &team_b_cell}) {
        if (!logos.find(*cell, sport) && !cell->empty()) {
          schedule.missing_teams.insert(*cell);
          schedule.missing_sports.insert(sport);
        }
      }
    }

    const std::string* league = find_cell(row, kLeague);
    const std::string* time = find_cell(row, kTime);
    const std::string* data = find_cell(row, kData);
    // Sport must be non-empty, while league, time and data need only be found. Teams and channel
    // are optional.
    if (sport.empty() || league == nullptr || time == nullptr || data == nullptr) {
      if (report != nullptr) {
        // The index is the row's zero-based position among all rows of the sheet, inactive ones
        // included, not among the active ones.
        ScheduleReport::SkippedRow skipped{static_cast<std::size_t>(row_ptr - sheet->rows.data()),
                                           {},
                                           team_a_cell,
                                           team_b_cell,
                                           data == nullptr ? std::string() : *data};
        if (sport.empty()) skipped.missing.push_back(kSport);
        if (league == nullptr) skipped.missing.push_back(kLeague);
        if (time == nullptr) skipped.missing.push_back(kTime);
        if (data == nullptr) skipped.missing.push_back(kData);
        report->skipped_rows.push_back(std::move(skipped));
      }
      continue;
    }
    const std::string channel = cell_or_empty(row, kChannel);

    JobSpec job;
    ScheduleDate date = read_schedule_date(*data);
    ScheduleTime clock = split_time(*time);
    job.time_raw = *time;
    // Rebuilt from the two fields, so "19:30:00" becomes "19:30" and sorts alike with it. It has
    // to precede the moves below, which empty the fields.
    job.time_text = fmt::format("{}:{}", clock.hours, clock.minutes);
    job.hours = std::move(clock.hours);
    job.minutes = std::move(clock.minutes);
    job.channel = channel;
    job.sport = sport;
    job.league = *league;
    auto team_a = nexrender::split_team_cell(team_a_cell);
    auto team_b = nexrender::split_team_cell(team_b_cell);
    job.team_a = std::move(team_a.display);
    job.team_b = std::move(team_b.display);
    job.team_a_logo_size = std::move(team_a.logo_size);
    job.team_b_logo_size = std::move(team_b.logo_size);
    job.date = date.date;
    job.date_text = std::move(date.text);
    // The whole cells go to the lookup, so "Name#1#250" still finds the logo entered as "Name".
    const auto logo_a = logos.find(team_a_cell, sport);
    const auto logo_b = logos.find(team_b_cell, sport);
    const std::string pack = lookup_or_empty(refs.sport_packs, sport);
    const std::string channel_logo = lookup_or_empty(refs.channel_logos, channel);
    job.sport_pack_url = nexrender::to_file_url(pack);
    job.team_a_logo_url = nexrender::to_file_url(logo_a.value_or(""));
    job.team_b_logo_url = nexrender::to_file_url(logo_b.value_or(""));
    job.channel_logo_url = nexrender::to_file_url(channel_logo);
    // Uses the display names from split_team_cell, not the whole team cells used for the logo
    // lookup.
    job.output_name = make_output_name(job.date, sport, job.league, job.team_a, job.team_b, channel);
    if (report != nullptr) {
      if (!logo_a && !team_a_cell.empty())
        report->teams_without_logo.insert(fmt::format("{} ({})", team_a_cell, sport));
      if (!logo_b && !team_b_cell.empty())
        report->teams_without_logo.insert(fmt::format("{} ({})", team_b_cell, sport));
      if (channel_logo.empty() && !channel.empty()) report->channels_without_logo.insert(channel);
    }

    // One record is changed and pushed three times, so the plain name is saved first; otherwise
    // the third would build on the second's "_Today". Only the wording, name and variant differ:
    // job.date stays the row's own date in all three, which keeps them in the same date and time
    // group when sorted.
    const std::string base_name = job.output_name;
    schedule.jobs.push_back(job);
    job.date_text = "сегодня";
    job.output_name = base_name + "_Today";
    job.variant = JobVariant::today;
    schedule.jobs.push_back(job);
    job.date_text = "завтра";
    job.output_name = base_name + "_Tomorrow";
    job.variant = JobVariant::tomorrow;
    schedule.jobs.push_back(std::move(job));
  }
  return schedule;
}

}  // namespace vestrel
