/*
 * Records runs and their jobs through the journal's calls and checks that they read back whole, in
 * order and under the right run. A run goes through begin_run, record_job and finish_run; its jobs
 * wait in a buffer until the 64th, a flush, the run's end or the journal's closing writes them.
 * Each test works in a temporary folder of its own, and several open a second journal on the same
 * file to stand for another process. Later tests turn to retention, lookup by uid, calls that are
 * refused, and threads sharing one journal.
 */
#include "journal/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "journal_fixtures.hpp"
#include "process.hpp"

namespace vestrel::journal {
namespace {

using testing::at_ms;
using testing::completed_at;
using testing::job_numbered;
using testing::open_journal;
using testing::query_integer;

TEST(Journal, RunWithItsJobsReadsBackAsRecorded) {
  const vestrel::testing::TempDir dir("journal");
  const std::string path = (dir.path() / "journal.db").string();
  // Every part of the end is filled in, and the texts hold line breaks, quotes and Cyrillic, which
  // have to come back unchanged.
  RunEnd end{
      .ended = at_ms(1'700'000'012'345),
      .outcome = Outcome::failed,
      .exit_status = 1,
      .error_report = "Error: Failed to list render server jobs\n\nCaused by:\n    connection refused\n",
      .error_hint = "Is the render server running?",
      .counts = {.rows_read = 120,
                 .jobs_planned = 39,
                 .jobs_submitted = 2,
                 .jobs_skipped_existing = 30,
                 .teams_without_logo = 2},
      .teams_without_logo = {"Команда Х (Хоккей)", "Team 'Y' (Football)"}};
  // Number 4 also brings an empty away_team, since 4 % 4 is 0, so a job of one team is covered
  // along with the one without a uid.
  std::vector<JobEntry> jobs = {job_numbered(1), job_numbered(2), job_numbered(4)};
  jobs[2].uid.clear();  // a job of which the render server gave no uid
  RunId id = 0;
  {
    Journal journal = open_journal(path);
    // These times need more than 32 bits and end in odd milliseconds, so a value cut short or
    // rounded to seconds would show.
    id = journal.begin_run(StartedHow::dashboard, "render-host", 4242, at_ms(1'700'000'000'001)).value();
    for (const auto& job : jobs) ASSERT_TRUE(journal.record_job(id, job));
    ASSERT_TRUE(journal.finish_run(id, end));
  }
  // Read back by a new process's journal, from the file alone.
  Journal journal = open_journal(path);
  // The outer result says whether the read worked, the optional inside it whether the file has
  // such a run.
  const auto detail = journal.run(id).value();
  ASSERT_TRUE(detail.has_value());
  const RunSummary& run = detail->summary;
  EXPECT_EQ(run.id, id);
  EXPECT_EQ(run.started_how, StartedHow::dashboard);
  EXPECT_EQ(run.host, "render-host");
  EXPECT_EQ(run.pid, 4242);
  EXPECT_EQ(run.started, at_ms(1'700'000'000'001));
  EXPECT_FALSE(run.running());
  ASSERT_TRUE(run.end.has_value());
  EXPECT_EQ(run.end->ended, end.ended);
  EXPECT_EQ(run.end->outcome, Outcome::failed);
  EXPECT_EQ(run.end->exit_status, 1);
  EXPECT_EQ(run.end->error_report, end.error_report);
  EXPECT_EQ(run.end->error_hint, end.error_hint);
  EXPECT_EQ(run.end->counts, end.counts);
  EXPECT_EQ(run.end->teams_without_logo, end.teams_without_logo);
  // Three jobs were written though the counts given above say two were submitted: jobs_recorded
  // comes from the jobs themselves, while the counts are kept as they were handed in.
  EXPECT_EQ(run.jobs_recorded, 3);
  // Whole entries are compared, in the order in which they were recorded.
  EXPECT_EQ(detail->jobs, jobs);

  // The list has to agree with the single read on the job count and the run's counts.
  const auto listed = journal.recent_runs(10).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].jobs_recorded, 3);
  ASSERT_TRUE(listed[0].end.has_value());
  EXPECT_EQ(listed[0].end->counts, end.counts);

  // An unknown number is a successful read that finds nothing, not an error.
  EXPECT_FALSE(journal.run(id + 1).value().has_value());
}

