// The generation marker: its display, the spacing rule, and the background task's bookkeeping.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/logging.hpp"
#include "run/stopping.hpp"
#include "web/generation_marker.hpp"
#include "web/job_api.hpp"

namespace vestrel::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using namespace std::chrono_literals;

// The time of day is in UTC and the offset is only stored beside it, not added: at(kDay, 9h, 3h)
// is 09:00 UTC, which displays as 12:00+03:00.
LocalTime at(sys_days day, nanoseconds time_of_day, seconds offset = 0s) {
  return {day + time_of_day, offset};
}

const sys_days kDay = sys_days{year{2025} / March / 1};

// The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 250 microseconds need six and
// print as .000250, half a second prints as .500. With an offset of -05:30, 03:00 UTC on 1 January
// becomes 21:30 on 31 December.
TEST(GenerationMarker, FormatsLocalTimeWithOffsetAndShortestExactFraction) {
  struct Case {
    const char* name;
    LocalTime time;
    const char* expected;
  };
  const Case cases[] = {
      {"half a second in UTC+3", at(kDay, 9h + 500ms, 3h), "2025-03-01T12:00:00.500+03:00"},
      {"whole second has no fraction", at(kDay, 9h, 3h), "2025-03-01T12:00:00+03:00"},
      {"UTC is +00:00, never Z", at(kDay, 18h + 5min + 9s), "2025-03-01T18:05:09+00:00"},
      {"one millisecond", at(kDay, 1ms), "2025-03-01T00:00:00.001+00:00"},
      {"microseconds", at(kDay, 250us), "2025-03-01T00:00:00.000250+00:00"},
      {"nanoseconds", at(kDay, 123456789ns), "2025-03-01T00:00:00.123456789+00:00"},
      {"negative offset moves the date back", at(sys_days{year{2025} / January / 1}, 3h, -(5h + 30min)),
       "2024-12-31T21:30:00-05:30"},
      {"offset with minutes", at(kDay, 0h, 5h + 45min), "2025-03-01T05:45:00+05:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339(c.time), c.expected);
  }
}

TEST(GenerationMarker, LocalNowCarriesTheZoneOffset) {
  // The format's offset must be the one the process's zone gives; with TZ unset in tests that is
  // usually UTC, so only check consistency with the C library.
  const LocalTime now = local_now();
  // The C library is asked about the same instant that local_now returned, not about a second
  // reading of the clock, so a change to or from summer time in between cannot upset the
  // comparison.
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(now.instant));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  EXPECT_EQ(now.utc_offset, seconds(tm.tm_gmtoff));
}

TEST(GenerationMarker, RefusesWithinFiveWholeSecondsAndWhenInTheFuture) {
  const LocalTime marker = at(kDay, 12h);
  struct Case {
    const char* name;
    std::optional<LocalTime> marker;
    // Distance from the marker to the new start; a negative value puts the marker in the future.
    nanoseconds after;
    bool allowed;
  };
  // The limit itself is allowed, one nanosecond less is not. A marker in the future refuses
  // however far ahead it is: at -10 s the gap is more than five seconds, but in the wrong
  // direction.
  const Case cases[] = {
      {"no marker", std::nullopt, 0ns, true},
      {"same instant", marker, 0ns, false},
      {"4.9 s later", marker, 4900ms, false},
      {"a nanosecond short of 5 s", marker, 5s - 1ns, false},
      {"5.0 s later", marker, 5s, true},
      {"a minute later", marker, 60s, true},
      {"half a second in the future", marker, -500ms, false},
      {"ten seconds in the future", marker, -10s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTime now = marker;
    now.instant += c.after;
    EXPECT_EQ(may_start_generation(c.marker, now), c.allowed);
  }
}

TEST(GenerationMarker, DifferencesUseInstantsNotLocalClockReadings) {
  // Same wall-clock reading in two zones, three hours apart in fact: the later start is allowed.
  const LocalTime first = at(kDay, 9h, 3h);    // 12:00 local
  const LocalTime second = at(kDay, 12h, 0s);  // 12:00 local too
  EXPECT_TRUE(may_start_generation(first, second));
  // With the roles swapped the marker lies three hours in the future, which refuses the start.
  EXPECT_FALSE(may_start_generation(second, first));
}

// All threads offer the same instant, so once one has set the marker the others are 0 s away from
// it and refused. This holds only if try_start checks and sets in one indivisible step.
TEST(GenerationMarker, OnlyOneOfManySimultaneousStartsWins) {
  GenerationMarker marker;
  const LocalTime now = at(kDay, 12h);
  constexpr int kThreads = 200;
  std::latch go(kThreads);
  std::atomic<int> accepted = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // No thread goes on until all 200 have arrived, which makes the calls to try_start collide
      // as much as possible.
      go.arrive_and_wait();
      if (marker.try_start(now)) ++accepted;
    });
  }
  // Destroying a jthread joins it, so the count is final when it is read below.
  threads.clear();
  EXPECT_EQ(accepted.load(), 1);
  ASSERT_TRUE(marker.value().has_value());
  EXPECT_EQ(marker.value()->instant, now.instant);
}

