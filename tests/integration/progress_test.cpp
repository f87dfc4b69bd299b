// The submission's progress line of the vestrel program in one-time mode: on a (pseudo-)terminal,
// below the log lines, redrawn at most ten times a second and gone at the end; never when
// VESTREL_PROGRESS=off or when standard error is not a terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "fake_nas.hpp"
#include "fixture_schedule.hpp"
#include "node_peer.hpp"
#include "process.hpp"
#include "program_output.hpp"
#include "terminal.hpp"

namespace vestrel::testing {
namespace {

using synology_test::FakeNas;

// A whole log line as the logger writes it without colours.
const std::regex kLogLine(
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) [^\]\x1b]+\] [^\x1b\r]*)");
// "Submitting 7/15 [=========>          ] 31 jobs/s, 1 s left"; rate and time once a job is done.
const std::regex kStatus(
    R"(Submitting (\d+)/15 \[[=> ]{20}\]( \d+(\.\d)? jobs/s, (\d+ s|\d+ min \d\d s|\d+ h \d\d min) left)?)");

TEST(ProgressLine, OnATerminalOnlyAndNeverInTheWayOfTheLog) {
  FakeNas nas({"--workbook", kScheduleWorkbook.string()});
  // Slow enough for a few redraws, quick enough that an unthrottled line would redraw per job.
  NodePeer standin("render_standin.js", {"--config", R"({"delay_ms":15})"});
  auto env = fixture_run_env(nas.base_url(), standin.url("/api/v1/jobs"));
  env["VESTREL_LOG_STYLE"] = "never";
  TempDir cwd;

  struct Case {
    const char* name;
    bool terminal;
    const char* progress;  // VESTREL_PROGRESS, nullptr: unset
    bool shown;
  };
  const Case cases[] = {
      {"terminal", true, nullptr, true},
      {"terminal, progress off", true, "off", false},
      {"pipe", false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nas.reset();
    auto options = ProcessOptions{.argv = {vestrel_binary()}, .env = env, .cwd = cwd.path()};
    options.env["VESTREL_PROGRESS"] = c.progress ? std::optional<std::string>(c.progress) : std::nullopt;
    std::string screen;
    int status = -1;
    double seconds = 0;
    if (c.terminal) {
      const auto run = run_on_terminal(options, 120);
      screen = run.screen;
      status = run.status;
      seconds = std::chrono::duration<double>(run.took).count();
    } else {
      const auto run = testing::run(options);
      screen = run.err;
      status = run.status;
    }
    ASSERT_EQ(status, 0) << screen;

    const auto parsed = read_status_screen(screen);
    std::size_t submitting = 0;
    for (const auto& line : parsed.lines) {
      EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
      if (line.find("] Submitting job: ") != std::string::npos) ++submitting;
    }
    EXPECT_EQ(submitting, 15u);
    ASSERT_FALSE(parsed.lines.empty());
    EXPECT_TRUE(parsed.lines.back().ends_with("] Submitted 15 jobs. Exiting.")) << parsed.lines.back();
    EXPECT_TRUE(parsed.ends_erased);
    if (!c.shown) {
      EXPECT_TRUE(parsed.statuses.empty());
      EXPECT_EQ(screen.find('\x1b'), std::string::npos);
      continue;
    }

    ASSERT_FALSE(parsed.statuses.empty());
    EXPECT_EQ(parsed.statuses.front(), "Submitting 0/15 [>                   ]");
    unsigned long last = 0;
    bool rated = false;
    for (const auto& text : parsed.statuses) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, kStatus)) << text;
      EXPECT_GE(std::stoul(m[1]), last) << text;
      last = std::stoul(m[1]);
      rated = rated || m[2].matched;
    }
    EXPECT_TRUE(rated) << "the rate and the time left once jobs are done";
    // At most ten redraws a second, the first one included.
    EXPECT_LE(static_cast<double>(parsed.draws), 1 + seconds * 10)
        << parsed.draws << " in " << seconds << " s";
    // The line is gone once the loop has ended: nothing of it follows the run's last lines.
    const auto logout = screen.find("] Session terminated successfully");
    ASSERT_NE(logout, std::string::npos);
    EXPECT_EQ(screen.find("Submitting ", logout), std::string::npos);
  }
}

}  // namespace
}  // namespace vestrel::testing