TEST(Journal, EveryWayOfStartingAndEndingReadsBack) {
  const vestrel::testing::TempDir dir("journal");
  Journal journal = open_journal((dir.path() / "journal.db").string());
  // All nine pairs go into one journal, each as a run without jobs, so a run needs none to be
  // finished.
  for (const auto how : {StartedHow::once, StartedHow::dashboard, StartedHow::dry_run}) {
    for (const auto outcome : {Outcome::completed, Outcome::failed, Outcome::stopped}) {
      SCOPED_TRACE(fmt::format("{} {}", to_text(how), to_text(outcome)));
      const RunId id = journal.begin_run(how, "h", 1, at_ms(1)).value();
      RunEnd end = completed_at(2);
      end.outcome = outcome;
      // Any nonzero status will do for the two other outcomes; it is stored beside the outcome and
      // not derived from it.
      end.exit_status = outcome == Outcome::completed ? 0 : 130;
      ASSERT_TRUE(journal.finish_run(id, end));
      const auto run = journal.run(id).value().value().summary;
      EXPECT_EQ(run.started_how, how);
      EXPECT_EQ(run.end->outcome, outcome);
      EXPECT_EQ(run.end->exit_status, end.exit_status);
    }
  }
}

TEST(Journal, RunStillGoingReadsAsSuchWithTheJobsWrittenSoFar) {
  const vestrel::testing::TempDir dir("journal");
  const std::string path = (dir.path() / "journal.db").string();
  Journal writer = open_journal(path);
  Journal reader = open_journal(path);  // another process's view of the same file
  const RunId id = writer.begin_run(StartedHow::once, "h", 7, at_ms(1000)).value();

  // The run itself is written by begin_run at once, before it has any job, so another connection
  // sees it straight away.
  auto seen = reader.run(id).value().value().summary;
  EXPECT_TRUE(seen.running());
  EXPECT_EQ(seen.jobs_recorded, 0);

  // A few jobs wait in the writer's buffer; the 64th is written with the ones before it.
  for (int n = 0; n < 63; ++n) ASSERT_TRUE(writer.record_job(id, job_numbered(n)));
  // 63 jobs are one short of a batch, so the reader still counts none.
  EXPECT_EQ(reader.run(id).value()->summary.jobs_recorded, 0);
  ASSERT_TRUE(writer.record_job(id, job_numbered(63)));
  // The 64th call wrote the whole batch, with no flush asked for.
  EXPECT_EQ(reader.run(id).value()->summary.jobs_recorded, 64);
  ASSERT_TRUE(writer.record_job(id, job_numbered(64)));
  // Job 65 starts a new batch and would stay in the buffer; the flush writes it alone.
  ASSERT_TRUE(writer.flush());
  seen = reader.recent_runs(1).value().at(0);
  // Writing jobs does not end a run; only finish_run does.
  EXPECT_TRUE(seen.running());
  EXPECT_EQ(seen.jobs_recorded, 65);
}

TEST(Journal, JobsOfARunNotFinishedAreWrittenWhenTheJournalCloses) {
  const vestrel::testing::TempDir dir("journal");
  const std::string path = (dir.path() / "journal.db").string();
  RunId id = 0;
  {
    Journal journal = open_journal(path);
    id = journal.begin_run(StartedHow::once, "h", 7, at_ms(1000)).value();
    // Five jobs are far from a full batch, so all of them are still in the buffer when the moves
    // begin.
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(journal.record_job(id, job_numbered(n)));
    // Moved twice: the jobs travel with the journal and are written once, at its end.
    Journal moved = std::move(journal);
    // This one is open on the same file already, so the assignment also has to let go of a journal
    // in use.
    Journal again = open_journal(path);
    again = std::move(moved);
  }
  const auto detail = open_journal(path).run(id).value().value();
  // Closing the journal writes the jobs but gives the run no end.
  EXPECT_TRUE(detail.summary.running());
  // Exactly five: none lost in the moves, and none written again by the two journals moved from.
  ASSERT_EQ(detail.jobs.size(), 5u);
  EXPECT_EQ(detail.jobs[4], job_numbered(4));
}

