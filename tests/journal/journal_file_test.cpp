// The journal's file: made or upgraded on open, shared by processes, and refused with a clear
// error when it cannot be used.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "journal/detail/schema.hpp"
#include "journal/journal.hpp"
#include "journal_fixtures.hpp"
#include "process.hpp"

namespace vestrel::journal {
namespace {

using testing::at_ms;
using testing::completed_at;
using testing::execute_sql;
using testing::job_numbered;
using testing::open_journal;
using testing::query_integer;

// The generator is seeded, so the same size and seed give the same bytes and a failing case can be
// run again. Each byte is the low eight bits of one draw.
std::string garbage(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// The report of a failed open, or "" when it opened.
std::string open_report(const std::string& path) {
  // The journal opened here is closed again on return, so a successful call leaves no connection
  // behind.
  auto journal = Journal::open(path);
  return journal ? "" : format_error_report(journal.error());
}

// The form of a report with a single cause, which is printed without a number. A chain of two
// causes is numbered from 0, as FailedUpgradeLeavesTheFileAsItWas expects.
std::string open_failure(const std::string& path, std::string_view cause) {
  return fmt::format("Error: Failed to open the run journal {}\n\nCaused by:\n    {}\n", path, cause);
}

TEST(JournalFile, UnusableFilesAreRefusedSayingWhy) {
  const vestrel::testing::TempDir dir("journal");
  const std::string newer = (dir.path() / "newer.db").string();
  // SQLite keeps user_version in the file's header for the application's own use. Setting it also
  // creates the file, which holds no tables at all, so only the number can be the reason for the
  // refusal.
  execute_sql(newer, "PRAGMA user_version = 99");
  struct Case {
    const char* name;
    std::string path;
    std::string report;
  };
  // An empty path leaves nothing to name and has no cause, so that report is written out whole.
  // The last entry spells the newest known version as 1 and has to change along with the schema
  // version.
  const std::vector<Case> cases = {
      {"no path", "", "Error: Failed to open the run journal: its path is empty\n"},
      {"a folder", dir.path().string(), open_failure(dir.path().string(), "it is a directory")},
      {"in a folder that is missing", (dir.path() / "missing" / "journal.db").string(),
       open_failure((dir.path() / "missing" / "journal.db").string(),
                    fmt::format("its folder {} does not exist", (dir.path() / "missing").string()))},
      {"garbage bytes", dir.write("garbage.db", garbage(8192, 1)).string(),
       open_failure((dir.path() / "garbage.db").string(), "file is not a database")},
      {"a short text", dir.write("text.db", "journal\n").string(),
       open_failure((dir.path() / "text.db").string(), "file is not a database")},
      {"written by a newer version", newer,
       open_failure(newer, "its tables are of version 99, and this Vestrel knows versions up to 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_report(c.path), c.report);
  }
  // Refused files are left as they were.
  EXPECT_EQ(vestrel::testing::read_file(dir.path() / "text.db"), "journal\n");
  // Still 99: the refused open did not stamp its own version on the file.
  EXPECT_EQ(query_integer(newer, "PRAGMA user_version"), 99);
}

// The journal is made and closed first, so that the file is a complete one and its permissions are
// the only obstacle left.
TEST(JournalFile, FileThatMayOnlyBeReadIsRefused) {
  const vestrel::testing::TempDir dir("journal");
  const std::string path = (dir.path() / "journal.db").string();
  { open_journal(path); }
  // Others need to read and enter the folder, or the child, once it is nobody, could not reach the
  // file and would fail for another reason. The owner keeps full rights, so the folder can still
  // be cleaned up.
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  // The owner loses the right to write as well, which is what counts when the tests run as an
  // ordinary user and the child keeps that user.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  // The superuser may write any file: the open is then tried by a child process as nobody.
  int report[2];
  // The child's report comes back through this pipe, because an expectation that fails in the
  // child would change only the child's copy of the test's state.
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    // The group goes first: once the user is no longer root, the process may not change its group.
    // Status 3 keeps this failure apart from a short write, which gives 4.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const std::string text = open_report(path);
    // _exit runs no destructors or exit handlers, so the child does not remove the folder that the
    // parent is still using.
    _exit(write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  // The parent has to drop its own write end, or the loop below would never see end of file.
  close(report[1]);
  std::string text;
  char buffer[512];
  // Reading goes on until the child has exited and comes before waitpid, so a long report cannot
  // block the child on a full pipe.
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the text, so that a child that could not make the attempt is not taken for a
  // wrong report.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, open_failure(path, "the file is read-only"));
}

TEST(JournalFile, DamagedFileGivesErrorsNotCrashes) {
  const vestrel::testing::TempDir dir("journal");
  const std::string path = (dir.path() / "journal.db").string();
  {
    Journal journal = open_journal(path);
    // 300 runs of 5 jobs each give uid-0 to uid-1499. Run r starts at r ms and ends at r + 1 ms,
    // which the retention call at the end relies on.
    for (int r = 0; r < 300; ++r) {
      const RunId id = journal.begin_run(StartedHow::once, "h", r, at_ms(r)).value();
      for (int n = 0; n < 5; ++n) ASSERT_TRUE(journal.record_job(id, job_numbered(r * 5 + n)));
      ASSERT_TRUE(journal.finish_run(id, completed_at(r + 1)));
    }
  }  // the last connection to close folds the log back into the file
  const auto size = std::filesystem::file_size(path);
  // With more than 16 pages in the file, six pages of garbage leave a good part of it intact, so
  // calls meet sound and damaged pages alike.
  ASSERT_GT(size, 16 * 4096u);
  for (unsigned seed = 0; seed < 4; ++seed) {
    SCOPED_TRACE(seed);
    const std::string copy = (dir.path() / fmt::format("damaged{}.db", seed)).string();
    // Each seed damages a new copy, so the damage does not add up from one round to the next.
    std::filesystem::copy_file(path, copy);
    {
      // Whole pages of garbage past the header page: the tables' pages, their indexes' or both.
      std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
      std::mt19937 random(seed);
      for (int page = 0; page < 6; ++page) {
        // Page 0 holds the header and is never hit. In a file of 100 pages the draw modulo 99 is 0
        // to 98, plus 1 gives pages 1 to 99, so the last write ends at the end of the file and
        // does not lengthen it. Two draws may hit the same page.
        file.seekp(static_cast<std::streamoff>(4096 * (1 + random() % (size / 4096 - 1))));
        const std::string bytes = garbage(4096, seed * 100 + page);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
    }
    // Each call succeeds or fails with an error that names the file; none crashes.
    const auto check = [&](const auto& result) {
      // A success passes whatever it holds, since garbage may or may not lie in the pages that a
      // call reads.
      if (!result) {
        EXPECT_NE(result.error().message().find(copy), std::string::npos) << result.error().message();
      }
    };
    auto journal = Journal::open(copy);
    check(journal);
    // A refused open is an accepted result too, but leaves no journal to try the other calls on.
    if (!journal) continue;
    check(journal->recent_runs(1000));
    for (RunId id = 1; id <= 300; id += 7) check(journal->run(id));
    std::vector<std::string> uids;
    // Every third uid, 500 in all, so that the lookup reaches across the whole range of jobs.
    for (int n = 0; n < 1500; n += 3) uids.push_back(fmt::format("uid-{}", n));
    check(journal->jobs_by_uids(uids));
    const auto id = journal->begin_run(StartedHow::once, "h", 1, at_ms(1000));
    check(id);
    // Recording needs a run number, so these calls are tried only if the damaged file still took a
    // new run.
    if (id) {
      check(journal->record_job(*id, job_numbered(1)));
      check(journal->finish_run(*id, completed_at(1001)));
    }
    // The cut-off lies amid the runs: those with r up to 148 ended before 150 ms, so the removal
    // has about half of the file to work through.
    check(journal->remove_runs_before(at_ms(150)));
  }
}

TEST(JournalFile, OlderFilesAreUpgraded) {
  const vestrel::testing::TempDir dir("journal");
  struct Case {
    const char* name;
    std::string shape;  // SQL that makes the older file; empty: a file of no bytes
  };
  const std::vector<Case> cases = {
      {"a file of no bytes", ""},
      {"version 0 with a table of someone else's",
       "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('kept')"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // SQLite takes a file of no bytes for an empty database whose user_version is 0, so both cases
    // start from version 0.
    const std::string path = dir.write(fmt::format("old{}.db", i), "").string();
    if (!cases[i].shape.empty()) execute_sql(path, cases[i].shape);
    {
      // Recording a whole run shows that the upgraded tables can be used, not just that the open
      // succeeded.
      Journal journal = open_journal(path);
      const RunId id = journal.begin_run(StartedHow::once, "h", 1, at_ms(1)).value();
      ASSERT_TRUE(journal.record_job(id, job_numbered(1)));
      ASSERT_TRUE(journal.finish_run(id, completed_at(2, 1)));
    }
    EXPECT_EQ(query_integer(path, "PRAGMA user_version"), detail::kSchemaVersion);
    EXPECT_EQ(query_integer(path, "SELECT count(*) FROM jobs"), 1);
    if (!cases[i].shape.empty()) {
      // The upgrade adds its tables beside those already there and leaves their rows alone.
      EXPECT_EQ(query_integer(path, "SELECT count(*) FROM notes"), 1);
    }
    // Opened again, it is used as it is.
    EXPECT_EQ(open_journal(path).recent_runs(5).value().size(), 1u);
  }
}

TEST(JournalFile, FailedUpgradeLeavesTheFileAsItWas) {
  const vestrel::testing::TempDir dir("journal");
  const std::string path = dir.write("clash.db", "").string();
  // Version 0, with a table of the journal's name in another shape.
  execute_sql(path, "CREATE TABLE jobs (name TEXT); INSERT INTO jobs VALUES ('theirs')");
  // The outer cause names the upgrade step and the inner one is SQLite's own message.
  EXPECT_EQ(open_report(path), fmt::format("Error: Failed to open the run journal {}\n\nCaused by:\n"
                                           "    0: upgrading its tables from version 0 to 1 failed\n"
                                           "    1: table jobs already exists\n",
                                           path));
  EXPECT_EQ(query_integer(path, "PRAGMA user_version"), 0);
  // No table of the journal may stay behind, whether it would come before or after the clash; a
  // half-made set would make the next open start from a mixture.
  EXPECT_EQ(query_integer(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'runs'"), 0);
  EXPECT_EQ(query_integer(path, "SELECT count(*) FROM jobs"), 1);
}

// Each child process opens the journal once released, records one run of `jobs` jobs, each
// written on its own (a commit per job, so that the two processes' commits interleave), and
// exits 0; on any failure it prints the report and exits 1.
[[noreturn]] void record_in_child(const std::string& path, int release, int jobs) {
  char go = 0;
  (void)read(release, &go, 1);  // returns at end of file, when the parent closes its end
  // Failures are noted here instead of exiting on the spot, so that the block below ends and
  // closes the journal before _exit, which runs no destructors.
  int status = 0;
  {
    auto journal = Journal::open(path);
    const auto failed = [&](const Error& error) {
      std::fputs(format_error_report(error).c_str(), stderr);
      status = 1;
    };
    if (!journal) {
      failed(journal.error());
    } else if (auto id = journal->begin_run(StartedHow::once, "host", getpid(), at_ms(1)); !id) {
      failed(id.error());
    } else {
      // The first failure sets status and ends the loop.
      for (int n = 0; n < jobs && status == 0; ++n) {
        // The process id in the uid marks whose job it is; the parent rebuilds the same entry from
        // the run's pid.
        if (auto done = journal->record_job(*id, job_numbered(n, fmt::format("p{}", getpid()))); !done) {
          failed(done.error());
        } else if (auto flushed = journal->flush(); !flushed) {
          failed(flushed.error());
        }
      }
      if (status == 0) {
        // A run that lost a job is left without an end, so it cannot pass for a complete one.
        if (auto done = journal->finish_run(*id, completed_at(2, jobs)); !done) failed(done.error());
      }
    }
  }
  // Leaving by _exit keeps the forked copy out of the rest of the test and away from the parent's
  // folder.
  _exit(status);
}

TEST(JournalFile, TwoProcessesWriteOneFileAtOnce) {
  const vestrel::testing::TempDir dir("journal");
  // A new file: both processes also make its tables at once.
  const std::string path = (dir.path() / "journal.db").string();
  constexpr int kJobs = 300;
  // The pipe is a starting gate: nothing is ever written to it, and closing its write end lets
  // both children go.
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    // The children are forked before this process opens the journal, since a SQLite connection
    // must not be carried across a fork.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Without this the child would hold a write end itself and wait for an end of file that
      // never comes.
      close(release[1]);
      record_in_child(path, release[0], kJobs);
    }
    children.push_back(child);
  }
  close(release[0]);
  // The last write end closes here, and the reads in both children return together.
  close(release[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An expectation rather than an assertion, so that the second child is waited for even if the
    // first one failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << " status " << status;
  }

  Journal journal = open_journal(path);
  const auto runs = journal.recent_runs(10).value();
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::int64_t> pids;
  for (const auto& summary : runs) {
    pids.push_back(summary.pid);
    SCOPED_TRACE(summary.pid);
    EXPECT_FALSE(summary.running());
    const auto detail = journal.run(summary.id).value().value();
    // Asserted, because the loop below indexes up to kJobs.
    ASSERT_EQ(detail.jobs.size(), static_cast<std::size_t>(kJobs));
    for (int n = 0; n < kJobs; ++n)
      EXPECT_EQ(detail.jobs[n], job_numbered(n, fmt::format("p{}", summary.pid)));
  }
  // Which child began its run first is left to chance, so both lists are sorted before they are
  // compared.
  std::sort(pids.begin(), pids.end());
  std::sort(children.begin(), children.end());
  EXPECT_EQ(pids, std::vector<std::int64_t>(children.begin(), children.end()));
}

}  // namespace
}  // namespace vestrel::journal
