#include "journal/detail/schema.hpp"

#include <fmt/format.h>

#include <array>

namespace vestrel::journal::detail {

namespace {

// kSteps[v] takes a file from version v to v + 1. A step is never changed once released: a new
// version adds a step.
//
// Version 1. Times are UTC milliseconds since 1970. A run's end columns are NULL until it ends.
// AUTOINCREMENT keeps a removed run's number from being given again. A dry run's jobs have no
// uid (NULL), and only jobs with one are indexed by it.
constexpr std::array<const char*, kSchemaVersion> kSteps = {
    R"sql(
CREATE TABLE runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_how TEXT NOT NULL CHECK (started_how IN ('once', 'dashboard', 'dry_run')),
  host TEXT NOT NULL,
  pid INTEGER NOT NULL,
  started_ms INTEGER NOT NULL,
  ended_ms INTEGER,
  outcome TEXT CHECK (outcome IN ('completed', 'failed', 'stopped')),
  exit_status INTEGER,
  error_report TEXT,
  error_hint TEXT,
  rows_read INTEGER,
  jobs_planned INTEGER,
  jobs_submitted INTEGER,
  jobs_skipped_existing INTEGER,
  teams_without_logo INTEGER
);
CREATE TABLE run_teams_without_logo (
  run_id INTEGER NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  team TEXT NOT NULL,
  PRIMARY KEY (run_id, position)
) WITHOUT ROWID;
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  uid TEXT,
  output_name TEXT NOT NULL,
  variant TEXT NOT NULL,
  air_date TEXT NOT NULL,
  air_time TEXT NOT NULL,
  sport TEXT NOT NULL,
  league TEXT NOT NULL,
  home_team TEXT NOT NULL,
  away_team TEXT NOT NULL,
  channel TEXT NOT NULL,
  sheet_row INTEGER NOT NULL
);
CREATE INDEX jobs_by_run ON jobs (run_id);
CREATE INDEX jobs_by_uid ON jobs (uid) WHERE uid IS NOT NULL;
)sql",
};

}  // namespace

Status upgrade_schema(Connection& connection) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto version_query = Statement::prepare(connection, "PRAGMA user_version");
  if (!version_query) return std::unexpected(std::move(version_query.error()));
  auto row = version_query->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const auto version = version_query->integer(0);
  version_query->reset();
  if (version == kSchemaVersion) return {};
  if (version > kSchemaVersion || version < 0) {
    return fail(fmt::format("its tables are of version {}, and this Vestrel knows versions up to {}", version,
                            kSchemaVersion));
  }
  for (auto v = version; v < kSchemaVersion; ++v) {
    if (auto applied = connection.execute(kSteps[static_cast<std::size_t>(v)]); !applied) {
      return std::unexpected(
          Error(fmt::format("upgrading its tables from version {} to {} failed", v, v + 1), applied.error()));
    }
  }
  if (auto set = connection.execute(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str()); !set) {
    return set;
  }
  return transaction->commit();
}

}  // namespace vestrel::journal::detail
