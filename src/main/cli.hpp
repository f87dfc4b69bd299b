// File: cli.hpp
// The command line: two mode flags, help and version.
#pragma once

#include <string>
#include <variant>

namespace vestrel {

inline constexpr const char* kVersion = "0.2.6";
inline constexpr const char* kDescription = "Automated Nexrender job generator from Synology Office spreadsheets";

struct Cli {
  bool web = false;
  bool once = false;  // documents the default; takes no part in choosing the mode
};

// What the parser decided when the program must not go on: print `text` to standard output
// (help, version) or standard error (usage error), then exit with `status`.
struct CliExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv);

}  // namespace vestrel
