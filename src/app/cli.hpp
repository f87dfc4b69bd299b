// File: cli.hpp
// vestrel's command line: two mode flags, the dry run, the run journal's listing, help and version.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "app/command_line.hpp"

namespace vestrel {

struct Cli {
  bool web = false;
  bool once = false;  // documents the default; takes no part in choosing the mode
  // One-time mode only: the job documents are written to standard output instead of submitted.
  bool dry_run = false;
  // --runs [N]: print the last N runs of the run journal (10 without a number) and exit.
  std::optional<std::size_t> runs;
};

// The flags, or what to print and the exit status when the program must not go on.
std::variant<Cli, command_line::Exit> parse_command_line(int argc, const char* const* argv);

}  // namespace vestrel
