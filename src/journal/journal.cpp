#include "journal/journal.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/logging.hpp"
#include "journal/detail/schema.hpp"
#include "journal/detail/sqlite.hpp"

namespace vestrel::journal {

namespace {

constexpr std::string_view kTarget = "vestrel::journal";

// How long a writer waits for another process's transaction before it gives up. Ours last
// milliseconds, so only a stuck process makes anyone wait this long.
constexpr int kBusyTimeoutMs = 5000;
// When buffered jobs are written without being asked: this many of them, or the oldest this old.
constexpr std::size_t kJobsPerWrite = 64;
constexpr std::chrono::seconds kLongestWait{1};
constexpr std::string_view kRemoved =
    "the file no longer has the run (removed as too old while it was going)";

using detail::Connection;
using detail::Statement;
using detail::Transaction;

std::unexpected<Error> failed(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

template <class T>
std::optional<T> from_text(std::string_view text) {
  for (const auto value : {T{0}, T{1}, T{2}}) {
    if (to_text(value) == text) return value;
  }
  return std::nullopt;
}

// The columns of a run as RunSummary reads them, and the count of its jobs in the file.
constexpr std::string_view kRunColumns =
    "SELECT r.id, r.started_how, r.host, r.pid, r.started_ms, r.ended_ms, r.outcome, r.exit_status, "
    "r.error_report, r.error_hint, r.rows_read, r.jobs_planned, r.jobs_submitted, r.jobs_skipped_existing, "
    "r.teams_without_logo, (SELECT count(*) FROM jobs j WHERE j.run_id = r.id) FROM runs r ";

Result<RunSummary> read_run(const Statement& row) {
  RunSummary run;
  run.id = row.integer(0);
  const auto how = from_text<StartedHow>(row.text(1));
  if (!how) return fail(fmt::format("run {} was started in an unknown way, '{}'", run.id, row.text(1)));
  run.started_how = *how;
  run.host = row.text(2);
  run.pid = row.integer(3);
  run.started = Time(std::chrono::milliseconds(row.integer(4)));
  if (!row.is_null(5)) {
    RunEnd end;
    end.ended = Time(std::chrono::milliseconds(row.integer(5)));
    const auto outcome = from_text<Outcome>(row.text(6));
    if (!outcome) return fail(fmt::format("run {} has an unknown outcome, '{}'", run.id, row.text(6)));
    end.outcome = *outcome;
    end.exit_status = static_cast<int>(row.integer(7));
    end.error_report = row.text(8);
    end.error_hint = row.text(9);
    end.counts = {.rows_read = row.integer(10),
                  .jobs_planned = row.integer(11),
                  .jobs_submitted = row.integer(12),
                  .jobs_skipped_existing = row.integer(13),
                  .teams_without_logo = row.integer(14)};
    run.end = std::move(end);
  }
  run.jobs_recorded = row.integer(15);
  return run;
}

}  // namespace

std::string_view to_text(StartedHow how) {
  switch (how) {
    case StartedHow::once:
      return "once";
    case StartedHow::dashboard:
      return "dashboard";
    case StartedHow::dry_run:
      return "dry_run";
  }
  return "?";
}

std::string_view to_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed:
      return "completed";
    case Outcome::failed:
      return "failed";
    case Outcome::stopped:
      return "stopped";
  }
  return "?";
}

struct Journal::State {
  std::string path;
  std::mutex mutex;
  Connection db;
  // Prepared once: a job costs a bind and a step, not a parse.
  Statement insert_run;
  Statement insert_job;
  Statement end_run;
  Statement insert_team;
  Statement select_run;
  Statement remove_runs;
  Statement recent_runs;
  Statement run_by_id;
  Statement jobs_of_run;
  Statement teams_of_run;
  Statement clear_lookup;
  Statement insert_lookup;
  Statement lookup;

  // The runs begun here and not yet finished, with their jobs not yet written.
  struct OpenRun {
    std::vector<JobEntry> jobs;
    std::chrono::steady_clock::time_point oldest;
  };
  std::map<RunId, OpenRun> open_runs;
  // Runs begun here that another process's retention removed while they were going.
  std::set<RunId> removed_runs;
  std::size_t buffered = 0;
  // After a failed write, the next one not asked for waits for this many buffered jobs, so that a
  // journal held locked by another process does not make every job of a run wait out the timeout.
  std::size_t write_at = kJobsPerWrite;

