// File: logging.hpp
// The process-wide logger. Records have a level, a target ("vestrel::web") and a message, and
// are written to standard error one whole line at a time as
//   [2026-03-01T18:05:09Z INFO  vestrel] message
// Every record is masked for the process's secrets first (core/secrets.hpp).
// The operator picks what is shown with VESTREL_LOG (a filter such as "info,vestrel::synology=debug",
// optionally followed by "/regex") and colours with VESTREL_LOG_STYLE (auto, always, never).
// On a terminal one status line (the submission's progress) may stay below the records; the
// logger owns it, so that records from any thread are written whole above it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kFilterVariable = "VESTREL_LOG";
inline constexpr std::string_view kStyleVariable = "VESTREL_LOG_STYLE";
// "off" (in any case) keeps the status line away even on a terminal.
inline constexpr std::string_view kProgressVariable = "VESTREL_PROGRESS";

// A parsed filter: directives (target prefix -> most verbose level shown) and an optional
// message pattern. Parsing never fails; unreadable parts are dropped with a warning text.
class Filter {
 public:
  Filter();  // lets only ERROR pass, like an empty specification
  ~Filter();
  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;

  // Parses `spec`; each dropped part adds one "warning: ..." line to `warnings`.
  static Filter parse(std::string_view spec, std::vector<std::string>& warnings);

  // Whether a record of this level and target passes the directives (pattern aside).
  bool enabled(Level level, std::string_view target) const;
  // Whether the message satisfies the pattern (always true without one).
  bool matches(std::string_view message) const;
  // The most verbose level any directive lets through.
  Level max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    Level level;
  };
  struct Pattern;
  std::vector<Directive> directives_;  // longest target first
  std::unique_ptr<Pattern> pattern_;
  Level max_level_ = Level::Error;
};

// Installs the logger from the environment. A second call is a programming error and aborts.
void init_logging();

// Whether a record of this level and target would be written (the message pattern aside).
bool log_enabled(Level level, std::string_view target);

namespace detail {
extern std::atomic<int> max_level;  // Off until a logger is installed
bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);
void emit_if_enabled(Level level, std::string_view target, std::string_view message);
}  // namespace detail

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  // The cheap global check comes first, so a disabled statement formats nothing.
  if (static_cast<int>(level) > detail::max_level.load(std::memory_order_relaxed)) return;
  if (!detail::enabled_slow(level, target)) return;
  // Formatted on the stack: most messages fit, and the record copies it anyway.
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  detail::emit(level, target, std::string_view(message.data(), message.size()));
}

// A message that is already formatted, written as write(level, target, "{}", message) would write
// it. For a caller that logs one text many times: it is neither formatted nor copied again, and
// the record is checked and written under one look at the logger.
inline void write_text(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > detail::max_level.load(std::memory_order_relaxed)) return;
  detail::emit_if_enabled(level, target, message);
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}

// One formatted record: header, message with continuation lines indented, final line break.
// `unix_seconds` is the record's UTC time.
std::string format_line(
    Level level, std::string_view target, std::string_view message, long long unix_seconds, bool colour);

// The one status line at the bottom of the terminal. It exists only when standard error is a
// terminal and VESTREL_PROGRESS is not "off" (read by init_logging), and has one holder at a time.
// While it is shown, every record is written as: return to the line's start, erase it, the record,
// the line again; all of it in one write under the lock that orders records, so records from any
// thread stay whole and the line stays last. Thread-safe.
class StatusLine {
 public:
  // The line, or nullptr when there is no terminal, it is switched off or another holder has it.
  static std::unique_ptr<StatusLine> claim();
  // Takes the line off the screen and lets the next holder claim it.
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Replaces the text (one line, no line break) and draws it; cut to the terminal's width, so
  // that it never wraps onto a second row that could not be erased.
  void show(std::string_view text);

 private:
  StatusLine() = default;
};

// Erases the status line if one is shown, for a process that is about to end at once.
void erase_status_line();

// For tests: while alive, records go through `filter_spec` to `sink` (one call per whole line,
// without colour) instead of the installed logger. Not for concurrent use with init_logging. The
// sink runs under the logger's lock and must not log; the line it gets lives until it returns.
class CaptureForTesting {
 public:
  CaptureForTesting(std::string_view filter_spec, std::function<void(std::string_view line)> sink);
  ~CaptureForTesting();
  CaptureForTesting(const CaptureForTesting&) = delete;
  CaptureForTesting& operator=(const CaptureForTesting&) = delete;
};

// The usual capture: every line collected into a vector of messages (header stripped).
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter_spec = "trace");
  // Whole lines as written, header included.
  std::vector<std::string> lines() const;
  // Just the message part of every line ("[... target] " removed, trailing line break removed).
  std::vector<std::string> messages() const;
  // Everything written, joined.
  std::string text() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<CaptureForTesting> capture_;
};

}  // namespace vestrel::log
