// One shared table, opened for the length of a command, used the way a well-behaved other task
// uses it: reads without locks to look, a single-record lock (+200) on the record it is about to
// change, whole records written back, and a record or table held by another task (84, 85) waited
// for up to --wait seconds.
#ifndef TOOLS_TABLE_H
#define TOOLS_TABLE_H

#include <cstdint>
#include <string>

#include "vantor.h"

namespace queuectl {

class Table {
 public:
  Table(const std::string& directory, const char* fileName);  // opens, waiting while it is busy
  ~Table();  // closes; releases a lock. Says nothing of a commit: see commitWrites
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  int32_t openStatus() const { return openStatus_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& directory() const { return directory_; }

  // One record operation on `record` (its full length); a table busy elsewhere (85) is retried.
  int32_t op(int32_t operation, void* record, uint16_t length, void* key, int32_t keyNumber = 0);
  // A read with the single-record lock: operation + 200, retried while the record or the table is
  // in use elsewhere (84, 85). The lock lasts until the record is updated or deleted, the next
  // locked read, unlock() or the end of the Table.
  int32_t lockedRead(int32_t operation, void* record, uint16_t length, void* key,
                     int32_t keyNumber = 0);
  int32_t unlock();
  uint32_t position();  // of the current record; 0 when none

  // "QHEAD.DBF: <what the status means>", for one line on standard error.
  std::string describe(int32_t status) const;

 private:
  template <typename Attempt>
  int32_t retry(Attempt attempt, bool recordLocks);

  std::string directory_;
  std::string fileName_;
  std::string path_;
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
  int32_t openStatus_ = STATUS_FILE_NOT_OPEN;
};

// A command's writes are on disk: what waits in a batch (batched durability, recman.toml) is
// committed, and no commit of this process has failed since it began, whoever made it (the
// batch's timer, an unlock or close that released a lock the writes were made under). Empty, or
// one line naming the table and why: "QREP.DBF: the commit failed: input/output error (12 KiB
// free on its file system)"; the writes of that commit were undone. A command calls it after its
// last write and before it says what it did: a failure then says that nothing was done.
std::string commitWrites(const std::string& directory);

}  // namespace queuectl

#endif
