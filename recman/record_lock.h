// Record locks of one open handle: OFD byte-range locks on the table's companion lock file.
//
// Each handle opens the lock file itself, so it has its own open file description and its locks
// conflict with those of every other handle, in this process or another. The byte at offset
// `position` stands for the record at that position. The kernel drops a description's locks when
// it is closed, which also happens when the process dies: a crashed task never leaves a record
// locked.
#ifndef RECMAN_RECORD_LOCK_H
#define RECMAN_RECORD_LOCK_H

#include <cstdint>
#include <string>

namespace recman {

// "<table file's resolved path>.lock", created on first use, never removed (it holds no data).
// A table file has one name besides its symbolic links: the open refuses one with hard links.
std::string lockFilePath(const std::string& tablePath);

class RecordLockFile {
 public:
  RecordLockFile() = default;
  ~RecordLockFile();
  RecordLockFile(const RecordLockFile&) = delete;
  RecordLockFile& operator=(const RecordLockFile&) = delete;

  // 0, or 2 when the lock file cannot be opened or created.
  int32_t open(const std::string& tablePath);

  enum class Result { Taken, HeldElsewhere, Failed };
  // Never waits. Taking a record this handle already holds succeeds.
  Result tryLock(uint32_t position);
  void unlock(uint32_t position);
  // Every record from `first` to `last` that this handle holds, in one call.
  void unlockRun(uint32_t first, uint32_t last);

 private:
  int fd_ = -1;
};

}  // namespace recman

#endif
