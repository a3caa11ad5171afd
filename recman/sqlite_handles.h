// Owning wrappers for a SQLite connection and a prepared statement, and the mapping of SQLite
// result codes to record manager statuses.
#ifndef RECMAN_SQLITE_HANDLES_H
#define RECMAN_SQLITE_HANDLES_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace recman {

class Database {
 public:
  Database() = default;
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens an existing file (never creates one). SQLite result code.
  int open(const std::string& path, bool readOnly);
  sqlite3* get() const { return db_; }
  // Runs SQL text without results (schema, pragmas). SQLite result code.
  int execute(const char* sql);

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(Statement&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Kept for the life of the connection: SQLite is told so it can plan for reuse.
  int prepare(sqlite3* db, const std::string& sql);
  bool prepared() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Resets a statement when the scope ends, so that no read transaction outlives an operation.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
  ~ResetOnExit() { sqlite3_reset(statement_); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// SQLite failure -> status: busy past the timeout is 85 (file in use), a unique index refusing a
// row is 5, anything else is an I/O error (2).
int32_t statusFromSqlite(int resultCode);

}  // namespace recman

#endif
