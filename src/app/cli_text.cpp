// The help and usage-error layout shared by vestrel and vestrel-preview. Kept apart from the
// parser so that the preview, which links only the core library, writes the same texts.
#include "app/cli.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vestrel {

std::string usage_error_text(std::string_view usage_line, std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line);
}

std::string help_line(std::string_view names, std::string_view text) {
  return fmt::format("  {:<15}{}\n", names, text);
}

int report_stdout_failure(int error) {
  const std::string why =
      error == 0 ? std::string() : ": " + std::error_code(error, std::generic_category()).message();
  std::fputs(fmt::format("error: cannot write to standard output{}\n", why).c_str(), stderr);
  return 1;
}

int print_to_stdout(std::string_view text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  return report_stdout_failure(errno);
}

}  // namespace vestrel
