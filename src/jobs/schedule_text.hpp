// File: schedule_text.hpp
// The text rules of a schedule row: its DATA cell read as a date and a date line, its TIME cell
// split into hours and minutes, Cyrillic transliteration and the output name of its jobs. Pure
// functions of the cells' text.
#pragma once

#include <chrono>
#include <initializer_list>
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

// make_output_name in pieces, for a caller that meets the same cells in many rows. The '-' rules
// never reach across the '_' before a part, so what a cell adds to a name (its part) depends on
// that cell alone and can be kept: join_output_name(date, {output_name_sport(sport),
// output_name_league(league), output_name_part(team_a), output_name_part(team_b),
// output_name_part(channel)}) is make_output_name(date, sport, league, team_a, team_b, channel).
//
// '_' and the text in name form; nothing for an empty text, which the name leaves out.
std::string output_name_part(std::string_view text);
// The same for the sport cell, with nothing for "Без оформления" too.
std::string output_name_sport(std::string_view sport);
// The same for the league cell, without its trailing dots; never nothing, not even for "".
std::string output_name_league(std::string_view league);
// The date and the parts, in order, with a '-' at the very end trimmed.
std::string join_output_name(std::chrono::year_month_day date, std::initializer_list<std::string_view> parts);
// The same name written into `out` in place of what it held, for a caller that makes many names
// one after the other in one buffer.
void write_output_name(std::string& out,
                       std::chrono::year_month_day date,
                       std::initializer_list<std::string_view> parts);

}  // namespace vestrel
