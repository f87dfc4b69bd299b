// File: sqlite.hpp
// The little of SQLite's C API that the journal uses, as owning handles whose failures are Error
// values: a connection, its prepared statements and a transaction that rolls back unless
// committed. Nothing here knows the journal's tables. A failure's message is SQLite's own ("database
// is locked"): the caller says what it was doing and on which file. Not thread-safe: one user at a time per
// connection, its statements included.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vestrel::journal::detail {

class Connection {
 public:
  // Opens `path` for reading and writing, creating it when missing. A file the process may only
  // read is refused rather than opened read-only, since every caller writes.
  static Result<Connection> open(const std::string& path);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const noexcept { return db_; }

  // Runs one or more statements that return nothing the caller reads.
  Status execute(const char* sql);
  // The same for a clean-up whose failure leaves nothing to do (a ROLLBACK, the COMMIT that ends
  // a read).
  void execute_ignoring_failure(const char* sql) noexcept;

  // Puts the file in WAL mode (it stays so) and returns the mode it is in then: "wal", or the
  // mode it keeps where WAL cannot be had. Changing the mode takes an exclusive lock for a moment,
  // and SQLite does not wait for it when another connection holds a shared lock and asks for the
  // same (one of the two would wait forever): two processes opening a new file at once do that.
  // So this waits itself, up to `patience`, for the other one to be done.
  Result<std::string> enter_wal_mode(std::chrono::milliseconds patience);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  static Result<Statement> prepare(Connection& connection, std::string_view sql);

  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding by position, from 1 as in SQL. A text is copied by SQLite, so it need not outlive the
  // call.
  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view text);
  // An empty text as NULL.
  void bind_or_null(int index, std::string_view text);

  // One step: true while a row is ready to be read, false when done; the statement is reset and
  // its bindings cleared by reset() (and before a failure is returned).
  Result<bool> step();
  // Steps to the end, for a statement that returns no row.
  Status run();
  void reset();

  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  std::string text(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction (begin() reports its failure), ROLLBACK on destruction unless
// commit() succeeded. IMMEDIATE takes the write lock at once, so that another process's writer
// makes it wait in the busy handler; a deferred transaction that reads first and writes later may
// instead fail with SQLITE_BUSY without waiting, as SQLite then cannot wait without deadlock.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

}  // namespace vestrel::journal::detail
