// One open handle of a table, whichever store holds it: an SQLite table file (OpenTable) or a
// table of a PostgreSQL schema (PgTable). The registry (sqlite_record_manager.cc) checks position
// blocks and key numbers and calls these.
//
// REQUIRES: every call under mutex() (the registry takes it for each operation, and the batch
// timer for a commit), but the batch and snapshot queries, which are safe from any thread.
#ifndef RECMAN_TABLE_HANDLE_H
#define RECMAN_TABLE_HANDLE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "recman/table_definition.h"

namespace recman {

class TableHandle {
 public:
  virtual ~TableHandle() = default;
  virtual const TableDefinition& definition() const = 0;

  // Each returns a status. Where an operation takes a key number, the caller has checked it
  // against the definition. Buffers as in hostRecordOp; nothing is written unless the status is 0.
  virtual int32_t read(int32_t op, bool lock, uint8_t* data, uint16_t* dataLength, uint8_t* key,
                       int32_t keyNumber) = 0;
  virtual int32_t insert(const uint8_t* data, const uint16_t* dataLength, int32_t keyNumber) = 0;
  virtual int32_t update(const uint8_t* data, const uint16_t* dataLength) = 0;
  virtual int32_t erase() = 0;
  virtual int32_t getPosition(uint8_t* data, uint16_t* dataLength) = 0;
  virtual void unlock() = 0;
  // Operations 19, 20, 21: the handle's writes between begin and end take effect together.
  virtual int32_t beginTransaction() = 0;
  virtual int32_t endTransaction() = 0;
  virtual int32_t abortTransaction() = 0;

  // Batched durability (write_batch.cc), which only table files have: a store without it never
  // has a batch open.
  virtual bool batchOpen() const { return false; }
  virtual bool batchOwnedByCallingThread() const { return false; }
  virtual std::chrono::steady_clock::time_point batchDeadline() const { return {}; }
  // 0 when nothing was open or the batch is on disk; else the failure's status, already
  // reported, with the batch's writes undone.
  virtual int32_t commitBatch() { return 0; }
  // The failure of a commit of the calling thread's batch that another thread made (the batch
  // timer), once: 0 when there is none. commitBatch answers it too.
  virtual int32_t takeMissedCommit() { return 0; }
  // A read transaction kept open between searches (open_table.h), which only table files have:
  // the batch timer ends it by its deadline, and the record manager before the process forks or
  // ends.
  virtual bool snapshotHeld() const { return false; }
  virtual std::chrono::steady_clock::time_point snapshotDeadline() const { return {}; }
  virtual void endSnapshot() {}
  // What makes two handles handles of one table (a table file's resolved name); empty: never
  // the same as a batch's table.
  virtual const std::string& resolvedPath() const {
    static const std::string none;
    return none;
  }

  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Opens the table at `path` in the store its data directory names (database_setting.h): 0, or the
// open's status.
int32_t openTableHandle(const std::string& path, std::unique_ptr<TableHandle>* table);

}  // namespace recman

#endif
