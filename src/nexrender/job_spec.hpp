// File: job_spec.hpp
// One render job as the schedule reader makes it and the document builder consumes it: the texts
// of one schedule row, the URLs of its pictures and pack video, its output name and its variant.
// It lives here rather than in the processor so that the document builder needs nothing above it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vestrel::nexrender {

// The three renders of every schedule row. The numbers are the sort order and what the debug
// listing prints.
enum class JobVariant : std::uint8_t { base = 0, today = 1, tomorrow = 2 };

struct JobSpec {
  std::string time_raw;          // the TIME cell as read
  std::string hours;             // hour part of the TIME cell
  std::string minutes;           // minute part of the TIME cell ("00" when it has no ':')
  std::string channel;           // the CHANEL cell, or empty
  std::string sport;             // the SPORT cell
  std::string league;            // the LEAGUE cell
  std::string team_a;            // display part of the TEAM A cell, may be empty
  std::string team_b;            // display part of the TEAM B cell; empty makes a single-team job
  std::string date_text;         // text of the DATA layer
  std::string sport_pack_url;    // URL of the sport's pack video, or empty
  std::string team_a_logo_url;   // or empty
  std::string team_b_logo_url;   // or empty
  std::string channel_logo_url;  // or empty
  std::string output_name;       // file name of the render, without extension
  std::string time_text;         // hours ":" minutes, the sort key after the date
  std::optional<std::string> team_a_logo_size;  // third '#'-part of the TEAM A cell
  std::optional<std::string> team_b_logo_size;  // third '#'-part of the TEAM B cell
  // The event's date; 2000-01-01 when the DATA cell was not a date.
  std::chrono::year_month_day date{std::chrono::year{2000}, std::chrono::January, std::chrono::day{1}};
  JobVariant variant = JobVariant::base;
};

}  // namespace vestrel::nexrender
