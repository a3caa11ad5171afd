// The read transaction a handle keeps open between its searches.
//
// A search outside a transaction is a read transaction of its own: SQLite takes a reader's lock
// in the log index and looks up the file's size and newest commit, then lets go (two `fcntl` and
// an `fstat` a search). A handle that searches a file nobody writes, as the outbound pass looks up
// one sample after another, pays that for nothing. So when nothing was committed to the file
// between a handle's last two searches, the second leaves its transaction open, and the searches
// after it run in that transaction for as long as the header of the log index shows no commit
// since it began (commit_watch.h): its reads then see the newest commit, as a transaction of their
// own would.
//
// It ends at the first search that finds a commit since (which reads afresh, and keeps no
// transaction open until the file is quiet again); before the handle writes or begins a
// transaction or a batch; at the close; and by its deadline, through the batch timer, so that a
// handle left alone does not hold up the checkpoints of the file's log for longer than that.
#include "recman/open_table.h"

namespace recman {
namespace {

// How long a handle may keep a read transaction open: the log of its file can be checkpointed
// only up to the transaction's commit, and restarted only after it ends.
constexpr std::chrono::milliseconds kSnapshotHold{20};

}  // namespace

CommitWatch::Stamp OpenTable::stampForRead() {
  if (snapshotHeld()) {
    if (watch_.unchanged(snapshotStamp_)) return snapshotStamp_;
    endSnapshot();
  }
  const CommitWatch::Stamp stamp = watch_.stamp();
  const bool quiet = watch_.unchanged(lastSearch_);
  lastSearch_ = stamp;
  if (!quiet || !stamp.known || explicitTransaction_ || batchOpen() ||
      sqlite3_get_autocommit(db_.get()) == 0) {
    return stamp;
  }
  sqlite3_stmt* begin = beginSnapshot_.get();
  const int rc = sqlite3_step(begin);
  sqlite3_reset(begin);
  if (rc != SQLITE_DONE) return stamp;
  snapshotStamp_ = stamp;
  snapshotDeadline_.set(std::chrono::steady_clock::now() + kSnapshotHold);
  snapshotHeld_.store(true, std::memory_order_release);
  return stamp;
}

bool OpenTable::leaveSnapshot() {
  if (!snapshotHeld()) return true;
  snapshotHeld_.store(false, std::memory_order_release);
  sqlite3_stmt* end = endSnapshot_.get();
  const int rc = sqlite3_step(end);
  sqlite3_reset(end);
  // A transaction that only read has nothing to fail on; should its end fail, a rollback ends it.
  if (rc != SQLITE_DONE && sqlite3_get_autocommit(db_.get()) == 0) db_.execute("ROLLBACK");
  return sqlite3_get_autocommit(db_.get()) != 0;
}

}  // namespace recman
