// File: job_spec.hpp
// Render jobs as the schedule reader makes them and the document writer consumes them. A
// JobSpec gives the texts of one schedule row: its cells, the URLs of its pictures and pack
// video, and the date line and output name of its base job. The row's three renders (base, today
// and tomorrow) are RenderJobs that share that one JobSpec and differ only in their variant.
// They live here rather than in the processor so that the document writer needs nothing above
// it.
//
// A JobSpec views its texts and owns none: a schedule names the same few hundred texts in
// thousands of rows, so the job plan keeps each of them once and every JobSpec points at it. Whoever
// fills a JobSpec keeps its texts alive as long as the JobSpec is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::nexrender {

// The three renders of every schedule row. The numbers are the sort order and what the debug
// listing prints.
enum class JobVariant : std::uint8_t { base = 0, today = 1, tomorrow = 2 };

struct JobSpec {
  std::string_view time_raw;          // the TIME cell as read
  std::string_view hours;             // hour part of the TIME cell
  std::string_view minutes;           // minute part of the TIME cell ("00" when it has no ':')
  std::string_view channel;           // the CHANEL cell, or empty
  std::string_view sport;             // the SPORT cell
  std::string_view league;            // the LEAGUE cell
  std::string_view team_a;            // display part of the TEAM A cell, may be empty
  std::string_view team_b;            // display part of the TEAM B cell; empty makes a single-team job
  std::string_view date_text;         // the base job's text of the DATA layer
  std::string_view sport_pack_url;    // URL of the sport's pack video, or empty
  std::string_view team_a_logo_url;   // or empty
  std::string_view team_b_logo_url;   // or empty
  std::string_view channel_logo_url;  // or empty
  std::string_view output_name;       // the base job's file name of the render, without extension
  std::string_view time_text;         // hours ":" minutes, the sort key after the date
  std::optional<std::string_view> team_a_logo_size;  // third '#'-part of the TEAM A cell
  std::optional<std::string_view> team_b_logo_size;  // third '#'-part of the TEAM B cell
  // The event's date; 2000-01-01 when the DATA cell was not a date.
  std::chrono::year_month_day date{std::chrono::year{2000}, std::chrono::January, std::chrono::day{1}};
  // The row of the schedule sheet it was made of, as the sheet numbers it; 0 when unknown.
  std::uint32_t sheet_row = 0;
};

// The date lines of the today and tomorrow renders.
inline constexpr std::string_view kTodayText = "сегодня";
inline constexpr std::string_view kTomorrowText = "завтра";

// One render job: the JobSpec of its row, shared with the row's other renders, and which of them it
// is. Cheap to copy; the JobSpec must outlive it.
struct RenderJob {
  const JobSpec* spec = nullptr;
  JobVariant variant = JobVariant::base;

  RenderJob() = default;
  explicit RenderJob(const JobSpec& job_spec, JobVariant job_variant = JobVariant::base)
      : spec(&job_spec), variant(job_variant) {}

  // The text of the DATA layer: the row's date line for the base render, else "сегодня" or
  // "завтра".
  std::string_view date_text() const {
    switch (variant) {
      case JobVariant::today:
        return kTodayText;
      case JobVariant::tomorrow:
        return kTomorrowText;
      case JobVariant::base:
        break;
    }
    return spec->date_text;
  }

  // What the variant adds to the row's output name: "", "_Today" or "_Tomorrow".
  std::string_view name_suffix() const {
    switch (variant) {
      case JobVariant::today:
        return "_Today";
      case JobVariant::tomorrow:
        return "_Tomorrow";
      case JobVariant::base:
        break;
    }
    return {};
  }

  // The file name of the render, without extension.
  std::string output_name() const {
    const std::string_view suffix = name_suffix();
    std::string name;
    name.reserve(spec->output_name.size() + suffix.size());
    name.append(spec->output_name).append(suffix);
    return name;
  }
};

}  // namespace vestrel::nexrender