  // Why `run` takes no jobs and no end.
  std::string_view not_open(RunId run) const {
    return removed_runs.contains(run) ? kRemoved : "the run is not open in this process";
  }
  Status insert_jobs(RunId run, const std::vector<JobEntry>& jobs);
  Status write_buffered();
  Result<bool> run_exists(RunId run);
};

Status Journal::State::insert_jobs(RunId run, const std::vector<JobEntry>& jobs) {
  for (const auto& job : jobs) {
    Statement& s = insert_job;
    s.bind(1, run);
    s.bind_or_null(2, job.uid);
    s.bind(3, job.output_name);
    s.bind(4, job.variant);
    s.bind(5, job.air_date);
    s.bind(6, job.air_time);
    s.bind(7, job.sport);
    s.bind(8, job.league);
    s.bind(9, job.home_team);
    s.bind(10, job.away_team);
    s.bind(11, job.channel);
    s.bind(12, job.sheet_row);
    if (auto done = s.run(); !done) return done;
  }
  return {};
}

Status Journal::State::write_buffered() {
  if (buffered == 0) return {};
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (auto it = open_runs.begin(); it != open_runs.end();) {
    auto& [id, run] = *it;
    if (run.jobs.empty()) {
      ++it;
      continue;
    }
    // A run removed from the file while it was going (by another process's retention) would
    // otherwise refuse its jobs, and with them those of every other run in this transaction.
    auto exists = run_exists(id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) {
      log::warn(kTarget, "Run {} is no longer in the run journal {}: {} of its jobs are not recorded", id,
                path, run.jobs.size());
      buffered -= run.jobs.size();
      removed_runs.insert(id);
      it = open_runs.erase(it);
      continue;
    }
    if (auto done = insert_jobs(id, run.jobs); !done) return done;
    ++it;
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  for (auto& [id, run] : open_runs) run.jobs.clear();
  buffered = 0;
  write_at = kJobsPerWrite;
  return {};
}

Result<bool> Journal::State::run_exists(RunId run) {
  select_run.bind(1, run);
  auto row = select_run.step();
  select_run.reset();
  return row;
}

Journal::Journal(std::unique_ptr<State> state) : state_(std::move(state)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&& other) noexcept {
  if (this != &other) {
    // The jobs this journal still holds are written before it takes the other's place.
    if (state_) flush_or_warn();
    state_ = std::move(other.state_);
  }
  return *this;
}

Journal::~Journal() {
  if (state_) flush_or_warn();
}

void Journal::flush_or_warn() {
  if (auto flushed = flush(); !flushed) {
    log::warn(
        kTarget, "{} jobs were not recorded in the run journal {}: {}", state_->buffered, state_->path,
        flushed.error().cause() != nullptr ? flushed.error().cause()->message() : flushed.error().message());
  }
}

const std::string& Journal::path() const {
  return state_->path;
}

Result<Journal> Journal::open(const std::string& path) {
  const auto failure = [&](const Error& cause) {
    return failed(fmt::format("Failed to open the run journal {}", path), cause);
  };
  // SQLite would open a private temporary database for an empty name: a journal that forgets.
  if (path.empty()) return fail("Failed to open the run journal: its path is empty");
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return failure(Error("it is a directory"));

  auto state = std::make_unique<State>();
  state->path = path;
  auto db = Connection::open(path);
  if (!db) {
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
      return failure(Error(fmt::format("its folder {} does not exist", folder.string())));
    }
    return failure(db.error());
  }
  state->db = std::move(*db);
  sqlite3_busy_timeout(state->db.handle(), kBusyTimeoutMs);

  // WAL: readers do not block the writer nor it them, and a commit is one append to the log.
  // synchronous=NORMAL is what WAL needs to survive a crash of the process; a power cut may lose
  // the last commits, never the file. The journal is the first thing read from the file, so a
  // file that is no database is found here.
  auto mode = state->db.enter_wal_mode(std::chrono::milliseconds(kBusyTimeoutMs));
  if (!mode) return failure(mode.error());
  const std::string& journal_mode = *mode;
  if (journal_mode != "wal") {
    log::warn(kTarget, "The run journal {} is in {} mode, not WAL: its writers wait for its readers", path,
              journal_mode);
  }
  if (auto set = state->db.execute("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
                                   "PRAGMA temp_store = MEMORY");
      !set) {
    return failure(set.error());
  }
  if (auto upgraded = detail::upgrade_schema(state->db); !upgraded) return failure(upgraded.error());
  if (auto made = state->db.execute("CREATE TEMP TABLE lookup_uids (uid TEXT PRIMARY KEY) WITHOUT ROWID");
      !made) {
    return failure(made.error());
  }

  const std::pair<Statement State::*, std::string> statements[] = {
      {&State::insert_run, "INSERT INTO runs (started_how, host, pid, started_ms) VALUES (?, ?, ?, ?)"},
      {&State::insert_job,
       "INSERT INTO jobs (run_id, uid, output_name, variant, air_date, air_time, sport, league, home_team, "
       "away_team, channel, sheet_row) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {&State::end_run,
       "UPDATE runs SET ended_ms = ?, outcome = ?, exit_status = ?, error_report = ?, error_hint = ?, "
       "rows_read = ?, jobs_planned = ?, jobs_submitted = ?, jobs_skipped_existing = ?, teams_without_logo = "
       "? "
       "WHERE id = ? AND ended_ms IS NULL"},
      {&State::select_run, "SELECT 1 FROM runs WHERE id = ?"},
      {&State::insert_team, "INSERT INTO run_teams_without_logo (run_id, position, team) VALUES (?, ?, ?)"},
      {&State::remove_runs, "DELETE FROM runs WHERE coalesce(ended_ms, started_ms) < ?"},
      {&State::recent_runs, std::string(kRunColumns) + "ORDER BY r.id DESC LIMIT ?"},
      {&State::run_by_id, std::string(kRunColumns) + "WHERE r.id = ?"},
      {&State::jobs_of_run,
       "SELECT uid, output_name, variant, air_date, air_time, sport, league, home_team, away_team, channel, "
       "sheet_row FROM jobs WHERE run_id = ? ORDER BY id"},
      {&State::teams_of_run, "SELECT team FROM run_teams_without_logo WHERE run_id = ? ORDER BY position"},
      {&State::clear_lookup, "DELETE FROM temp.lookup_uids"},
      {&State::insert_lookup, "INSERT OR IGNORE INTO temp.lookup_uids (uid) VALUES (?)"},
      // The newest run's job for each uid: SQLite takes the other bare columns from the row whose
      // max() it returns. CROSS JOIN keeps the uids asked for as the outer loop, each one an index
      // search in jobs: the planner, knowing nothing of the temporary table's size, would rather
      // walk the whole uid index of jobs in order (for the GROUP BY) and look each one up there,
      // which for a file of 10,000 runs took 2.6 times as long as a query per uid.
      {&State::lookup,
       "SELECT l.uid, max(j.run_id), j.air_date, j.air_time, j.variant FROM temp.lookup_uids l "
       "CROSS JOIN jobs j ON j.uid = l.uid GROUP BY l.uid"},
  };
  for (const auto& [member, sql] : statements) {
    auto prepared = Statement::prepare(state->db, sql);
    if (!prepared) return failure(prepared.error());
    (*state).*member = std::move(*prepared);
  }
  return Journal(std::move(state));
}

