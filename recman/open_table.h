// One open handle of a table file: its own SQLite connection, prepared statements, lock file
// description, currency and record lock.
//
// REQUIRES: every call but the batch's atomics under mutex() (the record manager takes it for each
// operation, and its batch timer for a commit).
#ifndef RECMAN_OPEN_TABLE_H
#define RECMAN_OPEN_TABLE_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recman/commit_watch.h"
#include "recman/durability.h"
#include "recman/record_lock.h"
#include "recman/sqlite_handles.h"
#include "recman/table_definition.h"
#include "recman/table_handle.h"
#include "recman/table_sql.h"

namespace recman {

// The commit hook of every connection (write_batch.cc): a commit fault set by a test refuses it.
int refuseCommit(void* table);

// A moment of the steady clock that the batch timer reads without the handle's mutex.
class AtomicDeadline {
 public:
  void set(std::chrono::steady_clock::time_point at) {
    ticks_.store(at.time_since_epoch().count(), std::memory_order_release);
  }
  std::chrono::steady_clock::time_point get() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(ticks_.load(std::memory_order_acquire)));
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

class OpenTable final : public TableHandle {
 public:
  // 0, or the open's status (12, 30, 46, 85, 2).
  static int32_t open(const std::string& path, std::unique_ptr<OpenTable>* table);

  const TableDefinition& definition() const override { return definition_; }
  const std::string& path() const { return path_; }
  // The file whatever the spelling (symbolic links, "./"): which handles share a file.
  const std::string& resolvedPath() const override { return resolvedPath_; }

  // Each returns a status. Where an operation takes a key number, the caller has checked it
  // against the definition. Buffers as in hostRecordOp; nothing is written unless the status is 0.
  int32_t read(int32_t op, bool lock, uint8_t* data, uint16_t* dataLength, uint8_t* key, int32_t keyNumber) override;
  int32_t insert(const uint8_t* data, const uint16_t* dataLength, int32_t keyNumber) override;
  int32_t update(const uint8_t* data, const uint16_t* dataLength) override;
  int32_t erase() override;
  int32_t getPosition(uint8_t* data, uint16_t* dataLength) override;
  void unlock() override;
  // A transaction on this handle's connection (table_transaction.cc): the handle's writes between
  // begin and end are committed together, or not at all on abort, close or the process ending.
  int32_t beginTransaction() override;
  int32_t endTransaction() override;
  int32_t abortTransaction() override;

  // The open batch of a handle in batched durability (write_batch.cc): the writes since its
  // first commit together when it is due (window or size), when the record manager asks (another
  // handle's write, a send, a file deletion, a pause that waits, the task's end) and at close.
  bool batchOpen() const override { return batchOpen_.load(std::memory_order_acquire); }
  bool batchOwnedByCallingThread() const override;
  std::chrono::steady_clock::time_point batchDeadline() const override { return batchDeadline_.get(); }
  int32_t commitBatch() override;
  int32_t takeMissedCommit() override;

