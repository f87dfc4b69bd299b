// File: schedule_text.hpp
// The text rules of a schedule row: its DATA cell read as a date and a date line, its TIME cell
// split into hours and minutes, Cyrillic transliteration and the output name of its jobs. Pure
// functions of the cells' text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vestrel {

struct ScheduleDate {
  std::chrono::year_month_day date;
  std::string text;  // "5 марта", or the cell itself when it is not a date
};

// dd.mm.yyyy (leading zeros and a '+' optional, the year may be negative) as a Gregorian date
// and its date line; anything else as 2000-01-01 with the cell text unchanged.
ScheduleDate read_schedule_date(std::string_view cell);

struct ScheduleTime {
  std::string hours;
  std::string minutes;
};

// "18:30:00" -> 18 and 30; a cell without ':' is all hours, with minutes "00".
ScheduleTime split_time(std::string_view cell);

// Cyrillic letters to Latin (щ -> sch, ь and ъ dropped); everything else unchanged.
std::string transliterate(std::string_view text);

// yyyymmdd_sport_league_teamA_teamB_channel, transliterated, blanks and path separators as '-', apostrophes
// dropped, runs of '-' collapsed and '-' trimmed at both ends. The sport "Без оформления" and
// empty teams or channel are left out; the league always takes its place, without trailing dots.
std::string make_output_name(std::chrono::year_month_day date,
                             std::string_view sport,
                             std::string_view league,
                             std::string_view team_a,
                             std::string_view team_b,
                             std::string_view channel);

}  // namespace vestrel
