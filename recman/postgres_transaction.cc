// Transactions on one handle of the PostgreSQL store: operations 19 (begin), 20 (end), 21 (abort).
//
// As on a table file: the handle's writes between begin and end are committed together, and an
// abort, a close, a crash or a lost connection before the end leaves none of them. The begin takes
// the records table in EXCLUSIVE mode, as a file's write transaction takes the file: other
// handles read the table as it was before the begin, and their writes wait for the end (past the
// row-lock wait they answer 85). Record locks are not part of it (session advisory locks are taken
// and released as outside one). Each statement in a transaction runs under a savepoint, so that a
// refused write (a duplicate key) fails alone and the transaction goes on, as it does on a file.
#include "recman/postgres_sql.h"
#include "recman/postgres_table.h"
#include "vantor.h"

namespace recman {

int32_t PgTable::beginTransaction() {
  if (inTransaction_ || transactionLost_) return STATUS_TRANSACTION_ACTIVE;
  int32_t status = ensureSession();
  if (status != STATUS_SUCCESS) return status;
  PgResult begun = connection_.command("BEGIN");
  if (!begun.ok()) return connection_.lostWith(begun) ? STATUS_FILE_IN_USE : statusFromResult(begun);
  // Only the table's number is written into the text: records_<n> of this schema.
  PgResult locked = connection_.command("LOCK TABLE " + pgRecordsTable(tableNumber_) + " IN EXCLUSIVE MODE");
  if (!locked.ok()) {
    status = connection_.lostWith(locked) ? STATUS_FILE_IN_USE : statusFromResult(locked);
    connection_.command("ROLLBACK");
    return status;
  }
  inTransaction_ = true;
  return STATUS_SUCCESS;
}

int32_t PgTable::endTransaction() {
  if (transactionLost_) {
    // The session, and the transaction with it, ended before the commit: none of it happened.
    transactionLost_ = false;
    return STATUS_IO_ERROR;
  }
  if (!inTransaction_) return STATUS_NO_TRANSACTION;
  inTransaction_ = false;  // a COMMIT ends the transaction whatever it answers
  PgResult committed = connection_.command("COMMIT");
  if (!committed.ok()) return connection_.lostWith(committed) ? STATUS_IO_ERROR : statusFromResult(committed);
  return STATUS_SUCCESS;
}

int32_t PgTable::abortTransaction() {
  if (transactionLost_) {
    transactionLost_ = false;
    return STATUS_SUCCESS;
  }
  if (!inTransaction_) return STATUS_NO_TRANSACTION;
  inTransaction_ = false;
  PgResult rolledBack = connection_.command("ROLLBACK");
  // A session that is gone took the transaction with it: aborted either way.
  if (!rolledBack.ok() && !connection_.lostWith(rolledBack)) return statusFromResult(rolledBack);
  return STATUS_SUCCESS;
}

}  // namespace recman
