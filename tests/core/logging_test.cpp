#include "core/logging.hpp"

#include <gtest/gtest.h>

namespace vestrel::log {
namespace {

// Counts how often the logger formats it.
struct CountsFormatting {
  int* count;
};

}  // namespace
}  // namespace vestrel::log

template <>
struct fmt::formatter<vestrel::log::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const vestrel::log::CountsFormatting& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace vestrel::log {
namespace {

struct FilterCase {
  const char* name;
  const char* spec;
  std::vector<std::pair<Level, const char*>> pass;
  std::vector<std::pair<Level, const char*>> block;
  std::vector<std::string> warnings;
};

TEST(LogFilter, DirectivesChooseLevelsByLongestPrefix) {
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

  const auto broken = Filter::parse("info/(", warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: invalid regex filter - ")) << warnings[0];
  EXPECT_TRUE(broken.matches("anything"));
  EXPECT_TRUE(broken.enabled(Level::Info, "vestrel"));
}

TEST(LogFormat, HeaderPaddingAndContinuationLines) {
  // 2026-03-01T18:05:09Z
  constexpr long long kTime = 1772388309;
  EXPECT_EQ(format_line(Level::Info, "vestrel", "Submitted 12 jobs. Exiting.", kTime, false),
            "[2026-03-01T18:05:09Z INFO  vestrel] Submitted 12 jobs. Exiting.\n");
  EXPECT_EQ(format_line(Level::Error, "vestrel::web", "a\nb\nc", kTime, false),
            "[2026-03-01T18:05:09Z ERROR vestrel::web] a\n    b\n    c\n");
  EXPECT_EQ(format_line(Level::Warn, "t", "w", kTime, false), "[2026-03-01T18:05:09Z WARN  t] w\n");
  const auto coloured = format_line(Level::Info, "t", "m", kTime, true);
  EXPECT_NE(coloured.find("\x1b[32mINFO \x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[90m[\x1b[0m"), std::string::npos);
}

TEST(LogCalls, DisabledRecordsAreNeitherFormattedNorWritten) {
  LogCapture capture("info");
  int formatted = 0;
  debug("vestrel", "hidden {}", CountsFormatting{&formatted});
  info("vestrel", "shown {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"shown x"});
  EXPECT_TRUE(log_enabled(Level::Info, "vestrel::processor"));
  EXPECT_FALSE(log_enabled(Level::Debug, "vestrel::processor"));
}

}  // namespace
}  // namespace vestrel::log
