/*
 * Pairs clock readings with their UTC offset, prints them, and decides whether a new run may
 * start. try_start puts its caller's time through may_start_generation and stores it on success.
 * After clear the next start passes at once, since an empty marker skips the spacing test.
 */
#include "web/generation_marker.hpp"

#include <fmt/format.h>

#include <ctime>

namespace vestrel::web {

LocalTime local_now() {
  return local_time(std::chrono::system_clock::now());
}

LocalTime local_time(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  long offset = 0;
  // If the conversion fails, the offset stays 0 and the time reads as UTC.
  if (::localtime_r(&seconds, &local) != nullptr) offset = local.tm_gmtoff;
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(now), std::chrono::seconds(offset)};
}

std::string format_rfc3339(const LocalTime& time) {
  using namespace std::chrono;
  // Shifted before the split, so the date changes at local midnight: 22:30 UTC at +03:00 gives
  // 01:30 on the next day.
  const auto local = time.instant + time.utc_offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(local - day)};
  // floor rounds down even before 1970, so the fraction is never negative.
  const auto nanos = (local - floor<seconds>(local)).count();

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  // The sign is printed apart from the digits: -210 minutes gives 210, then 3 and 30, hence
  // -03:30.
  const auto offset_minutes = duration_cast<minutes>(time.utc_offset).count();
  const auto magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                 magnitude % 60);
  return out;
}

bool may_start_generation(const std::optional<LocalTime>& marker, const LocalTime& now) {
  if (!marker) return true;
  // duration_cast truncates toward zero, so 4.9 s counts as 4 and -0.5 s as 0: both refused.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now.instant - marker->instant);
  return elapsed >= kGenerationSpacing;
}

bool GenerationMarker::try_start(const LocalTime& now, bool alone) {
  std::lock_guard lock(mutex_);
  // Test and write share one lock, so two simultaneous requests cannot both start; a refusal keeps
  // the earlier time.
  if ((alone && value_) || !may_start_generation(value_, now)) return false;
  value_ = now;
  return true;
}

void GenerationMarker::clear() {
  std::lock_guard lock(mutex_);
  value_.reset();
}

std::optional<LocalTime> GenerationMarker::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

}  // namespace vestrel::web
