// File: generation_marker.hpp
// The generation marker: the start time of the last generation run that has not finished yet.
// It is the one mutable value that web mode shares between requests and background runs, and
// the rule that keeps two runs from being started within a few seconds of each other.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace vestrel::web {

// A wall-clock instant together with the local UTC offset that was in force when it was taken.
// Comparisons use the instant; the offset only matters for display.
struct LocalTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  std::chrono::seconds utc_offset{0};
};

// The system clock now, with the offset of the process's time zone.
LocalTime local_now();
// `instant` with the offset of the process's time zone then.
LocalTime local_time(std::chrono::system_clock::time_point instant);

// RFC 3339 in local time: 2025-03-01T12:00:00.500+03:00. The fraction has 0, 3, 6 or 9 digits,
// whichever shows the nanoseconds exactly; the offset is always numeric (+00:00, never Z).
std::string format_rfc3339(const LocalTime& time);

// How long after a start further generation requests are refused.
inline constexpr std::chrono::seconds kGenerationSpacing{5};

// Whether a run may start at `now`. The whole seconds since the marker (truncated toward zero)
// must reach kGenerationSpacing; a marker in the future (the clock was set back) refuses too.
bool may_start_generation(const std::optional<LocalTime>& marker, const LocalTime& now);

// Thread-safe. The lock is held only to read, test or write the value, never across a suspension.
class GenerationMarker {
 public:
  // Sets the marker to `now` and returns true when may_start_generation allows a start. With
  // `alone`, a run that has not finished yet refuses the start whenever it began: with
  // SKIP_EXISTING_JOBS on, a second run would only wait for the first one's lock.
  bool try_start(const LocalTime& now, bool alone = false);
  void clear();
  std::optional<LocalTime> value() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LocalTime> value_;
};

}  // namespace vestrel::web