TEST(Journal, RecentRunsAreNewestFirstUpToTheLimit) {
  const vestrel::testing::TempDir dir("journal");
  Journal journal = open_journal((dir.path() / "journal.db").string());
  std::vector<RunId> ids;
  for (int n = 0; n < 5; ++n) {
    ids.push_back(journal.begin_run(StartedHow::once, fmt::format("host{}", n), n, at_ms(1000 + n)).value());
    // The fourth run gets no end, so the list has to hold running and ended runs side by side.
    if (n != 3) {
      ASSERT_TRUE(journal.finish_run(ids.back(), completed_at(2000 + n)));
    }
  }
  struct Case {
    std::size_t limit;
    std::vector<RunId> expected;
  };
  // A limit of 0 gives an empty list, and one beyond the number of runs gives them all.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {ids[4]}},
      {3, {ids[4], ids[3], ids[2]}},
      {5, {ids[4], ids[3], ids[2], ids[1], ids[0]}},
      {100, {ids[4], ids[3], ids[2], ids[1], ids[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto runs = journal.recent_runs(c.limit).value();
    std::vector<RunId> got;
    for (const auto& run : runs) got.push_back(run.id);
    EXPECT_EQ(got, c.expected);
  }
  const auto runs = journal.recent_runs(5).value();
  EXPECT_EQ(runs[0].host, "host4");
  EXPECT_TRUE(runs[1].running());  // the fourth run, still going
  EXPECT_FALSE(runs[0].running());
}

TEST(Journal, RetentionRemovesOldRunsWithTheirJobs) {
  const vestrel::testing::TempDir dir("journal");
  const std::string path = (dir.path() / "journal.db").string();
  Journal journal = open_journal(path);
  constexpr std::int64_t kCutoff = 10'000;
  struct Case {
    const char* name;
    std::int64_t started;
    std::optional<std::int64_t> ended;
    bool kept;
  };
  // A run goes when its end lies before the cut-off or, if it has none, when its start does. The
  // cut-off itself is kept: an end at 9,999 goes, one at 10,000 stays. A start before the cut-off
  // does not matter once the run has an end.
  const std::vector<Case> cases = {
      {"ended before the cut-off", 1000, 2000, false},
      {"ended just before it", 9000, kCutoff - 1, false},
      {"ended at it", 9000, kCutoff, true},
      {"started before it, ended after", 9000, 11'000, true},
      {"started and ended after it", 11'000, 12'000, true},
      {"never ended, started before it", 5000, std::nullopt, false},
      {"never ended, started after it", 10'500, std::nullopt, true},
  };
  std::vector<RunId> ids;
  std::vector<std::string> uids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RunId id = journal.begin_run(StartedHow::once, "h", 1, at_ms(cases[i].started)).value();
    ids.push_back(id);
    // The same uid that job_numbered(1, "case0") makes for the first case, used for the lookup
    // further down.
    uids.push_back(fmt::format("case{}-1", i));
    ASSERT_TRUE(journal.record_job(id, job_numbered(1, fmt::format("case{}", i))));
    if (cases[i].ended) {
      RunEnd end = completed_at(*cases[i].ended);
      // One team for each ended run gives the removal rows to clear in a third table.
      end.teams_without_logo = {"A (Хоккей)"};
      ASSERT_TRUE(journal.finish_run(id, end));
    }
  }
  // The runs that never ended still have their jobs in the buffer, and the row counts below need
  // them in the file.
  ASSERT_TRUE(journal.flush());
  // Four of the seven cases are kept, so the removal has to report three.
  const auto kept_count = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.kept; });
  EXPECT_EQ(journal.remove_runs_before(at_ms(kCutoff)).value(),
            static_cast<std::int64_t>(cases.size()) - kept_count);

  std::vector<std::string> found;
  const auto origins = journal.jobs_by_uids(uids).value();
  for (const auto& origin : origins) found.push_back(origin.uid);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(journal.run(ids[i]).value().has_value(), cases[i].kept);
    // A removed run's job is not found by its uid any more, and a kept one is found exactly once.
    EXPECT_EQ(std::count(found.begin(), found.end(), uids[i]), cases[i].kept ? 1 : 0);
  }
  // Nothing of a removed run is left behind.
  EXPECT_EQ(query_integer(path, "SELECT count(*) FROM jobs"), kept_count);
  // Of the four kept runs three have an end, and each of those named one team, so three rows stay.
  EXPECT_EQ(query_integer(path, "SELECT count(*) FROM run_teams_without_logo"),
            std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.kept && c.ended; }));
  // A removed run's number is not given again.
  EXPECT_GT(journal.begin_run(StartedHow::once, "h", 1, at_ms(20'000)).value(), ids.back());
}

TEST(Journal, JobsByUidsGivesTheRunAndWhatTheJobShowed) {
  const vestrel::testing::TempDir dir("journal");
  Journal journal = open_journal((dir.path() / "journal.db").string());
  const RunId first = journal.begin_run(StartedHow::once, "h", 1, at_ms(1)).value();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(journal.record_job(first, job_numbered(n)));
  // A job without a uid; the empty string asked for below must not find it.
  JobEntry dry = job_numbered(9);
  dry.uid.clear();
  ASSERT_TRUE(journal.record_job(first, dry));
  ASSERT_TRUE(journal.finish_run(first, completed_at(2)));
  // A second run names uid-2 again, with other texts: its entry is the one given.
  const RunId second = journal.begin_run(StartedHow::dashboard, "h", 1, at_ms(3)).value();
  JobEntry again = job_numbered(2);
  // job_numbered(2) has 02:02 here, so the time tells which of the two entries was given.
  again.air_time = "23:59";
  ASSERT_TRUE(journal.record_job(second, again));
  ASSERT_TRUE(journal.record_job(second, job_numbered(5)));
  // Still going: its jobs are found once written.
  ASSERT_TRUE(journal.flush());

  // Six names give three origins: unknown and empty ones are passed over, and a uid asked for
  // twice is answered once.
  const std::vector<std::string> asked = {"uid-0", "uid-2", "unknown", "", "uid-5", "uid-0"};
  auto origins = journal.jobs_by_uids(asked).value();
  // Sorted here, so the test does not depend on the order of the answer.
  std::sort(origins.begin(), origins.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
  ASSERT_EQ(origins.size(), 3u);
  const JobEntry zero = job_numbered(0);
  EXPECT_EQ(origins[0].uid, "uid-0");
  EXPECT_EQ(origins[0].run, first);
  EXPECT_EQ(origins[0].air_date, zero.air_date);
  EXPECT_EQ(origins[0].air_time, zero.air_time);
  EXPECT_EQ(origins[0].variant, zero.variant);
  EXPECT_EQ(origins[1].uid, "uid-2");
  // The later run wins for a uid recorded twice, even though it is still going.
  EXPECT_EQ(origins[1].run, second);
  EXPECT_EQ(origins[1].air_time, "23:59");
  EXPECT_EQ(origins[2].uid, "uid-5");
  EXPECT_EQ(origins[2].run, second);

  // The lookup leaves nothing behind for the next one.
  const std::vector<std::string> one = {"uid-1"};
  const auto next = journal.jobs_by_uids(one).value();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].run, first);
  // Asking for nothing is a success with an empty list.
  EXPECT_TRUE(journal.jobs_by_uids({}).value().empty());
}

TEST(Journal, RunsNotOpenHereTakeNoJobsAndNoEnd) {
  const vestrel::testing::TempDir dir("journal");
  const std::string path = (dir.path() / "journal.db").string();
  Journal journal = open_journal(path);
  const RunId finished = journal.begin_run(StartedHow::once, "h", 1, at_ms(1)).value();
  ASSERT_TRUE(journal.finish_run(finished, completed_at(2)));
  // The journal that began this run is a temporary and closes at the end of the statement. The run
  // stays in the file without an end, but the journal under test never began it.
  const RunId elsewhere = open_journal(path).begin_run(StartedHow::once, "h", 2, at_ms(1)).value();

  struct Case {
    const char* name;
    RunId run;
  };
  // Being in the file is not enough: a run takes jobs and an end only from the journal that began
  // it, and only until it is finished. The third number is not in the file at all.
  for (const auto& c : {Case{"finished", finished}, Case{"begun by another journal", elsewhere},
                        Case{"never begun", elsewhere + 10}}) {
    SCOPED_TRACE(c.name);
    const auto job = journal.record_job(c.run, job_numbered(1));
    ASSERT_FALSE(job);
    // The refusal comes from record_job itself rather than from a later write, and is one message
    // without a cause. finish_run puts the same reason into a cause instead.
    EXPECT_EQ(job.error().message(),
              fmt::format(
                  "Cannot record a job of run {} in the run journal {}: the run is not open in this process",
                  c.run, path));
    const auto end = journal.finish_run(c.run, completed_at(3));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(),
              fmt::format("Failed to record the end of run {} in the run journal {}", c.run, path));
    ASSERT_NE(end.error().cause(), nullptr);
    EXPECT_EQ(end.error().cause()->message(), "the run is not open in this process");
  }
  // What was there is unchanged: the finished run's end, and no jobs.
  EXPECT_EQ(journal.run(finished).value()->summary.end->ended, at_ms(2));
  // None of the three refused jobs reached the file.
  EXPECT_EQ(query_integer(path, "SELECT count(*) FROM jobs"), 0);
}

