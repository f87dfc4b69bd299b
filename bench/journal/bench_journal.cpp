// The run journal's answers and its cost to a run. A journal of N runs of 39 jobs each (a
// schedule's day: 13 rows, three renders each) is recorded through the journal, each run as a run
// records it: begin_run, 39 record_job, finish_run. Then, each against its anchor, the same SQL on
// SQLite's C API with nothing around it (no error values, no objects built, the columns read and
// dropped):
// - recent_runs(20), the dashboard's list of runs;
// - run(id), one run with its jobs, for ids spread over the whole file;
// - jobs_by_uids for 10,000 uids, against the same answer by one indexed query per uid;
// - recording one 39-job run, against the same statements and transactions on the C API. Its goal
//   is 1% of a 0.1 s run.
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "journal/journal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vestrel::journal;

// Takes the result by value so that a returned temporary can be passed straight in and its value
// moved out. A failed result becomes an exception that names the step, so a failed call is never
// timed as an answer.
template <class T>
T checked(vestrel::Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().message()));
  return std::move(*result);
}
// The overload for calls that give back only a status; a failure ends in the same kind of
// exception.
void checked(const vestrel::Status& status, const char* what) {
  if (!status) throw std::runtime_error(fmt::format("{}: {}", what, status.error().message()));
}

// The entry depends on nothing but its two arguments, so the lookup list below can rebuild a
// recorded job's uid without reading the file. Three neighbouring values of n are the variants of
// one sheet row: n = 0, 1, 2 give row 2. For run 9999 and n = 38 the uid starts with r9999j38, the
// variant is "tomorrow" (38 % 3 = 2), the time 19:30 (9 + 38 % 14) and the row 14 (2 + 38 / 3).
JobEntry job(std::int64_t run, int n) {
  return {.uid = fmt::format("r{}j{}-Xk3v9QpZ", run, n),
          .output_name = fmt::format("Хоккей_Команда_{}_Команда_{}_{}", n, n + 1, run),
          .variant = n % 3 == 0 ? "base" : (n % 3 == 1 ? "today" : "tomorrow"),
          .air_date = "12 марта",
          .air_time = fmt::format("{:02}:30", 9 + n % 14),
          .sport = "Хоккей",
          .league = "Чемпионат России. Премьер-лига",
          .home_team = fmt::format("Команда {} «Звезда»", n),
          .away_team = fmt::format("Команда {} «Заря»", n + 1),
          .channel = "Спорт 1",
          .sheet_row = 2 + n / 3};
}

// Thirteen rows of three jobs. The rows_read of 13 in run_end and the division by three in job()
// rest on the same split, so change them together.
constexpr int kJobsPerRun = 39;

// The one team listed matches the count of 1, and the anchor inserts just that one element; a
// longer list here would need a loop there.
RunEnd run_end(Time ended) {
  RunEnd end;
  end.ended = ended;
  end.counts = {.rows_read = 13,
                .jobs_planned = kJobsPerRun,
                .jobs_submitted = kJobsPerRun,
                .jobs_skipped_existing = 0,
                .teams_without_logo = 1};
  end.teams_without_logo = {"Команда 99 «Звезда» (Хоккей)"};
  return end;
}

// Seconds per call of `work`, over `calls` calls, best of `rounds`.
template <class F>
double best_per_call(int rounds, int calls, F work) {
  // Larger than any time measured, so the first round replaces it.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    // The index starts at 0 again in each round, so the rounds repeat the same calls. Work that
    // must not repeat itself, such as recording a run, keeps a counter of its own.
    for (int i = 0; i < calls; ++i) work(i);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  return best;
}

