// Transactions on one handle: operations 19 (begin), 20 (end) and 21 (abort).
//
// The handle's connection opens an immediate write transaction, so the writes it makes until the
// end are committed together, and a crash, a close or an abort before the end leaves none of them.
// While it is open, other handles' reads see the table as it was before the begin, and their
// writes wait for the end (past the busy timeout they answer 85). Record locks are not part of it:
// they are taken and released as outside a transaction.
//
// In batched durability a transaction is never part of a batch: the begin commits the handle's
// open batch first (and answers that commit's failure), and the end commits at once, on disk
// before it returns, as in full durability.
#include "recman/open_table.h"
#include "vantor.h"

namespace recman {
namespace {

bool inTransaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

}  // namespace

int32_t OpenTable::beginTransaction() {
  if (explicitTransaction_) return STATUS_TRANSACTION_ACTIVE;
  if (!leaveSnapshot()) return STATUS_IO_ERROR;
  const int32_t committed = commitBatch();
  if (committed != STATUS_SUCCESS) return committed;
  const int rc = db_.execute("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return statusFromSqlite(rc);
  explicitTransaction_ = true;
  return STATUS_SUCCESS;
}

int32_t OpenTable::endTransaction() {
  if (!explicitTransaction_) return STATUS_NO_TRANSACTION;
  const int rc = db_.execute("COMMIT");
  // A commit that failed may leave the transaction open (busy) or have rolled it back already;
  // either way the caller gets the failure, and abort then ends whatever is left.
  explicitTransaction_ = rc != SQLITE_OK && inTransaction(db_.get());
  return rc == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(rc);
}

int32_t OpenTable::abortTransaction() {
  if (!explicitTransaction_) return STATUS_NO_TRANSACTION;
  const int rc = db_.execute("ROLLBACK");
  explicitTransaction_ = rc != SQLITE_OK && inTransaction(db_.get());
  return rc == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(rc);
}

}  // namespace recman
