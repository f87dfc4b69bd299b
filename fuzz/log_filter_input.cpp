// The log filter (VESTREL_LOG) on arbitrary text. The input is "spec\ntarget\nmessage": the
// filter is parsed from the first line and asked about the target at every level and about the
// message. Parsing must not fail, and a filter that shows a level must show every less verbose
// one and never go past its own most verbose level.
#include <fmt/format.h>

#include <vector>

#include "core/logging.hpp"
#include "inputs.hpp"

namespace vestrel::fuzz {

namespace {

std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const auto line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

std::string log_filter_input(std::string_view input) {
  std::string_view rest = input;
  const auto spec = take_line(rest);
  const auto target = take_line(rest);
  const auto message = rest;

  std::vector<std::string> warnings;
  auto parsed = log::Filter::parse(spec, warnings);
  for (const auto& w : warnings) {
    if (!w.starts_with("warning: ")) return fmt::format("a warning without its prefix: {}", w);
  }
  // The filter is moved into place when the logger is installed.
  log::Filter filter = std::move(parsed);

  using log::Level;
  bool shown_before = true;
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const bool shown = filter.enabled(level, target);
    if (shown && !shown_before) {
      return fmt::format("level {} shown while a less verbose one is not", static_cast<int>(level));
    }
    if (shown && level > filter.max_level()) {
      return fmt::format("level {} shown past the filter's most verbose level {}", static_cast<int>(level),
                         static_cast<int>(filter.max_level()));
    }
    shown_before = shown;
  }
  (void)filter.matches(message);
  (void)filter.matches(target);
  return {};
}

}  // namespace vestrel::fuzz
