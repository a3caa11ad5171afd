#include "recman/commit_watch.h"

#include <cstring>

#include "recman/log_write_buffer.h"

namespace recman {
namespace {

constexpr size_t kHeaderBytes = sizeof(CommitWatch::Stamp::header);
constexpr size_t kInitialisedByte = 12;  // isInit: the header was built from the log

// Both copies, the second after a barrier; false while a commit is between its two writes.
bool readHeader(const volatile unsigned char* index, unsigned char* header) {
  unsigned char second[kHeaderBytes];
  for (size_t i = 0; i < kHeaderBytes; ++i) header[i] = index[i];
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (size_t i = 0; i < kHeaderBytes; ++i) second[i] = index[kHeaderBytes + i];
  return std::memcmp(header, second, kHeaderBytes) == 0 && header[kInitialisedByte] != 0;
}

}  // namespace

void CommitWatch::open(sqlite3* db) {
  db_ = db;
  file_ = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK) file_ = nullptr;
  sqlite3_rollback_hook(db, countRollback, this);
}

void CommitWatch::countRollback(void* watch) { ++static_cast<CommitWatch*>(watch)->rollbacks_; }

CommitWatch::Stamp CommitWatch::stamp() const {
  Stamp stamp;
  if (db_ == nullptr || sqlite3_txn_state(db_, "main") == SQLITE_TXN_READ) return stamp;
  const volatile unsigned char* index = sharedLogIndex(file_);
  if (index == nullptr || !readHeader(index, stamp.header)) return stamp;
  stamp.changes = sqlite3_total_changes64(db_);
  stamp.rollbacks = rollbacks_;
  stamp.known = true;
  return stamp;
}

bool CommitWatch::unchanged(const Stamp& before) const {
  if (!before.known) return false;
  const Stamp now = stamp();
  return now.known && now.changes == before.changes && now.rollbacks == before.rollbacks &&
         std::memcmp(now.header, before.header, kHeaderBytes) == 0;
}

}  // namespace recman
