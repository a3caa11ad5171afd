#include "recman/commit_watch.h"

#include <cstring>

#include "recman/log_write_buffer.h"

namespace recman {

static_assert(sizeof(CommitWatch::Stamp::header) == kLogIndexHeaderBytes);

void CommitWatch::open(sqlite3* db) {
  db_ = db;
  file_ = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK) file_ = nullptr;
  sqlite3_rollback_hook(db, countRollback, this);
}

void CommitWatch::countRollback(void* watch) { ++static_cast<CommitWatch*>(watch)->rollbacks_; }

CommitWatch::Stamp CommitWatch::stamp() const {
  if (db_ == nullptr || sqlite3_txn_state(db_, "main") == SQLITE_TXN_READ) return Stamp{};
  return current();
}

// Whatever the connection's transaction: compared with a stamp taken when a read saw the newest
// commit, the header tells whether anyone committed since, which holds inside a read transaction
// too.
CommitWatch::Stamp CommitWatch::current() const {
  Stamp stamp;
  if (db_ == nullptr) return stamp;
  const volatile unsigned char* index = sharedLogIndex(file_);
  if (index == nullptr || !readLogIndexHeader(index, stamp.header)) return stamp;
  stamp.changes = sqlite3_total_changes64(db_);
  stamp.rollbacks = rollbacks_;
  stamp.known = true;
  return stamp;
}

bool CommitWatch::unchanged(const Stamp& before) const {
  if (!before.known) return false;
  const Stamp now = current();
  return now.known && now.changes == before.changes && now.rollbacks == before.rollbacks &&
         std::memcmp(now.header, before.header, kLogIndexHeaderBytes) == 0;
}

CommitWatch::OwnWrite CommitWatch::beforeOwnWrite(const Stamp& stamp) const {
  OwnWrite write;
  const WriteLockMarks* marks = writeLockMarks(file_);
  if (marks == nullptr || !unchanged(stamp)) return write;
  write.stamp = stamp;
  write.locksTaken = marks->taken;
  write.lockHeld = marks->held;
  return write;
}

// Nobody else commits while the connection holds the log's write lock. So when the lock was held
// all along, or taken once by this write with the file still as stamped, the file holds what the
// stamp saw and this write; and once the write committed, the header it left is the new one.
CommitWatch::Stamp CommitWatch::afterOwnWrite(const OwnWrite& write) const {
  Stamp after;
  const WriteLockMarks* marks = writeLockMarks(file_);
  if (!write.stamp.known || marks == nullptr || rollbacks_ != write.stamp.rollbacks) return after;
  const uint64_t taken = marks->taken - write.locksTaken;
  if (write.lockHeld ? taken != 0
                     : taken != 1 || !marks->atLockKnown ||
                           std::memcmp(marks->atLock, write.stamp.header, kLogIndexHeaderBytes) != 0) {
    return after;
  }
  after = write.stamp;
  if (!marks->held) {
    if (!marks->atUnlockKnown) return Stamp{};
    std::memcpy(after.header, marks->atUnlock, kLogIndexHeaderBytes);
  }
  after.changes = sqlite3_total_changes64(db_);
  return after;
}

}  // namespace recman
