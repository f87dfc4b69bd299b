// File: command_line.hpp
// The command line of vestrel and vestrel-preview alike: each program gives a table of its flags
// (and its one argument, if it takes one), and gets the same help layout, the same usage errors
// (exit status 2), the same refusal of a repeated flag and the same --version. CLI11 does the
// parsing, behind this header; the texts are ours.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::command_line {

// A flag as help shows it: "-w, --web", or "--dry-run" for one without a short form.
struct Flag {
  std::string_view names;
  std::string_view text;
  bool* value;
};

// A flag that may be followed by a whole number: "--runs [N]". Given alone it takes `fallback`.
struct CountFlag {
  std::string_view names;       // "--runs"
  std::string_view value_name;  // "[N]", shown after the names in help
  std::string_view text;
  std::size_t fallback;
  std::size_t most;                   // larger numbers are refused
  std::optional<std::size_t>* value;  // set when the flag is given
};

// The one required argument: "<FILE>" in the usage line and help.
struct Argument {
  std::string_view name;
  std::string_view text;
  std::vector<std::string>* values;
};

// Two flags that cannot be given together, by their long names: the first is named as the one
// that cannot be used with the second.
struct Conflict {
  std::string_view flag;
  std::string_view with;
};

struct Table {
  // The program's own name: the first word of --version, and the name used when argv[0] is missing.
  std::string_view name;
  std::string_view description;
  // The program's flags, in the order help lists them; -h, --help and -V, --version follow them.
  std::span<const Flag> flags;
  std::span<const Conflict> conflicts;
  std::optional<Argument> argument;
  // Flags that take a number, listed in help after the plain ones; they take part in conflicts.
  std::span<const CountFlag> count_flags = {};
};

// What a program does instead of going on: print `text` to standard output (help, version) or
// standard error (a usage error), then exit with `status`.
struct Exit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// Parses the command line into the table's flags and argument. Nothing when the program goes on.
std::optional<Exit> parse(const Table& table, int argc, const char* const* argv);

// Prints the exit's text where it goes; returns the exit status, which is 1 when help or version
// could not be written.
int finish(const Exit& exit);

}  // namespace vestrel::command_line

namespace vestrel {

// Writes help or version text to standard output. Returns 0, or 1 after saying so on standard
// error when it could not be written (a full disk).
int print_to_stdout(std::string_view text);

// Says on standard error that standard output could not be written, with the errno's text when
// `error` is not 0; returns 1, the exit status that goes with it.
int report_stdout_failure(int error);

}  // namespace vestrel
