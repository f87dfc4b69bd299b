#include "xlsx/detail/number_format.hpp"

#include "core/ascii.hpp"

namespace vestrel::xlsx::detail {

bool is_builtin_date_format(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

bool is_date_format_code(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    switch (c) {
      case '"': {
        const auto close = code.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        i = close;
        break;
      }
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is literal, padding or fill
        break;
      case '[': {
        const auto close = code.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        const auto inside = code.substr(i + 1, close - i - 1);
        // Elapsed time: [h], [hh], [m], [mm], [s], [ss]. Anything else is a colour, a
        // condition or a locale.
        bool elapsed = !inside.empty();
        for (char e : inside)
          elapsed = elapsed && ascii::to_lower(e) == ascii::to_lower(inside.front()) &&
                    (ascii::to_lower(e) == 'h' || ascii::to_lower(e) == 'm' || ascii::to_lower(e) == 's');
        if (elapsed) return true;
        i = close;
        break;
      }
      default: {
        const char l = ascii::to_lower(c);
        if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
        if (ascii::istarts_with(code.substr(i), "am/pm") || ascii::istarts_with(code.substr(i), "a/p"))
          return true;
        // "General" holds an 'e' and an 'l', neither of which counts, but skip it whole anyway.
        if (l == 'g' && ascii::istarts_with(code.substr(i), "general")) i += 6;
        break;
      }
    }
  }
  return false;
}

}  // namespace vestrel::xlsx::detail