Result<RunId> Journal::begin_run(StartedHow how, std::string_view host, std::int64_t pid, Time started) {
  std::lock_guard lock(state_->mutex);
  Statement& s = state_->insert_run;
  s.bind(1, to_text(how));
  s.bind(2, host);
  s.bind(3, pid);
  s.bind(4, started.time_since_epoch().count());
  if (auto done = s.run(); !done) {
    return failed(fmt::format("Failed to record the start of a run in the run journal {}", state_->path),
                  done.error());
  }
  const RunId id = sqlite3_last_insert_rowid(state_->db.handle());
  state_->open_runs.emplace(id, State::OpenRun{});
  return id;
}

Status Journal::record_job(RunId run, JobEntry job) {
  std::lock_guard lock(state_->mutex);
  State& st = *state_;
  const auto it = st.open_runs.find(run);
  if (it == st.open_runs.end()) {
    return fail(fmt::format("Cannot record a job of run {} in the run journal {}: {}", run, st.path,
                            st.not_open(run)));
  }
  const auto now = std::chrono::steady_clock::now();
  if (it->second.jobs.empty()) it->second.oldest = now;
  it->second.jobs.push_back(std::move(job));
  ++st.buffered;
  const bool waited = st.write_at == kJobsPerWrite && now - it->second.oldest >= kLongestWait;
  if (st.buffered < st.write_at && !waited) return {};
  if (auto written = st.write_buffered(); !written) {
    st.write_at = st.buffered + kJobsPerWrite;
    return failed(fmt::format("Failed to record {} jobs in the run journal {}", st.buffered, st.path),
                  written.error());
  }
  return {};
}