TEST(Journal, RunRemovedWhileGoingLosesItselfOnly) {
  const vestrel::testing::TempDir dir("journal");
  constexpr std::string_view kRemoved =
      "the file no longer has the run (removed as too old while it was going)";
  // The removal is seen by the write of the run's buffered jobs, or by its end.
  for (const bool flushed : {true, false}) {
    SCOPED_TRACE(flushed ? "buffered jobs written" : "run ended");
    // The flag prints as true or false, so each round has a file of its own.
    const std::string path = (dir.path() / fmt::format("journal{}.db", flushed)).string();
    Journal journal = open_journal(path);
    // The starts at 1 and 500 ms lie on either side of the cut-off of 100 used below, so just one
    // of two unfinished runs is removed.
    const RunId removed = journal.begin_run(StartedHow::once, "h", 1, at_ms(1)).value();
    const RunId kept = journal.begin_run(StartedHow::once, "h", 1, at_ms(500)).value();
    // One job of each run waits in the buffer, so the removal happens before either has been
    // written.
    ASSERT_TRUE(journal.record_job(removed, job_numbered(1)));
    ASSERT_TRUE(journal.record_job(kept, job_numbered(2)));
    // Another process's retention, with a cut-off after the first run's start.
    ASSERT_EQ(open_journal(path).remove_runs_before(at_ms(100)).value(), 1);

    if (flushed) {
      // The other run's jobs are written all the same.
      ASSERT_TRUE(journal.flush());
      EXPECT_EQ(journal.run(kept).value()->jobs, std::vector<JobEntry>{job_numbered(2)});
      // The flush found the run gone, and the journal remembers why: this job is refused with that
      // reason, not with the one for a run that is not open.
      const auto job = journal.record_job(removed, job_numbered(3));
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().message(), fmt::format("Cannot record a job of run {} in the run journal {}: {}",
                                                   removed, path, kRemoved));
    }
    const auto end = journal.finish_run(removed, completed_at(200));
    ASSERT_FALSE(end);
    // Without the flush, the run's end is what meets the removal, with job 1 still waiting, so the
    // report counts that job as lost. After a flush nothing of the run waits any more, and the
    // addition is left out.
    EXPECT_EQ(format_error_report(end.error()),
              fmt::format(
                  "Error: Failed to record the end of run {} in the run journal {}\n\nCaused by:\n    {}{}\n",
                  removed, path, kRemoved, flushed ? "" : "; 1 of its jobs are not recorded either"));
    ASSERT_TRUE(journal.finish_run(kept, completed_at(600)));
    // The kept job is there once in both rounds, written by the flush in one and by finish_run in
    // the other.
    EXPECT_EQ(journal.run(kept).value()->jobs, std::vector<JobEntry>{job_numbered(2)});
    // Nothing was written under the removed run's number, so the one job and the one run left are
    // the kept ones.
    EXPECT_EQ(query_integer(path, "SELECT count(*) FROM jobs"), 1);
    EXPECT_EQ(query_integer(path, "SELECT count(*) FROM runs"), 1);
  }
}

