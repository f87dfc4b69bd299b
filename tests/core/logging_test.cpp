/*
 * Covers the logger from the filter's directives to the line on screen. The filter and the line
 * format are tested as plain functions of their input, then the logging calls through a capture
 * with a filter of its own, and last the whole logger on a pseudo-terminal, where several threads
 * log while a status line is redrawn. CountsFormatting and its formatter show whether a record's
 * arguments were formatted at all.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "terminal.hpp"

namespace vestrel::log {
namespace {

// Counts how often the logger formats it.
struct CountsFormatting {
  // A pointer, because the formatter gets the object as const and can still count through it.
  int* count;
};

}  // namespace
}  // namespace vestrel::log

// A specialization of a template from fmt can't be declared inside the vestrel namespaces, so they
// are closed above and reopened below. Inheriting from the string_view formatter supplies the
// parsing of the format spec.
template <>
struct fmt::formatter<vestrel::log::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const vestrel::log::CountsFormatting& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace vestrel::log {
namespace {

// Each pair in pass must be enabled and each in block disabled. The warnings are compared as a
// whole, so an empty list demands that there are none.
struct FilterCase {
  const char* name;
  const char* spec;
  std::vector<std::pair<Level, const char*>> pass;
  std::vector<std::pair<Level, const char*>> block;
  std::vector<std::string> warnings;
};

TEST(LogFilter, DirectivesChooseLevelsByLongestPrefix) {
  // Bad input is dropped at different scales: an unreadable level or a second equals sign costs
  // that directive, but too many slashes cost the whole spec, so "info/a/b" lets Error through and
  // not Info. Targets match as plain text without regard to "::", which is why "vestrel=off" also
  // silences "vestrelx".
  const std::vector<FilterCase> cases = {
      {"default info",
       "info",
       {{Level::Info, "vestrel"}, {Level::Warn, "vestrel::web"}, {Level::Error, "other"}},
       {{Level::Debug, "vestrel"}, {Level::Trace, "vestrel::synology"}},
       {}},
      {"warn hides info", "warn", {{Level::Warn, "vestrel"}}, {{Level::Info, "vestrel"}}, {}},
      {"target override",
       "info,vestrel::synology=debug",
       {{Level::Debug, "vestrel::synology"}, {Level::Info, "vestrel::web"}},
       {{Level::Debug, "vestrel::web"}, {Level::Trace, "vestrel::synology"}},
       {}},
      {"empty spec lets only errors pass", "", {{Level::Error, "vestrel"}}, {{Level::Warn, "vestrel"}}, {}},
      {"unreadable level is skipped",
       "nonsense=verbose",
       {{Level::Error, "nonsense"}},
       {{Level::Warn, "nonsense"}, {Level::Info, "vestrel"}},
       {"warning: invalid logging spec 'verbose', ignoring it"}},
      {"two equals signs",
       "a=b=c",
       {},
       {{Level::Warn, "a"}},
       {"warning: invalid logging spec 'a=b=c', ignoring it"}},
      {"bare target means every level",
       "vestrel::web",
       {{Level::Trace, "vestrel::web::x"}},
       {{Level::Error, "vestrel"}},
       {}},
      {"target with empty level", "vestrel=", {{Level::Trace, "vestrel"}}, {}, {}},
      {"level names are case-insensitive, blanks trimmed",
       " DEBUG , vestrel::web = Off ",
       {{Level::Debug, "vestrel"}},
       {{Level::Error, "vestrel::web"}},
       {}},
      {"prefix is plain text",
       "vestrel=off,info",
       {{Level::Info, "other"}},
       {{Level::Error, "vestrelx"}},
       {}},
      {"later directive for a target wins",
       "vestrel=error,vestrel=debug",
       {{Level::Debug, "vestrel"}},
       {},
       {}},
      {"too many slashes",
       "info/a/b",
       {{Level::Error, "vestrel"}},
       {{Level::Info, "vestrel"}},
       {"warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    const auto filter = Filter::parse(c.spec, warnings);
    EXPECT_EQ(warnings, c.warnings);
    for (const auto& [level, target] : c.pass) EXPECT_TRUE(filter.enabled(level, target)) << target;
    for (const auto& [level, target] : c.block) EXPECT_FALSE(filter.enabled(level, target)) << target;
  }
}

TEST(LogFilter, MessagePattern) {
  std::vector<std::string> warnings;
  const auto filter = Filter::parse("info/job \\d+", warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(filter.matches("submitted job 12 now"));
  EXPECT_FALSE(filter.matches("submitted job x"));

  // Parsing appends to the caller's list, which the first spec left empty, so exactly one warning
  // is expected. A broken pattern is dropped while the level in front of it still applies.
  const auto broken = Filter::parse("info/(", warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: invalid regex filter - ")) << warnings[0];
  EXPECT_TRUE(broken.matches("anything"));
  EXPECT_TRUE(broken.enabled(Level::Info, "vestrel"));
}

TEST(LogFormat, HeaderPaddingAndContinuationLines) {
  // 2026-03-01T18:05:09Z
  constexpr long long kTime = 1772388309;
  // Level names are padded to five characters, so INFO is followed by two spaces and ERROR by one.
  // Later lines of a message are indented by four.
  EXPECT_EQ(format_line(Level::Info, "vestrel", "Submitted 12 jobs. Exiting.", kTime, false),
            "[2026-03-01T18:05:09Z INFO  vestrel] Submitted 12 jobs. Exiting.\n");
  EXPECT_EQ(format_line(Level::Error, "vestrel::web", "a\nb\nc", kTime, false),
            "[2026-03-01T18:05:09Z ERROR vestrel::web] a\n    b\n    c\n");
  EXPECT_EQ(format_line(Level::Warn, "t", "w", kTime, false), "[2026-03-01T18:05:09Z WARN  t] w\n");
  const auto coloured = format_line(Level::Info, "t", "m", kTime, true);
  // The colour codes enclose the padding too, hence the blank before the reset.
  EXPECT_NE(coloured.find("\x1b[32mINFO \x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[90m[\x1b[0m"), std::string::npos);
}

TEST(LogCalls, DisabledRecordsAreNeitherFormattedNorWritten) {
  LogCapture capture("info");
  int formatted = 0;
  // Debug is below the capture's level, so this call must leave the counter at 0; the next one
  // brings it to 1.
  debug("vestrel", "hidden {}", CountsFormatting{&formatted});
  info("vestrel", "shown {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"shown x"});
  EXPECT_TRUE(log_enabled(Level::Info, "vestrel::processor"));
  EXPECT_FALSE(log_enabled(Level::Debug, "vestrel::processor"));
}

// A text logged as it is goes the way of a formatted record: the same level and target
// directives, the same message pattern, the same line, in the order of the calls.
TEST(LogCalls, ReadyTextsAreFilteredAndOrderedAsFormattedRecords) {
  // "trace/kept" lets every level through but only texts containing "kept", and "off" must silence
  // even the error records.
  const char* const filters[] = {"info", "warn", "warn,vestrel::web=trace", "trace/kept", "off"};
  const std::pair<Level, const char*> records[] = {{Level::Warn, "vestrel"},
                                                   {Level::Info, "vestrel"},
                                                   {Level::Debug, "vestrel::web"},
                                                   {Level::Error, "t"}};
  for (const char* filter : filters) {
    SCOPED_TRACE(filter);
    const auto log_all = [&](bool ready) {
      LogCapture capture(filter);
      for (const auto& [level, target] : records) {
        for (const char* text : {"kept one", "dropped\nnext"}) {
          if (ready) {
            write_text(level, target, text);
          } else {
            write(level, target, "{}", text);
          }
          // A formatted record follows each text in both runs, so a ready text that overtook or
          // fell behind its neighbours would change the list.
          error("vestrel", "kept between");
        }
      }
      std::vector<std::string> lines = capture.lines();
      // The two runs happen at different times, so the stamp goes and the comparison starts at the
      // level.
      for (auto& line : lines) line.erase(0, line.find(' '));  // the time stamp
      return lines;
    };
    EXPECT_EQ(log_all(true), log_all(false));
  }
}

// The status line on a real (pseudo-)terminal 40 columns wide: records from four threads while the
// line is redrawn as fast as it can be, and nothing of the two ever mixed up.
TEST(LogStatusLine, RecordsFromEveryThreadStayWholeAboveTheLine) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 250;
  constexpr int kDraws = 2000;
  struct Case {
    const char* name;
    const char* progress;  // VESTREL_PROGRESS, nullptr: unset
    bool shown;
  };
  const Case cases[] = {{"unset", nullptr, true}, {"auto", "auto", true}, {"OFF", "OFF", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback's result arrives as run.status: 10 if it got the status line, 20 if not, and 3
    // or 4 if one of the two claim checks failed.
    const auto run = testing::run_on_terminal(
        [&] {
          ::setenv("VESTREL_LOG", "info", 1);
          ::setenv("VESTREL_LOG_STYLE", "never", 1);
          // The environment is changed before any thread starts, since setenv must not run
          // alongside threads reading it.
          if (c.progress != nullptr) {
            ::setenv(std::string(kProgressVariable).c_str(), c.progress, 1);
          } else {
            ::unsetenv(std::string(kProgressVariable).c_str());
          }
          init_logging();
          auto line = StatusLine::claim();
          if (line && StatusLine::claim()) return 3;  // one holder at a time
          std::vector<std::thread> threads;
          for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing its
            // variable.
            threads.emplace_back([t] {
              for (int i = 0; i < kRecords; ++i)
                info("test", "thread {} record {} {}", t, i, std::string(60, 'x'));
            });
          }
          for (int i = 0; line && i < kDraws; ++i) {
            line->show(fmt::format("Submitting {}/{} [{}]", i, kDraws, std::string(20, '=')));
          }
          // Joining first keeps the status line held until the last record is written, and makes
          // "done" the final line.
          for (auto& t : threads) t.join();
          const bool had_line = line != nullptr;
          line.reset();
          if (had_line && !StatusLine::claim()) return 4;  // free again once its holder is gone
          info("test", "done");
          return had_line ? 10 : 20;
        },
        40);
    EXPECT_EQ(run.status, c.shown ? 10 : 20);
    const auto screen = testing::read_status_screen(run.screen);
    // The whole line must match, so a leftover piece of the status line or of another record fails
    // it.
    const std::regex record(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  test\] thread (\d) record (\d+) x{60})");
    std::set<std::string> seen;
    // Stops before the last line, which is "done". Adding to i instead of subtracting from the
    // size keeps an empty screen from wrapping round.
    for (std::size_t i = 0; i + 1 < screen.lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(screen.lines[i], m, record)) << "line " << i << ": " << screen.lines[i];
      // A repeated record fails here, a lost one at the count below: 4 threads of 250 records make
      // 1000 different keys.
      EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << screen.lines[i];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
    ASSERT_FALSE(screen.lines.empty());
    EXPECT_TRUE(screen.lines.back().ends_with("INFO  test] done")) << screen.lines.back();
    EXPECT_TRUE(screen.ends_erased);
    if (!c.shown) {
      EXPECT_EQ(run.screen.find('\x1b'), std::string::npos);
      continue;
    }
    EXPECT_EQ(screen.draws, static_cast<std::size_t>(kDraws));
    // Cut to one column less than the terminal, so that it never wraps.
    const std::regex status(R"(Submitting \d+/2000 \[=*)");
    // Even the shortest status, "Submitting 0/2000" with its bar, is 40 characters long, so each
    // one is cut to 39 and the pattern needs no closing bracket.
    for (const auto& s : screen.statuses) {
      EXPECT_TRUE(std::regex_match(s, status)) << s;
      EXPECT_LE(s.size(), 39u) << s;
    }
    // The last draw has i = 1999 and would be 43 characters long; the cut leaves 17 of the 20
    // equals signs.
    EXPECT_EQ(screen.statuses.back(),
              std::string("Submitting 1999/2000 [====================]").substr(0, 39));
  }
}

}  // namespace
}  // namespace vestrel::log