// The anchor's connection: the C API alone, set up as the journal sets up its own.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    // Opened without SQLITE_OPEN_CREATE, so the file has to exist already: the journal must be
    // opened first. NOMUTEX leaves out SQLite's lock on the connection, which then may serve only
    // one thread at a time.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("anchor: cannot open " + path);
    }
    // The journal holds a connection to the same file. A lock held there makes this one wait for
    // up to five seconds instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    // These settings belong to a connection and are not stored in the file, so they have to be
    // made here again. Without them the two sides would sync and check foreign keys differently,
    // and the ratio would compare unlike work.
    exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY");
  }
  ~Bare() {
    // Statements go before their connection: sqlite3_close_v2 keeps a connection alive for as long
    // as one of its statements is not finalized.
    for (auto* s : statements_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  // A copy would finalize the same statements and close the same connection a second time.
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(fmt::format("anchor: {}: {}", sql, sqlite3_errmsg(db_)));
    }
  }
  // The statement stays owned by this object, so callers use the pointer for as long as the object
  // lives and must not finalize it. The PERSISTENT flag tells SQLite that it will be kept and run
  // many times.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(fmt::format("anchor: {}: {}", sql, sqlite3_errmsg(db_)));
    }
    statements_.push_back(s);
    return s;
  }
  sqlite3* db() const { return db_; }

  // Steps to the end, reading every column of every row; returns the rows.
  static std::size_t drain(sqlite3_stmt* s) {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    // An insert or update without a RETURNING clause yields no row: the first step carries it out,
    // the body is skipped and the result is 0. That is why the recording anchor can use this
    // function too.
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        // Text adds its length and other values add themselves as integers, NULL counting as 0.
        // The sum has no meaning; it only makes use of every column read.
        if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
        } else {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(s, c));
        }
      }
    }
    // A statement that has been stepped must be reset before new values can be bound to it. The
    // reset keeps the old bindings, so recent_sql and the like can simply run again.
    sqlite3_reset(s);
    sink_ += bytes;
    return rows;
  }
  // Shared by all connections and printed as a parity at the end of main, so that the compiler
  // cannot drop the column reads as unused.
  static inline std::size_t sink_ = 0;

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// Ends in a space and without a condition, so that each use appends its own WHERE or ORDER BY. The
// subquery counts the jobs once for each run returned.
constexpr const char* kRunQuery =
    "SELECT r.id, r.started_how, r.host, r.pid, r.started_ms, r.ended_ms, r.outcome, r.exit_status, "
    "r.error_report, r.error_hint, r.rows_read, r.jobs_planned, r.jobs_submitted, r.jobs_skipped_existing, "
    "r.teams_without_logo, (SELECT count(*) FROM jobs j WHERE j.run_id = r.id) FROM runs r ";

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the string may change or go away
// before the statement runs. An empty string is bound as empty text, not as NULL.
void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;
    // Moving i on keeps the folder's name from being read as a flag; --dir as the last argument is
    // ignored.
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
  }
  const int runs = smoke ? 20 : 10000;
  const int rounds = smoke ? 1 : 5;
  const int calls = smoke ? 3 : 200;
  const std::string path = (dir / "journal.db").string();
  // Runs left in the file from before would shift the new ids, while id_of and the uid list below
  // count on ids from 1 to `runs`.
  std::filesystem::remove(path);

  Journal journal = checked(Journal::open(path), "open");
  // A fixed start instead of the clock's time: run n starts n seconds later, so each execution
  // records the same times.
  const auto t0 = Time(std::chrono::milliseconds(1'700'000'000'000));
  // The number n sets only the times. The uids are built from the id that begin_run returns, which
  // is what the lookup list expects.
  const auto record_run = [&](std::int64_t n) {
    const RunId id = checked(
        journal.begin_run(StartedHow::once, "render-host", 4242, t0 + std::chrono::seconds(n)), "begin_run");
    for (int j = 0; j < kJobsPerRun; ++j) checked(journal.record_job(id, job(id, j)), "record_job");
    checked(journal.finish_run(id, run_end(t0 + std::chrono::seconds(n) + std::chrono::milliseconds(100))),
            "finish_run");
  };
  const auto fill_start = Clock::now();
  for (int n = 0; n < runs; ++n) record_run(n);
  const double fill = std::chrono::duration<double>(Clock::now() - fill_start).count();

  Bare bare(path);
  std::size_t answered = 0;

  // recent_runs(20).
  const double recent = best_per_call(
      rounds, calls, [&](int) { answered += checked(journal.recent_runs(20), "recent_runs").size(); });
  sqlite3_stmt* recent_sql = bare.prepare((std::string(kRunQuery) + "ORDER BY r.id DESC LIMIT 20").c_str());
  const double recent_anchor =
      best_per_call(rounds, calls, [&](int) { answered += Bare::drain(recent_sql); });

  // run(id), spread over the file.
  const auto id_of = [&](int i) {
    // 7919 has no factor in common with 10000 or 20, so no id comes twice within the first `runs`
    // indexes. With 10000 runs, i = 0, 1, 2 give the ids 1, 7920 and 5839.
    return static_cast<RunId>(1 + (static_cast<std::int64_t>(i) * 7919) % runs);
  };
  const double one = best_per_call(rounds, calls, [&](int i) {
    const auto detail = checked(journal.run(id_of(i)), "run");
    if (!detail || detail->jobs.size() != kJobsPerRun) throw std::runtime_error("run: not the run recorded");
    answered += detail->jobs.size();
  });
  sqlite3_stmt* run_sql = bare.prepare((std::string(kRunQuery) + "WHERE r.id = ?").c_str());
  sqlite3_stmt* jobs_sql = bare.prepare(
      "SELECT uid, output_name, variant, air_date, air_time, sport, league, home_team, away_team, channel, "
      "sheet_row FROM jobs WHERE run_id = ? ORDER BY id");
  sqlite3_stmt* teams_sql =
      bare.prepare("SELECT team FROM run_teams_without_logo WHERE run_id = ? ORDER BY position");
  const double one_anchor = best_per_call(rounds, calls, [&](int i) {
    // One transaction gives the three queries the same snapshot and takes the read lock once
    // instead of three times.
    bare.exec("BEGIN");
    for (auto* s : {run_sql, jobs_sql, teams_sql}) {
      sqlite3_bind_int64(s, 1, id_of(i));
      answered += Bare::drain(s);
    }
    bare.exec("COMMIT");
  });

  // jobs_by_uids for the uids of a render server's list: jobs of the newest runs first, some
  // the journal does not know.
  const std::size_t uid_count = smoke ? 100 : 10000;
  std::vector<std::string> uids;
  for (std::size_t i = 0; i < uid_count; ++i) {
    // Each stretch of 39 indexes takes one run, from the newest down: with 10000 runs, i = 0 to 38
    // give run 10000 and i = 39 gives 9999. The remainder keeps the id within 1 to `runs`.
    const auto run = runs - static_cast<std::int64_t>(i / kJobsPerRun) % runs;
    // Every fiftieth uid is unknown: 200 of the 10000, which leaves 9800 that were recorded.
    uids.push_back(i % 50 == 0 ? fmt::format("unknown{}", i)
                               : job(run, static_cast<int>(i % kJobsPerRun)).uid);
  }
  const int lookup_calls = smoke ? 1 : 10;
  std::size_t found = 0;
  const double lookup = best_per_call(
      rounds, lookup_calls, [&](int) { found = checked(journal.jobs_by_uids(uids), "jobs_by_uids").size(); });
  // A uid recorded by several runs is answered by the newest. LIMIT 1 also makes drain return 0 or
  // 1, so that the sum counts uids found.
  sqlite3_stmt* point_sql = bare.prepare(
      "SELECT uid, run_id, air_date, air_time, variant FROM jobs WHERE uid = ? ORDER BY run_id DESC LIMIT 1");
  std::size_t found_anchor = 0;
  const double lookup_anchor = best_per_call(rounds, lookup_calls, [&](int) {
    // Starts over in each call, since the check below compares the count of a single call.
    found_anchor = 0;
    bare.exec("BEGIN");
    for (const auto& uid : uids) {
      bind_text(point_sql, 1, uid);
      found_anchor += Bare::drain(point_sql);
    }
    bare.exec("COMMIT");
  });
  // The times compare only if both sides found the same number of uids.
  if (found != found_anchor) {
    std::fprintf(stderr, "jobs_by_uids found %zu, the anchor %zu\n", found, found_anchor);
    return 1;
  }

  // Recording one run, at the end of the file as it grows.
  std::int64_t next = runs;
  const int record_calls = smoke ? 3 : 100;
  // The counter goes on through all rounds and on into the anchor, so no run number is used twice.
  const double record = best_per_call(rounds, record_calls, [&](int) { record_run(next++); });
  sqlite3_stmt* begin_sql =
      bare.prepare("INSERT INTO runs (started_how, host, pid, started_ms) VALUES (?, ?, ?, ?)");
  sqlite3_stmt* job_sql = bare.prepare(
      "INSERT INTO jobs (run_id, uid, output_name, variant, air_date, air_time, sport, league, home_team, "
      "away_team, channel, sheet_row) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The last condition lets only a run that has not ended be closed.
  sqlite3_stmt* end_sql = bare.prepare(
      "UPDATE runs SET ended_ms = ?, outcome = ?, exit_status = ?, error_report = ?, error_hint = ?, "
      "rows_read = ?, jobs_planned = ?, jobs_submitted = ?, jobs_skipped_existing = ?, teams_without_logo = "
      "? "
      "WHERE id = ? AND ended_ms IS NULL");
  sqlite3_stmt* team_sql =
      bare.prepare("INSERT INTO run_teams_without_logo (run_id, position, team) VALUES (?, ?, ?)");
  const double record_anchor = best_per_call(rounds, record_calls, [&](int) {
    const std::int64_t n = next++;
    sqlite3_bind_text(begin_sql, 1, "once", -1, SQLITE_STATIC);
    sqlite3_bind_text(begin_sql, 2, "render-host", -1, SQLITE_STATIC);
    sqlite3_bind_int64(begin_sql, 3, 4242);
    sqlite3_bind_int64(begin_sql, 4, (t0 + std::chrono::seconds(n)).time_since_epoch().count());
    // Runs outside an explicit transaction and so commits by itself; the jobs, the update and the
    // team share the second commit.
    Bare::drain(begin_sql);
    // Has to be read before the job inserts, each of which replaces the last row id.
    const auto id = sqlite3_last_insert_rowid(bare.db());
    std::vector<JobEntry> jobs;
    for (int j = 0; j < kJobsPerRun; ++j) jobs.push_back(job(id, j));  // as the journal's buffer holds them
    // IMMEDIATE takes the write lock here, so any wait for it comes before the first insert.
    bare.exec("BEGIN IMMEDIATE");
    for (const auto& e : jobs) {
      sqlite3_bind_int64(job_sql, 1, id);
      bind_text(job_sql, 2, e.uid);
      bind_text(job_sql, 3, e.output_name);
      bind_text(job_sql, 4, e.variant);
      bind_text(job_sql, 5, e.air_date);
      bind_text(job_sql, 6, e.air_time);
      bind_text(job_sql, 7, e.sport);
      bind_text(job_sql, 8, e.league);
      bind_text(job_sql, 9, e.home_team);
      bind_text(job_sql, 10, e.away_team);
      bind_text(job_sql, 11, e.channel);
      sqlite3_bind_int64(job_sql, 12, e.sheet_row);
      Bare::drain(job_sql);
    }
    const RunEnd end = run_end(t0 + std::chrono::seconds(n) + std::chrono::milliseconds(100));
    sqlite3_bind_int64(end_sql, 1, end.ended.time_since_epoch().count());
    sqlite3_bind_text(end_sql, 2, "completed", -1, SQLITE_STATIC);
    sqlite3_bind_int64(end_sql, 3, 0);
    bind_text(end_sql, 4, end.error_report);
    bind_text(end_sql, 5, end.error_hint);
    sqlite3_bind_int64(end_sql, 6, end.counts.rows_read);
    sqlite3_bind_int64(end_sql, 7, end.counts.jobs_planned);
    sqlite3_bind_int64(end_sql, 8, end.counts.jobs_submitted);
    sqlite3_bind_int64(end_sql, 9, end.counts.jobs_skipped_existing);
    sqlite3_bind_int64(end_sql, 10, end.counts.teams_without_logo);
    sqlite3_bind_int64(end_sql, 11, id);
    Bare::drain(end_sql);
    sqlite3_bind_int64(team_sql, 1, id);
    sqlite3_bind_int64(team_sql, 2, 0);
    bind_text(team_sql, 3, end.teams_without_logo[0]);
    Bare::drain(team_sql);
    bare.exec("COMMIT");
  });

  std::fprintf(stderr,
               "journal: %d runs of %d jobs recorded in %.1f s, %.1f MB; %zu uids found of %zu (%zu)\n", runs,
               kJobsPerRun, fill, static_cast<double>(std::filesystem::file_size(path)) / 1e6, found,
               uids.size(), answered + Bare::sink_ % 2);
  // The fields after the label are split by tabs: the journal's figure, the anchor's, their ratio
  // and the goal.
  std::printf(
      "journal: recent_runs(20) of %d runs vs its SQL on the C API (ms per "
      "answer)\t%.3f\t%.3f\t%.2f\tVestrel <= 20.00\n",
      runs, recent * 1e3, recent_anchor * 1e3, recent / recent_anchor);
  std::printf(
      "journal: run(id) with its %d jobs, of %d runs, vs its SQL on the C API (ms per "
      "answer)\t%.3f\t%.3f\t%.2f\tVestrel <= 20.00\n",
      kJobsPerRun, runs, one * 1e3, one_anchor * 1e3, one / one_anchor);
  std::printf("journal: jobs_by_uids of %zu uids vs one query per uid (ms)\t%.2f\t%.2f\t%.2f\t<= 1.00\n",
              uids.size(), lookup * 1e3, lookup_anchor * 1e3, lookup / lookup_anchor);
  // One per cent of 0.1 s is 1 ms, so this goal applies to the first figure and not to the ratio.
  std::printf(
      "journal: recording one %d-job run vs its statements on the C API (ms; goal 1%% of a 0.1 s "
      "run)\t%.3f\t%.3f\t%.2f\tVestrel < 1.00\n",
      kJobsPerRun, record * 1e3, record_anchor * 1e3, record / record_anchor);
  return 0;
}
