#include "core/logging.hpp"

#include <re2/re2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/secrets.hpp"

namespace vestrel::log {

struct Filter::Pattern {
  explicit Pattern(std::string_view text) : re(text, RE2::Quiet) {}
  RE2 re;
};

Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

namespace {

// What is trimmed around a directive and its parts: line breaks as well as blanks.
constexpr std::string_view kSpecBlanks = " \t\r\n";

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii::lower(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>& warnings) {
  Filter filter;
  std::string_view directives_text = spec;
  if (const auto slash = spec.find('/'); slash != std::string_view::npos) {
    if (spec.find('/', slash + 1) != std::string_view::npos) {
      warnings.push_back(
          fmt::format("warning: invalid logging spec '{}' (too many '/'s), ignoring it", spec));
      return filter;
    }
    directives_text = spec.substr(0, slash);
    auto pattern = std::make_unique<Pattern>(spec.substr(slash + 1));
    if (pattern->re.ok()) {
      filter.pattern_ = std::move(pattern);
    } else {
      warnings.push_back(fmt::format("warning: invalid regex filter - {}, ignoring it", pattern->re.error()));
    }
  }

  std::vector<Directive> directives;
  // Where each target's directive is, so that a long filter is read in linear time.
  std::unordered_map<std::string, std::size_t> position;
  const auto add = [&](std::string target, Level level) {
    // A later directive for the same target replaces the earlier one.
    const auto [at, fresh] = position.try_emplace(target, directives.size());
    if (fresh) {
      directives.push_back({std::move(target), level});
    } else {
      directives[at->second].level = level;
    }
  };
  std::size_t start = 0;
  while (start <= directives_text.size()) {
    auto comma = directives_text.find(',', start);
    if (comma == std::string_view::npos) comma = directives_text.size();
    const auto directive = ascii::trim(directives_text.substr(start, comma - start), kSpecBlanks);
    start = comma + 1;
    if (directive.empty()) continue;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        add("", *level);
      } else {
        add(std::string(directive), Level::Trace);
      }
    } else if (directive.find('=', eq + 1) != std::string_view::npos) {
      warnings.push_back(fmt::format("warning: invalid logging spec '{}', ignoring it", directive));
    } else {
      const auto target = ascii::trim(directive.substr(0, eq), kSpecBlanks);
      const auto level_text = ascii::trim(directive.substr(eq + 1), kSpecBlanks);
      if (level_text.empty()) {
        add(std::string(target), Level::Trace);
      } else if (auto level = parse_level(level_text)) {
        add(std::string(target), *level);
      } else {
        warnings.push_back(fmt::format("warning: invalid logging spec '{}', ignoring it", level_text));
      }
    }
  }

  if (directives.empty()) return filter;  // only ERROR passes
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.max_level_ = Level::Off;
  for (const auto& d : directives) filter.max_level_ = std::max(filter.max_level_, d.level);
  filter.directives_ = std::move(directives);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (directives_.empty()) return level <= Level::Error;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return level <= d.level;
  }
  return false;
}

bool Filter::matches(std::string_view message) const {
  return !pattern_ || RE2::PartialMatch(message, pattern_->re);
}

namespace {

// "2026-03-01T18:05:09Z" for a UTC second. Records come in bursts within one second, so each
// thread keeps the last one it formatted.
std::string_view utc_stamp(long long unix_seconds) {
  thread_local long long cached_second = -1;
  thread_local char cached[32];
  if (unix_seconds != cached_second) {
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    gmtime_r(&t, &tm);
    fmt::format_to_n(cached, sizeof cached, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = unix_seconds;
  }
  return {cached, 20};
}

// format_line's record appended to `out`.
void append_line(std::string& out,
                 Level level,
                 std::string_view target,
                 std::string_view message,
                 long long unix_seconds,
                 bool colour) {
  static constexpr std::string_view kNames[] = {"OFF  ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  static constexpr std::string_view kColours[] = {"",         "\x1b[1;31m", "\x1b[33m",
                                                  "\x1b[32m", "\x1b[34m",   "\x1b[36m"};
  const auto index = static_cast<std::size_t>(level);
  out.reserve(out.size() + 64 + target.size() + message.size());
  out += colour ? "\x1b[90m[\x1b[0m" : "[";
  out += utc_stamp(unix_seconds);
  out += ' ';
  if (colour) out += kColours[index];
  out += kNames[index];
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += target;
  out += colour ? "\x1b[90m]\x1b[0m" : "]";
  out += ' ';
  // Continuation lines are indented under the header.
  for (std::size_t start = 0;;) {
    const auto nl = message.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(message.substr(start));
      break;
    }
    out.append(message.substr(start, nl + 1 - start));
    out += "    ";
    start = nl + 1;
  }
  out += '\n';
}

}  // namespace

std::string format_line(
    Level level, std::string_view target, std::string_view message, long long unix_seconds, bool colour) {
  std::string out;
  append_line(out, level, target, message, unix_seconds, colour);
  return out;
}

namespace detail {
std::atomic<int> max_level{static_cast<int>(Level::Off)};
}

namespace {

struct Logger {
  Filter filter;
  bool colour = false;
  std::function<void(std::string_view)> sink;  // tests only; standard error otherwise
};

std::shared_mutex logger_mutex;  // guards `logger`; writers only at installation
std::unique_ptr<Logger> logger;
std::unique_ptr<Logger> saved_logger;  // the real logger while a test capture is active
std::mutex stderr_mutex;               // orders every write to standard error, and guards status_text
bool installed = false;

// The status line: whether it may exist (set once by init_logging, before any thread reads it),
// whether someone holds it, and its text (empty: not on screen).
bool status_supported = false;
std::atomic<bool> status_claimed{false};
std::string status_text;
// Back to the start of the status line and erase it; the cursor stays at the end of that line
// while it is shown, since it ends without a line break.
constexpr std::string_view kEraseLine = "\r\x1b[K";

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool colour_wanted() {
  const char* style = std::getenv(std::string(kStyleVariable).c_str());
  const std::string_view choice = style ? style : "auto";
  if (choice == "always") return true;
  if (choice == "never") return false;
  if (const char* force = std::getenv("CLICOLOR_FORCE");
      force != nullptr && *force != '\0' && std::string_view(force) != "0")
    return true;
  if (env_set("NO_COLOR")) return false;
  return ::isatty(STDERR_FILENO) == 1;
}

bool progress_wanted() {
  const char* value = std::getenv(std::string(kProgressVariable).c_str());
  if (value == nullptr) return true;
  return !ascii::iequals(value, "off");
}

// Caller holds stderr_mutex.
void write_all(std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_mutex);
  if (status_text.empty()) {
    write_all(text);
    return;
  }
  // The record takes the status line's row and the line is drawn again below it, in one write so
  // that the terminal never shows the record without the line or the line twice.
  std::string out;
  out.reserve(kEraseLine.size() + text.size() + status_text.size());
  out += kEraseLine;
  out += text;
  out += status_text;
  write_all(out);
}

// The terminal's width in columns, 0 when it does not say.
std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void install(std::unique_ptr<Logger> next) {
  std::unique_lock lock(logger_mutex);
  logger = std::move(next);
  detail::max_level.store(static_cast<int>(logger ? logger->filter.max_level() : Level::Off));
}

}  // namespace

void init_logging() {
  if (installed) {
    std::fputs("init_logging called twice\n", stderr);
    std::abort();
  }
  installed = true;
  const char* spec = std::getenv(std::string(kFilterVariable).c_str());
  std::vector<std::string> warnings;
  auto next = std::make_unique<Logger>();
  next->filter = Filter::parse(spec ? spec : "info", warnings);
  next->colour = colour_wanted();
  status_supported = ::isatty(STDERR_FILENO) == 1 && progress_wanted();
  for (const auto& w : warnings) write_stderr(w + "\n");
  install(std::move(next));
}

bool log_enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
  std::shared_lock lock(logger_mutex);
  return logger && logger->filter.enabled(level, target);
}

