// File: cli.hpp
// The command line: two mode flags, the dry run, help and version.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vestrel {

inline constexpr const char* kDescription =
    "Automated Nexrender job generator from Synology Office spreadsheets";

struct Cli {
  bool web = false;
  bool once = false;  // documents the default; takes no part in choosing the mode
  // One-time mode only: the job documents are written to standard output instead of submitted.
  bool dry_run = false;
};

// What the parser decided when the program must not go on: print `text` to standard output
// (help, version) or standard error (usage error), then exit with `status`.
struct CliExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

std::variant<Cli, CliExit> parse_command_line(int argc, const char* const* argv);

// What a usage error prints, for vestrel and vestrel-preview alike: "error: " and the message,
// the usage line, and a hint to use --help.
std::string usage_error_text(std::string_view usage_line, std::string_view message);

// One option or argument line of a help screen: the names, then the text in an aligned column.
std::string help_line(std::string_view names, std::string_view text);

// Writes help or version text to standard output. Returns 0, or 1 after saying so on standard
// error when it could not be written (a full disk), for vestrel and vestrel-preview alike.
int print_to_stdout(std::string_view text);

// Says on standard error that standard output could not be written, with the errno's text when
// `error` is not 0; returns 1, the exit status that goes with it.
int report_stdout_failure(int error);

}  // namespace vestrel
