// File: number_format.hpp
// Which cell number formats show a date or a time: the built-in format ids that do, and the
// reading of custom format codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vestrel::xlsx::detail {

// Built-in ids 14-22 (dates and times), 27-36 and 50-58 (East Asian dates), 45-47 (minutes
// and seconds).
bool is_builtin_date_format(std::uint32_t id);

// Whether a custom format code shows a date or time: a day, month, year, hour or second part,
// an AM/PM marker or an elapsed-time section ([h], [mm], [ss]). Quoted text, backslash escapes,
// padding (_x) and fill (*x) characters and bracketed colours, conditions and locales do not count.
bool is_date_format_code(std::string_view code);

}  // namespace vestrel::xlsx::detail
