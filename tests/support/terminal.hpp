// File: terminal.hpp
// Test support: a program, or a function in a child of the test, run with a pseudo-terminal as its
// standard input, output and error, the way an operator's shell runs it, and every byte it showed
// there. The terminal is raw (no line-ending translation), so the bytes are exactly those written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace vestrel::testing {

struct TerminalRun {
  int status = -1;  // exit status (128 + signal when killed); -1 when it did not end in time
  std::string screen;
  std::chrono::steady_clock::duration took{};
};

// Runs `options` (argv, env, cwd; clean_env honoured) on a terminal `columns` wide.
TerminalRun run_on_terminal(const ProcessOptions& options,
                            unsigned short columns = 120,
                            std::chrono::milliseconds timeout = 60s);

// Runs `child` in a forked child of the test whose standard streams are the terminal; the child
// ends with what it returns. For a test process that has started no thread of its own yet.
TerminalRun run_on_terminal(const std::function<int()>& child,
                            unsigned short columns = 120,
                            std::chrono::milliseconds timeout = 60s);

// A screen of a program that keeps a status line below its log lines, taken apart. Each write
// that touches the status line starts by erasing it ("\r\x1b[K"); the pieces between two erasures
// are whole lines followed by at most one status text (written without a line break).
struct StatusScreen {
  std::vector<std::string> lines;     // every line, without its line break, in order
  std::vector<std::string> statuses;  // every status text shown, in order, repeats included
  std::size_t draws = 0;              // status texts shown without a line: the holder's own redraws
  bool ends_erased = true;            // no status text is left on the screen at the end
};
StatusScreen read_status_screen(std::string_view screen);

}  // namespace vestrel::testing