Status Journal::flush() {
  std::lock_guard lock(state_->mutex);
  if (auto written = state_->write_buffered(); !written) {
    return failed(
        fmt::format("Failed to record {} jobs in the run journal {}", state_->buffered, state_->path),
        written.error());
  }
  return {};
}

Status Journal::finish_run(RunId run, const RunEnd& end) {
  std::lock_guard lock(state_->mutex);
  State& st = *state_;
  const auto failure = [&](const Error& cause) {
    return failed(fmt::format("Failed to record the end of run {} in the run journal {}", run, st.path),
                  cause);
  };
  const auto it = st.open_runs.find(run);
  if (it == st.open_runs.end()) return failure(Error(std::string(st.not_open(run))));

  auto transaction = Transaction::begin(st.db);
  if (!transaction) return failure(transaction.error());
  Statement& s = st.end_run;
  s.bind(1, end.ended.time_since_epoch().count());
  s.bind(2, to_text(end.outcome));
  s.bind(3, std::int64_t{end.exit_status});
  s.bind(4, end.error_report);
  s.bind(5, end.error_hint);
  s.bind(6, end.counts.rows_read);
  s.bind(7, end.counts.jobs_planned);
  s.bind(8, end.counts.jobs_submitted);
  s.bind(9, end.counts.jobs_skipped_existing);
  s.bind(10, end.counts.teams_without_logo);
  s.bind(11, run);
  if (auto done = s.run(); !done) return failure(done.error());
  if (sqlite3_changes(st.db.handle()) != 1) {
    // Another process's retention removed it while it was going: nothing of it can be recorded.
    const auto lost = it->second.jobs.size();
    st.buffered -= lost;
    st.removed_runs.insert(run);
    st.open_runs.erase(it);
    return failure(Error(fmt::format("{}; {} of its jobs are not recorded either", kRemoved, lost)));
  }
  if (auto done = st.insert_jobs(run, it->second.jobs); !done) return failure(done.error());
  for (std::size_t i = 0; i < end.teams_without_logo.size(); ++i) {
    Statement& t = st.insert_team;
    t.bind(1, run);
    t.bind(2, static_cast<std::int64_t>(i));
    t.bind(3, end.teams_without_logo[i]);
    if (auto done = t.run(); !done) return failure(done.error());
  }
  if (auto committed = transaction->commit(); !committed) return failure(committed.error());
  st.buffered -= it->second.jobs.size();
  st.open_runs.erase(it);
  return {};
}

Result<std::int64_t> Journal::remove_runs_before(Time cutoff) {
  std::lock_guard lock(state_->mutex);
  Statement& s = state_->remove_runs;
  s.bind(1, cutoff.time_since_epoch().count());
  // The jobs and team names go with their runs (ON DELETE CASCADE).
  if (auto done = s.run(); !done) {
    return failed(fmt::format("Failed to remove old runs from the run journal {}", state_->path),
                  done.error());
  }
  return sqlite3_changes64(state_->db.handle());
}