// A processing run that the test finishes when it likes: it waits on a timer the test cancels.
struct ControlledRuns {
  explicit ControlledRuns(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  // Timers stay here after their run has ended, so an index keeps naming the same run, in the
  // order the runs began. The coroutine shares ownership of its timer.
  std::vector<std::shared_ptr<asio::steady_timer>> pending;
  int started = 0;

  // The lambda is no coroutine itself; it hands the pointer to a static one, which keeps it as a
  // parameter in its own frame. A run therefore does not depend on the lambda living on, only on
  // this object.
  ProcessingRun runner() {
    return [this](const Config&) { return run(this); };
  }
  static asio::awaitable<Result<std::vector<SubmittedJob>>> run(ControlledRuns* self) {
    auto timer = std::make_shared<asio::steady_timer>(self->io, steady_clock::time_point::max());
    self->pending.push_back(timer);
    ++self->started;
    // The timer never expires by itself, so only cancel ends the wait. as_tuple returns the
    // cancellation as a value instead of throwing it, and the run goes on to report its one job.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::vector<SubmittedJob>{{"uid-1", "a.mov"}};
  }
  // Cancelling only queues the waiting coroutine; poll then runs it to its end without blocking.
  // The run must have begun, or at throws because there is no such timer yet.
  void finish(std::size_t i) {
    pending.at(i)->cancel();
    io.poll();
  }
};

TEST(GenerationMarker, SecondRunAfterFiveSecondsAndTheFirstToFinishClearsTheMarker) {
  log::LogCapture capture("info");
  asio::io_context io;
  ControlledRuns runs(io);
  WebState state;
  const LocalTime t0 = at(kDay, 12h);
  auto later = [&](nanoseconds d) { return LocalTime{t0.instant + d, 0s}; };

  EXPECT_TRUE(start_generation(io.get_executor(), state, t0, runs.runner()));
  EXPECT_FALSE(start_generation(io.get_executor(), state, later(1s), runs.runner()));
  EXPECT_TRUE(start_generation(io.get_executor(), state, later(5s), runs.runner()));
  // Starting a generation only queues its task; this poll runs both as far as their timers, which
  // is when started goes up.
  io.poll();
  EXPECT_EQ(runs.started, 2);
  EXPECT_EQ(state.last_generation->value()->instant, later(5s).instant);

  runs.finish(0);  // the first run ends while the second still runs
  EXPECT_FALSE(state.last_generation->value().has_value());
  // Just one second after the second start, yet allowed: the end of the first run cleared the
  // marker, although it held the second run's time.
  EXPECT_TRUE(start_generation(io.get_executor(), state, later(6s), runs.runner()));
  io.poll();
  EXPECT_EQ(runs.started, 3);
  runs.finish(1);
  runs.finish(2);
  // One line for each of the three runs that started; the refused start adds none.
  EXPECT_EQ(capture.messages(), std::vector<std::string>(3, "Generation completed, 1 jobs submitted"));
}

TEST(GenerationMarker, WithSkippingOnNoSecondRunStartsWhileOneIsGoing) {
  log::LogCapture capture("info");
  asio::io_context io;
  ControlledRuns runs(io);
  WebState state;
  state.config.skip_existing_jobs = true;
  const LocalTime t0 = at(kDay, 12h);
  auto later = [&](nanoseconds d) { return LocalTime{t0.instant + d, 0s}; };

  EXPECT_TRUE(start_generation(io.get_executor(), state, t0, runs.runner()));
  io.poll();
  // The 5-second rule would allow it; the run in progress holds the queue for itself.
  EXPECT_FALSE(start_generation(io.get_executor(), state, later(1h), runs.runner()));
  runs.finish(0);
  // Accepted with the same time that was refused above, so what changed is that the first run has
  // ended.
  EXPECT_TRUE(start_generation(io.get_executor(), state, later(1h), runs.runner()));
  io.restart();  // it ran out of work when the first run ended
  io.poll();
  EXPECT_EQ(runs.started, 2);
  runs.finish(1);
}

TEST(GenerationTask, CountedInFlightUntilItEndsAndRefusedOnceTheShutdownBegan) {
  log::LogCapture capture("info");
  asio::io_context io;
  ControlledRuns runs(io);
  WebState state;
  const LocalTime t0 = at(kDay, 12h);
  ASSERT_TRUE(start_generation(io.get_executor(), state, t0, runs.runner()));
  io.poll();
  EXPECT_EQ(state.in_flight->count(), 1u);

  // The shutdown asks for a stop, but these runs do not watch the token. The first one stays in
  // flight until the test finishes it, which lets the count be seen dropping to 0.
  state.in_flight->begin_shutdown();
  EXPECT_TRUE(state.in_flight->stop_token().stop_requested());
  // Long after the first start, yet refused, and the marker still holds the first run only.
  EXPECT_FALSE(start_generation(io.get_executor(), state, LocalTime{t0.instant + 1h, 0s}, runs.runner()));
  io.poll();
  EXPECT_EQ(runs.started, 1);
  EXPECT_EQ(state.last_generation->value()->instant, t0.instant);

  runs.finish(0);
  EXPECT_EQ(state.in_flight->count(), 0u);
  EXPECT_FALSE(state.last_generation->value().has_value());
}

asio::awaitable<Result<std::vector<SubmittedJob>>> two_jobs(const Config&) {
  co_return std::vector<SubmittedJob>{{"a", "a.mov"}, {"b", "b.mov"}};
}
asio::awaitable<Result<std::vector<SubmittedJob>>> missing_sheet(const Config&) {
  co_return fail("Sheet 'Start' not found");
}
asio::awaitable<Result<std::vector<SubmittedJob>>> stopped(const Config&) {
  co_return std::unexpected(stopped_during_submission(2, 6));
}
// The co_return is never reached, but it makes this function a coroutine: the exception is raised
// when the run is awaited, not when the function is called.
asio::awaitable<Result<std::vector<SubmittedJob>>> throws(const Config&) {
  throw std::runtime_error("bad_alloc in disguise");
  co_return std::vector<SubmittedJob>{};
}

TEST(GenerationTask, LogsTheOutcomeAndAlwaysClearsTheMarker) {
  struct Case {
    const char* name;
    ProcessingRun run;
    std::string line;
  };
  const Case cases[] = {
      {"success", two_jobs, "INFO  vestrel::web] Generation completed, 2 jobs submitted"},
      {"failure", missing_sheet, "ERROR vestrel::web] Generation failed: Sheet 'Start' not found"},
      // The run's own line is the only one: a stop for the shutdown is no failure.
      {"stopped", stopped, "WARN  vestrel::processor] Stopped by signal after submitting 2 of 6 jobs"},
      {"exception", throws, "ERROR vestrel::web] Generation failed: bad_alloc in disguise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture capture("info");
    asio::io_context io;
    // The task clears the marker but does not set it, so the test sets it first, as a start would;
    // otherwise the check for an empty marker would prove nothing.
    auto marker = std::make_shared<GenerationMarker>();
    ASSERT_TRUE(marker->try_start(local_now()));
    // detached discards an exception that leaves the coroutine, so the log line and the cleared
    // marker are what shows that the task handled it.
    asio::co_spawn(io, run_generation_task(Config{}, marker, c.run), asio::detached);
    io.run();
    EXPECT_FALSE(marker->value().has_value());
    // Exactly one line in each case; in the stopped case it comes from the processor's logger, so
    // the task must add none of its own.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(c.line), std::string::npos) << capture.lines()[0];
  }
}

// Comparing whole strings fixes the order of the keys and the absence of blanks. Quotes inside the
// URL must be escaped, or the body would no longer be valid JSON.
TEST(StatusBody, IsCompactWithTheMarkerOrNull) {
  EXPECT_EQ(status_json(std::nullopt, "http://render:3050/api/v1/jobs"),
            R"({"last_generation":null,"nexrender_api":"http://render:3050/api/v1/jobs"})");
  EXPECT_EQ(
      status_json(at(kDay, 9h + 500ms, 3h), "http://h/jobs?a=1&b=\"2\""),
      R"({"last_generation":"2025-03-01T12:00:00.500+03:00","nexrender_api":"http://h/jobs?a=1&b=\"2\""})");
}

}  // namespace
}  // namespace vestrel::web
