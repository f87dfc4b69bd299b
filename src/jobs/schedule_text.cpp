#include "jobs/schedule_text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>

#include "jobs/detail/concat.hpp"

namespace vestrel {

namespace {

using jobs::detail::concat;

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

// Appends `text` to an output name in name form: transliterated, apostrophes dropped, blanks and
// path separators as '-', and no '-' at the start of the name or after another '-'. Latin letters
// hold no '-', so the '-' rules see the same text as they would after transliterating first.
void append_name_form(std::string& name, std::string_view text) {
  const auto put = [&](char c) {
    if (c == '\'') return;
    // The name becomes the last component of the copy action's output path, so a '/' or '\\'
    // from a cell must not open a folder of its own (or climb out of the output folder).
    const char out = c == ' ' || c == '/' || c == '\\' ? '-' : c;
    if (out == '-' && (name.empty() || name.back() == '-')) return;  // collapse, trim the start
    name += out;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view latin = latin_for(text, i);
    if (latin.data() != nullptr) {
      name += latin;
      ++i;
      continue;
    }
    put(text[i]);
  }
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
  return join_output_name(date,
                          {output_name_sport(sport), output_name_league(league), output_name_part(team_a),
                           output_name_part(team_b), output_name_part(channel)});
}

std::string output_name_part(std::string_view text) {
  if (text.empty()) return {};
  std::string part;
  part.reserve(1 + text.size() + text.size() / 2);  // a two-byte letter becomes at most three
  part += '_';
  append_name_form(part, text);
  return part;
}

std::string output_name_sport(std::string_view sport) {
  return sport == "Без оформления" ? std::string() : output_name_part(sport);
}

std::string output_name_league(std::string_view league) {
  league = league.substr(0, league.find_last_not_of('.') + 1);  // npos + 1 == 0: all dots
  return league.empty() ? std::string("_") : output_name_part(league);
}

std::string join_output_name(std::chrono::year_month_day date,
                             std::initializer_list<std::string_view> parts) {
  std::string name;
  write_output_name(name, date, parts);
  return name;
}

void write_output_name(std::string& name,
                       std::chrono::year_month_day date,
                       std::initializer_list<std::string_view> parts) {
  std::size_t size = 8;
  for (const std::string_view part : parts) size += part.size();
  name.clear();
  name.reserve(size);
  const int year = static_cast<int>(date.year());
  const auto month = static_cast<unsigned>(date.month());
  const auto day = static_cast<unsigned>(date.day());
  if (year >= 0 && year <= 9999 && month <= 99 && day <= 99) {
    const char digits[] = {static_cast<char>('0' + year / 1000),    static_cast<char>('0' + year / 100 % 10),
                           static_cast<char>('0' + year / 10 % 10), static_cast<char>('0' + year % 10),
                           static_cast<char>('0' + month / 10),     static_cast<char>('0' + month % 10),
                           static_cast<char>('0' + day / 10),       static_cast<char>('0' + day % 10)};
    name.append(digits, sizeof digits);
  } else {
    // A negative year's '-' opens the name, where the rules trim it.
    append_name_form(name, fmt::format("{:04}{:02}{:02}", year, month, day));
  }
  for (const std::string_view part : parts) name += part;
  if (!name.empty() && name.back() == '-') name.pop_back();
}

}  // namespace vestrel