Result<std::vector<RunSummary>> Journal::recent_runs(std::size_t limit) {
  std::lock_guard lock(state_->mutex);
  const auto failure = [&](const Error& cause) {
    return failed(fmt::format("Failed to read the recent runs from the run journal {}", state_->path), cause);
  };
  Statement& s = state_->recent_runs;
  s.bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<RunSummary> runs;
  while (true) {
    auto row = s.step();
    if (!row) return failure(row.error());
    if (!*row) break;
    auto run = read_run(s);
    if (!run) {
      s.reset();
      return failure(run.error());
    }
    runs.push_back(std::move(*run));
  }
  s.reset();
  return runs;
}

Result<std::optional<RunDetail>> Journal::run(RunId id) {
  std::lock_guard lock(state_->mutex);
  State& st = *state_;
  const auto failure = [&](const Error& cause) {
    return failed(fmt::format("Failed to read run {} from the run journal {}", id, st.path), cause);
  };
  // One read transaction, so that the run and its jobs are of one moment.
  if (auto begun = st.db.execute("BEGIN"); !begun) return failure(begun.error());
  struct EndRead {
    Connection& db;
    ~EndRead() { db.execute_ignoring_failure("COMMIT"); }
  } end_read{st.db};

  Statement& r = st.run_by_id;
  r.bind(1, id);
  auto row = r.step();
  if (!row) return failure(row.error());
  if (!*row) {
    r.reset();
    return std::optional<RunDetail>();
  }
  auto summary = read_run(r);
  r.reset();
  if (!summary) return failure(summary.error());
  RunDetail detail{.summary = std::move(*summary), .jobs = {}};

  Statement& j = st.jobs_of_run;
  j.bind(1, id);
  while (true) {
    auto next = j.step();
    if (!next) return failure(next.error());
    if (!*next) break;
    detail.jobs.push_back({.uid = j.text(0),
                           .output_name = j.text(1),
                           .variant = j.text(2),
                           .air_date = j.text(3),
                           .air_time = j.text(4),
                           .sport = j.text(5),
                           .league = j.text(6),
                           .home_team = j.text(7),
                           .away_team = j.text(8),
                           .channel = j.text(9),
                           .sheet_row = j.integer(10)});
  }
  j.reset();

  if (detail.summary.end) {
    Statement& t = st.teams_of_run;
    t.bind(1, id);
    while (true) {
      auto next = t.step();
      if (!next) return failure(next.error());
      if (!*next) break;
      detail.summary.end->teams_without_logo.push_back(t.text(0));
    }
    t.reset();
  }
  return detail;
}

Result<std::vector<JobOrigin>> Journal::jobs_by_uids(std::span<const std::string> uids) {
  std::lock_guard lock(state_->mutex);
  State& st = *state_;
  const auto failure = [&](const Error& cause) {
    return failed(fmt::format("Failed to look up {} jobs in the run journal {}", uids.size(), st.path),
                  cause);
  };
  std::vector<JobOrigin> origins;
  if (uids.empty()) return origins;
  // The uids go into a temporary table of this connection (in memory), and one join answers them
  // all; the transaction makes the inserts one commit and the answer one snapshot.
  if (auto begun = st.db.execute("BEGIN"); !begun) return failure(begun.error());
  struct EndRead {
    Connection& db;
    ~EndRead() { db.execute_ignoring_failure("COMMIT"); }
  } end_read{st.db};
  if (auto cleared = st.clear_lookup.run(); !cleared) return failure(cleared.error());
  for (const auto& uid : uids) {
    if (uid.empty()) continue;
    st.insert_lookup.bind(1, uid);
    if (auto done = st.insert_lookup.run(); !done) return failure(done.error());
  }
  Statement& s = st.lookup;
  while (true) {
    auto row = s.step();
    if (!row) return failure(row.error());
    if (!*row) break;
    origins.push_back({.uid = s.text(0),
                       .run = s.integer(1),
                       .air_date = s.text(2),
                       .air_time = s.text(3),
                       .variant = s.text(4)});
  }
  s.reset();
  st.db.execute_ignoring_failure("DELETE FROM temp.lookup_uids");
  return origins;
}

}  // namespace vestrel::journal
