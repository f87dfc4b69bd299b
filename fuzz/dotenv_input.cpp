// The .env parser on arbitrary text. Whatever it accepts must survive a round trip: the entries
// written back as KEY="value" lines, with the double-quoted escapes, parse to the same entries.
// A difference means the parser lost, merged or altered a value.
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/dotenv.hpp"
#include "inputs.hpp"

namespace vestrel::fuzz {

namespace {

std::string render(const std::vector<DotenvEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += entry.key;
    out += "=\"";
    for (const char c : entry.value) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += c;  // a carriage return, a NUL or any other byte stays as it is
      }
    }
    out += "\"\n";
  }
  return out;
}

}  // namespace

std::string dotenv_input(std::string_view input) {
  const auto entries = parse_dotenv(input);
  const auto again = parse_dotenv(render(entries));
  if (again.size() != entries.size()) {
    return fmt::format("{} entries parsed, {} after rendering them", entries.size(), again.size());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (again[i].key != entries[i].key || again[i].value != entries[i].value) {
      return fmt::format("entry {} was {}={}, is {}={} after rendering", i, quoted_debug(entries[i].key),
                         quoted_debug(entries[i].value), quoted_debug(again[i].key),
                         quoted_debug(again[i].value));
    }
  }
  return {};
}

}  // namespace vestrel::fuzz