TEST(JournalThreads, ThreadsRecordRunsWhileOthersRead) {
  const vestrel::testing::TempDir dir("journal");
  Journal journal = open_journal((dir.path() / "journal.db").string());
  constexpr int kWriters = 4;
  constexpr int kJobs = 150;
  // Sized before the threads start, so each writer fills its own element without a lock and the
  // vector never moves.
  std::vector<RunId> ids(kWriters);
  // Shared by the reader and the main thread, hence atomic, and declared outside the block so that
  // it outlives the threads.
  std::atomic<bool> writing = true;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // The writer's number is taken by value, because the loop goes on changing w while the
      // threads run.
      threads.emplace_back([&, w] {
        ids[w] = journal.begin_run(StartedHow::once, "h", w, at_ms(w)).value();
        // 150 jobs are more than two batches of 64, so writes to the file happen in the middle of
        // recording as well as at the end.
        for (int n = 0; n < kJobs; ++n) {
          EXPECT_TRUE(journal.record_job(ids[w], job_numbered(n, fmt::format("w{}", w))));
        }
        EXPECT_TRUE(journal.finish_run(ids[w], completed_at(1000, kJobs)));
      });
    }
    std::jthread reader([&] {
      std::vector<std::string> uids;
      for (int w = 0; w < kWriters; ++w) uids.push_back(fmt::format("w{}-0", w));
      while (writing) {
        // Only success is checked, since what the reader finds depends on how far the writers have
        // come.
        EXPECT_TRUE(journal.recent_runs(20));
        EXPECT_TRUE(journal.jobs_by_uids(uids));
      }
    });
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    // Set once all the writers have been joined. The reader is joined by its destructor at the end
    // of the block, which would wait for ever if this were left out.
    writing = false;
  }
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    const auto detail = journal.run(ids[w]).value().value();
    ASSERT_EQ(detail.jobs.size(), static_cast<std::size_t>(kJobs));
    // The prefix and number show that each run kept its own jobs in the order recorded, however
    // the threads interleaved.
    for (int n = 0; n < kJobs; ++n) EXPECT_EQ(detail.jobs[n], job_numbered(n, fmt::format("w{}", w)));
  }
}

}  // namespace
}  // namespace vestrel::journal
