// Transactions on one handle: operations 19 (begin), 20 (end) and 21 (abort).
//
// The handle's connection opens an immediate write transaction, so the writes it makes until the
// end are committed together, and a crash, a close or an abort before the end leaves none of them.
// While it is open, other handles' reads see the table as it was before the begin, and their
// writes wait for the end (past the busy timeout they answer 85). Record locks are not part of it:
// they are taken and released as outside a transaction.
#include "recman/open_table.h"
#include "vantor.h"

namespace recman {
namespace {

bool inTransaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

}  // namespace

int32_t OpenTable::beginTransaction() {
  if (inTransaction(db_.get())) return STATUS_TRANSACTION_ACTIVE;
  const int rc = db_.execute("BEGIN IMMEDIATE");
  return rc == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(rc);
}

int32_t OpenTable::endTransaction() {
  if (!inTransaction(db_.get())) return STATUS_NO_TRANSACTION;
  const int rc = db_.execute("COMMIT");
  if (rc == SQLITE_OK) return STATUS_SUCCESS;
  // A commit that failed may leave the transaction open (busy) or have rolled it back already;
  // either way the caller gets the failure, and abort then ends whatever is left.
  return statusFromSqlite(rc);
}

int32_t OpenTable::abortTransaction() {
  if (!inTransaction(db_.get())) return STATUS_NO_TRANSACTION;
  const int rc = db_.execute("ROLLBACK");
  return rc == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(rc);
}

}  // namespace recman
