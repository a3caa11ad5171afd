// Whether anything was committed to a table file since a moment, told without a transaction.
//
// In log mode SQLite keeps a header in the file's shared memory that every commit rewrites: the
// log's last frame, its salts and its checksums. A restarted log takes new salts and a checkpoint
// leaves the header alone, so the header never comes back to a value it had before a commit. A
// copy taken before a read, equal to the header later, shows that no connection of any process
// committed in between: the read's answer still holds. What the connection itself does is counted
// beside it (its changes, its rollbacks), since its own writes stay out of the header until they
// commit. A stamp is only taken while the connection's next read sees the newest commit: outside a
// transaction, or inside a write transaction, beside which no other connection can commit.
//
// The header is read as SQLite's own readers read it without a lock (log_write_buffer.h); while
// a commit is writing it the stamp is unknown. An unknown stamp never matches, so a handle that cannot watch its file
// (another file layer, no shared memory yet, a read transaction of its own) reads as always.
#ifndef RECMAN_COMMIT_WATCH_H
#define RECMAN_COMMIT_WATCH_H

#include <sqlite3.h>

#include <cstdint>

namespace recman {

class CommitWatch {
 public:
  struct Stamp {
    bool known = false;
    unsigned char header[48] = {};
    sqlite3_int64 changes = 0;
    uint64_t rollbacks = 0;
  };

  // Watches the connection's main database file (the connection's rollback hook is the watch's).
  void open(sqlite3* db);

  // Before a read: what that read will find, as long as unchanged() says so; unknown inside a
  // read transaction, whose reads may see an older commit than the newest.
  Stamp stamp() const;
  // Nothing committed to the file, changed or rolled back by the connection since `before`.
  bool unchanged(const Stamp& before) const;

  // Around a write of the connection's own, for answers read under `stamp` that the write leaves
  // as they are (the caller knows which): afterwards, a stamp under which they hold together with
  // the write, or an unknown one when anything else may have changed the file meanwhile.
  struct OwnWrite {
    Stamp stamp;  // unknown: the answers did not hold before the write
    uint64_t locksTaken = 0;
    bool lockHeld = false;
  };
  OwnWrite beforeOwnWrite(const Stamp& stamp) const;
  Stamp afterOwnWrite(const OwnWrite& write) const;

 private:
  static void countRollback(void* watch);
  Stamp current() const;

  sqlite3* db_ = nullptr;
  sqlite3_file* file_ = nullptr;
  uint64_t rollbacks_ = 0;
};

}  // namespace recman

#endif
