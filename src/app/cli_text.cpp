// The help and usage-error layout shared by vestrel and vestrel-preview. Kept apart from the
// parser so that the preview, which links only the core library, writes the same texts.
#include "app/cli.hpp"

#include <fmt/format.h>

namespace vestrel {

std::string usage_error_text(std::string_view usage_line, std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line);
}

std::string help_line(std::string_view names, std::string_view text) {
  return fmt::format("  {:<15}{}\n", names, text);
}

}  // namespace vestrel
