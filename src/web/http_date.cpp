/*
 * Converts between time_t and the date text used in HTTP headers. format_http_date writes a single
 * form, while parse_http_date tries three in turn, each with a fresh Reader at the start of the
 * text. A form counts only if it consumes everything, and to_time then checks the fields and
 * converts them. The weekday must be a known name but is not compared with the date.
 */
#include "web/http_date.hpp"

#include <fmt/format.h>

#include <array>

namespace vestrel::web {

namespace {

// The order matters: positions in the day and month tables serve as tm_wday and tm_mon, with
// Sunday and January at 0.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every reader fails (returns false) without consuming on a
// mismatch, and the caller gives up on the first failure.
struct Reader {
  std::string_view rest;

  bool literal(std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
  }
  // Stops at max_digits even if more digits follow: asked for two, "1994" yields 19 and leaves
  // "94" for the next reader to reject. out is untouched on failure.
  bool number(std::size_t min_digits, std::size_t max_digits, int& out) {
    std::size_t n = 0;
    int value = 0;
    while (n < rest.size() && n < max_digits && rest[n] >= '0' && rest[n] <= '9')
      value = value * 10 + (rest[n++] - '0');
    if (n < min_digits) return false;
    rest.remove_prefix(n);
    out = value;
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& out) {
    for (std::size_t i = 0; i < N; ++i) {
      // A prefix is enough, so "Sunday, ..." matches "Sun" in the first form; the comma expected
      // next then fails and the long form gets its turn.
      if (literal(names[i])) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time(std::tm& tm) {
    return number(2, 2, tm.tm_hour) && literal(":") && number(2, 2, tm.tm_min) && literal(":") &&
           number(2, 2, tm.tm_sec);
  }
};

std::optional<std::time_t> to_time(std::tm tm) {
  // No test for negative values is needed, since number accepts digits only.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  // timegm rewrites its argument, so the day is saved for comparison: 31 Feb 2025 becomes 3 March,
  // and 3 differs from 31.
  const int mday = tm.tm_mday;
  const std::time_t t = ::timegm(&tm);
  if (tm.tm_mday != mday) return std::nullopt;  // 31 Feb and the like were normalised away
  return t;
}

}  // namespace

std::string format_http_date(std::time_t seconds) {
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // Names come from the tables rather than strftime, so the process locale cannot alter them.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // Shared by all three attempts. A failed one may leave fields behind, but each form sets day,
  // month, year and time itself before to_time is called.
  std::tm tm{};
  int weekday = 0;
  int year = 0;
  {
    Reader r{text};  // Sun, 06 Nov 1994 08:49:37 GMT
    if (r.name(kDays, weekday) && r.literal(", ") && r.number(2, 2, tm.tm_mday) && r.literal(" ") &&
        r.name(kMonths, tm.tm_mon) && r.literal(" ") && r.number(4, 4, year) && r.literal(" ") &&
        r.time(tm) && r.literal(" GMT") && r.rest.empty()) {
      tm.tm_year = year - 1900;
      return to_time(tm);
    }
  }
  {
    Reader r{text};  // Sunday, 06-Nov-94 08:49:37 GMT
    if (r.name(kLongDays, weekday) && r.literal(", ") && r.number(2, 2, tm.tm_mday) && r.literal("-") &&
        r.name(kMonths, tm.tm_mon) && r.literal("-") && r.number(2, 2, year) && r.literal(" ") &&
        r.time(tm) && r.literal(" GMT") && r.rest.empty()) {
      // Two-digit years: read as the nearest century to today's HTTP clients (RFC 9110 says to
      // treat a year more than 50 years ahead as the past century).
      tm.tm_year = year < 70 ? year + 100 : year;
      return to_time(tm);
    }
  }
  {
    Reader r{text};  // Sun Nov  6 08:49:37 1994
    // The day is padded with a space here: in "Nov  6" the second space selects the one-digit
    // read, while "Nov 16" takes the two-digit one.
    if (r.name(kDays, weekday) && r.literal(" ") && r.name(kMonths, tm.tm_mon) && r.literal(" ") &&
        (r.literal(" ") ? r.number(1, 1, tm.tm_mday) : r.number(2, 2, tm.tm_mday)) && r.literal(" ") &&
        r.time(tm) && r.literal(" ") && r.number(4, 4, year) && r.rest.empty()) {
      tm.tm_year = year - 1900;
      return to_time(tm);
    }
  }
  return std::nullopt;
}

}  // namespace vestrel::web
