// What the record manager's contract tests need to see of the store under them, for either store:
// SQLite table files, or a PostgreSQL schema when QUEUE_DATABASE names the test cluster (ctest runs
// the contract suites once each way).
#ifndef TESTS_RECMAN_BACKEND_H
#define TESTS_RECMAN_BACKEND_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace recman_test {

bool usingDatabase();

// True when no handle holds the record at `position` of the table at `path` locked: a fresh lock
// of the store's own kind can take it (and gives it back at once).
bool recordLockFree(const std::string& path, uint32_t position);

// Another connection in the middle of a write transaction on the table, until destroyed: SQLite's
// BEGIN IMMEDIATE on the file; in PostgreSQL a transaction holding the records table in EXCLUSIVE
// mode (writers wait, readers do not).
class WriteTransaction {
 public:
  explicit WriteTransaction(const std::string& path);
  ~WriteTransaction();
  bool started() const { return started_; }

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  bool started_ = false;
};

// Calls `done` until it returns true or `limit` has passed; its last answer. For what another
// process's end releases: the kernel does at once, a database server a moment later.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace recman_test

#endif
