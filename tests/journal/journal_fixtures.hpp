// File: journal_fixtures.hpp
// What the journal's tests share: times, jobs and runs to record, and a look at the file through
// SQLite itself, beside the journal.
#pragma once

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "journal/journal.hpp"

namespace vestrel::journal::testing {

inline Time at_ms(std::int64_t ms) {
  return Time(std::chrono::milliseconds(ms));
}

// A job whose texts all carry `n`, so that a job read back in the wrong place shows.
inline JobEntry job_numbered(int n, std::string_view uid_prefix = "uid") {
  return {.uid = fmt::format("{}-{}", uid_prefix, n),
          .output_name = fmt::format("Хоккей_{}_Команда_А_Команда_Б", n),
          .variant = n % 3 == 0 ? "base" : (n % 3 == 1 ? "today" : "tomorrow"),
          .air_date = fmt::format("{} марта", 1 + n % 28),
          .air_time = fmt::format("{:02}:{:02}", n % 24, n % 60),
          .sport = "Хоккей",
          .league = fmt::format("Лига {}", n),
          .home_team = fmt::format("Команда А{}", n),
          .away_team = n % 4 == 0 ? "" : fmt::format("Команда Б{}", n),
          .channel = "Спорт 1",
          .sheet_row = 2 + n};
}

inline RunEnd completed_at(std::int64_t ms, std::int64_t submitted = 0) {
  RunEnd end;
  end.ended = at_ms(ms);
  end.counts.jobs_submitted = submitted;
  return end;
}

// One value of the file read with SQLite directly (a count, the user_version).
inline std::int64_t query_integer(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

// Runs statements on the file with SQLite directly, to shape it by hand.
inline void execute_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The journal at `path`; throws (which fails the test) when it cannot be opened.
inline Journal open_journal(const std::string& path) {
  auto journal = Journal::open(path);
  if (!journal) throw std::runtime_error(format_error_report(journal.error()));
  return std::move(*journal);
}

}  // namespace vestrel::journal::testing