namespace {

// Caller holds logger_mutex (shared) and has found `logger` set and the record enabled.
void emit_locked(Level level, std::string_view target, std::string_view message) {
  // No record carries a secret, whoever formatted it; the pattern sees the masked text, so that
  // it cannot tell a secret's characters either.
  std::string masked;
  if (secrets::needs_mask(message)) {
    masked = secrets::mask(message);
    message = masked;
  }
  if (!logger->filter.matches(message)) return;
  const auto now = static_cast<long long>(std::time(nullptr));
  // Each thread builds its records in one buffer of its own, so that a record costs no
  // allocation once the buffer has grown to the longest line. Nothing logs while it is in use:
  // a sink runs under the logger's lock, where logging is not allowed.
  thread_local std::string line;
  line.clear();
  append_line(line, level, target, message, now, !logger->sink && logger->colour);
  if (logger->sink) {
    logger->sink(line);
  } else {
    write_stderr(line);
  }
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_lock lock(logger_mutex);
  if (logger) emit_locked(level, target, message);
}

void emit_if_enabled(Level level, std::string_view target, std::string_view message) {
  std::shared_lock lock(logger_mutex);
  if (logger && logger->filter.enabled(level, target)) emit_locked(level, target, message);
}

}  // namespace detail

std::unique_ptr<StatusLine> StatusLine::claim() {
  if (!status_supported || status_claimed.exchange(true, std::memory_order_acq_rel)) return nullptr;
  return std::unique_ptr<StatusLine>(new StatusLine());
}

StatusLine::~StatusLine() {
  erase_status_line();
  status_claimed.store(false, std::memory_order_release);
}

void StatusLine::show(std::string_view text) {
  // A line as wide as the terminal makes some terminals wrap; one column less never does.
  if (const auto columns = terminal_columns(); columns > 1 && text.size() > columns - 1) {
    text = text.substr(0, columns - 1);
  }
  std::lock_guard lock(stderr_mutex);
  std::string out;
  out.reserve(kEraseLine.size() + text.size());
  out += kEraseLine;
  out += text;
  write_all(out);
  status_text.assign(text);
}

void erase_status_line() {
  std::lock_guard lock(stderr_mutex);
  if (status_text.empty()) return;
  write_all(kEraseLine);
  status_text.clear();
}

CaptureForTesting::CaptureForTesting(std::string_view filter_spec,
                                     std::function<void(std::string_view)> sink) {
  std::vector<std::string> warnings;
  auto next = std::make_unique<Logger>();
  next->filter = Filter::parse(filter_spec, warnings);
  next->sink = std::move(sink);
  {
    std::unique_lock lock(logger_mutex);
    saved_logger = std::move(logger);
  }
  install(std::move(next));
}

CaptureForTesting::~CaptureForTesting() {
  std::unique_ptr<Logger> previous;
  {
    std::unique_lock lock(logger_mutex);
    previous = std::move(saved_logger);
  }
  install(std::move(previous));
}

struct LogCapture::Shared {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(std::string_view filter_spec) : shared_(std::make_shared<Shared>()) {
  capture_ = std::make_unique<CaptureForTesting>(filter_spec, [shared = shared_](std::string_view line) {
    std::lock_guard lock(shared->mutex);
    shared->lines.emplace_back(line);
  });
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto line : lines()) {
    const auto end = line.find("] ");
    if (end != std::string::npos) line.erase(0, end + 2);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l;
  return out;
}

}  // namespace vestrel::log