  // The read transaction a handle keeps open after a search of a file nobody else commits to
  // (read_snapshot.cc): its later searches run in it while the file stays as it was, and it
  // ends before the handle writes, when a commit to the file is seen, and by its deadline.
  bool snapshotHeld() const override { return snapshotHeld_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::time_point snapshotDeadline() const override { return snapshotDeadline_.get(); }
  void endSnapshot() override { leaveSnapshot(); }

 private:
  OpenTable() = default;
  int32_t prepareStatements();
  sqlite3_stmt* keyQuery(KeyQuery query, size_t keyNumber);
  int32_t fetch(sqlite3_stmt* statement);
  int32_t find(int32_t op, size_t keyNumber);
  int32_t findEqual(size_t keyNumber);
  int32_t findNext(size_t keyNumber);
  int32_t readAhead(size_t keyNumber);
  int32_t appendRows(sqlite3_stmt* statement);
  int32_t findDirect();
  size_t aheadIndexOf(uint32_t position) const;
  void serveAhead(size_t index);
  size_t aheadIndexKeptBy(const uint8_t* record);
  void keepAhead(size_t index, const CommitWatch::OwnWrite& own, const uint8_t* record);
  int32_t lockFound(int32_t op, size_t keyNumber, int32_t status);
  int32_t lockDirect(size_t keyNumber);
  sqlite3_stmt* updateStatement(const uint8_t* record);
  bool keyDiffersFromCurrent(size_t keyNumber, const uint8_t* record);
  void bindKeys(sqlite3_stmt* statement, const uint8_t* record, int firstParameter);
  int32_t writeCurrent(sqlite3_stmt* statement);
  void moveCurrency(size_t keyNumber, uint32_t position, int64_t changeCount, const uint8_t* record,
                    const CommitWatch::Stamp& stamp);
  CommitWatch::Stamp stampForRead();
  bool leaveSnapshot();  // false when the connection is still inside the kept transaction
  int32_t beforeWrite();
  int32_t afterWrite(int32_t status);
  void releaseLock(uint32_t position);
  void endBatch(int32_t status);

  std::string path_, resolvedPath_;
  Durability durability_;
  bool explicitTransaction_ = false;  // operation 19 began one: writes are its, not a batch's
  std::atomic<bool> batchOpen_{false};
  AtomicDeadline batchDeadline_;
  uint32_t batchWrites_ = 0;
  std::thread::id batchOwner_;
  void* batchReportTarget_ = nullptr;
  // The records whose locks this batch's writes released, held until its commit: the lowest and
  // the highest of them (0 when none), since the commit lets go of them all at once.
  uint32_t batchLocksFrom_ = 0, batchLocksTo_ = 0;
  // A batch that another thread (the timer) failed to commit: its status, kept for the thread
  // whose writes it undid until that thread's next commit answers it; its writes answered 0.
  int32_t missedCommit_ = 0;
  std::thread::id missedOwner_;

  std::atomic<bool> snapshotHeld_{false};
  AtomicDeadline snapshotDeadline_;
  CommitWatch::Stamp snapshotStamp_;  // taken before the snapshot's first search
  CommitWatch::Stamp lastSearch_;     // taken before the handle's last search

  Database db_;
  TableDefinition definition_;
  RecordLockFile locks_;
  std::vector<std::array<Statement, kKeyQueryCount>> keyQueries_;  // prepared on first use
  Statement direct_, directRun_, insert_, update_, delete_, beginSnapshot_, endSnapshot_;
  // Updates that set only some key columns, by the bits of the keys that change; prepared on first
  // use, for tables of up to kMaskedUpdateKeys keys (others always set every key).
  static constexpr size_t kMaskedUpdateKeys = 6;
  std::vector<Statement> maskedUpdates_;
  std::vector<uint8_t> storedKey_;  // a key of the current record as stored, for the comparison
  std::vector<std::vector<uint8_t>> encodedKeys_;  // per key: bound while inserting or updating
  std::vector<uint8_t> searchKey_;                 // the ordered value a get equal looks for
  uint32_t directPosition_ = 0;                    // the position a get direct looks for

  struct Row {
    uint32_t position = 0;
    int64_t changeCount = 0;
    std::vector<uint8_t> data;
  } row_;  // the record the last search found

  // Answers a handle already has stand while nothing was committed to the file since they were
  // read and the handle wrote nothing (commit_watch.h): a get direct of the current record, a get
  // equal asked again, and the get nexts that a search read ahead of them.
  CommitWatch watch_;
  CommitWatch::Stamp readStamp_;  // taken before the search that found row_

  struct EqualAnswer {
    CommitWatch::Stamp stamp;
    size_t keyNumber = 0;
    std::vector<uint8_t> key;  // the ordered value looked for
    bool found = false;
    Row row;
  } equal_;

  // The records that follow `from` in a key path's order (or, for gets direct that go on in
  // order of position, the records from the one asked for on). A search reads `window` of them at
  // once; the window doubles while a handle walks on through a file nobody writes, up to about
  // 64 KiB of records, and falls back to one record when an answer read ahead was no longer
  // good. So a walk that reports on each record it reads (and thereby writes) reads one record a
  // search, as it always did.
  struct ReadAhead {
    CommitWatch::Stamp stamp;
    size_t keyNumber = 0;
    uint32_t from = 0;
    size_t count = 0;   // records read; fewer than the window: the key path ends after them
    size_t window = 1;
    size_t maxWindow = 1;
    std::vector<uint32_t> positions;
    std::vector<int64_t> changeCounts;
    std::vector<uint8_t> records;  // maxWindow records of the table's length
  } ahead_;

  // The current record and the key path of the last keyed read. After this handle deletes the
  // current record, get next/previous still continue from where it was; nothing else uses it.
  struct Currency {
    bool valid = false;
    bool deleted = false;
    uint32_t position = 0;
    size_t keyNumber = 0;
    int64_t changeCount = 0;       // as read: an update or delete expects it unchanged (else 80)
    std::vector<uint8_t> key;      // ordered value of the key path at the current record
    std::vector<uint8_t> record;   // the current record as this handle last read or wrote it
    CommitWatch::Stamp stamp;      // taken before the read it came from; unknown after a write
  } currency_;

  uint32_t heldLock_ = 0;  // position this handle holds locked; positions start at 1
};

}  // namespace recman

#endif
