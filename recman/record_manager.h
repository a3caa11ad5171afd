// The record manager behind hostOpenTable and hostRecordOp.
//
// hostOpenTable/hostRecordOp (vantor.h) call whatever manager is installed; by default that is the
// SQLite one. Tests install a wrapper (FaultInjector) around the real one to inject statuses and
// records held by other tasks.
#ifndef RECMAN_RECORD_MANAGER_H
#define RECMAN_RECORD_MANAGER_H

#include <cstdint>

#include "vantor.h"

namespace recman {

// The seam behind hostOpenTable/hostRecordOp. Tests wrap the real one (see FaultInjector).
// Both calls return a record manager status (STATUS_ in vantor.h) and never throw.
// Threading: any thread may call; one position block is used by one thread at a time.
class RecordManager {
 public:
  virtual ~RecordManager() = default;
  virtual int32_t openTable(KeyHandle* keyHandles, const char* path, int32_t mode, void* positionBlock) = 0;
  virtual int32_t recordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength,
                           void* key, int32_t keyNumber, KeyHandle keyHandle) = 0;
};

RecordManager& sqliteRecordManager();              // the real one, process-wide
// Not synchronised with calls in flight: install before the tasks that use it start, and remove
// after they end. The manager must outlive its installation.
void installRecordManager(RecordManager* manager); // nullptr restores the real one
RecordManager& installedRecordManager();           // what hostOpenTable/hostRecordOp call now

// The calling thread's hostOpenTable/hostRecordOp calls since its previous takeRecordActivity:
// how many, and whether the last was refused with 84 (record locked) or 85 (file in use). The task
// host's pause asks, to wait only when a task has something to wait for.
struct RecordActivity {
  uint32_t operations = 0;
  bool lastRefused = false;
};
RecordActivity takeRecordActivity();  // and starts counting again

// Batched durability (durability.h). A thread has at most one open batch: the writes it made
// through one handle since that batch began. It commits by itself within its window; these make
// it commit now, for what must not come before the writes are on disk.
//
// Commits the calling thread's open batch: 0 when there was none or it is on disk, else the
// failed commit's status (reported, and the batch's writes undone).
int32_t commitPendingWrites();
// Commits every open batch of the process and ends its handles' kept read transactions (the
// process ending, or about to fork).
void commitAllPendingWrites();

// Where a failed batch commit is reported: `target` is what the thread that opened the batch had
// set with setThreadReportTarget (null if nothing), `tableFile` the table's file name. Called on
// whatever thread committed (the timer's, too), never while a record manager lock other than the
// handle's own is held.
using CommitFailureReporter = void (*)(void* target, const char* tableFile, int32_t status);
void setCommitFailureReporter(CommitFailureReporter reporter);
void setThreadReportTarget(void* target);

// Tests: a commit of a table whose path the fault answers true for is refused by SQLite and
// rolled back (status 2), as a commit that failed on disk would be. Null removes it.
using CommitFault = bool (*)(const char* tablePath);
void setCommitFault(CommitFault fault);

}  // namespace recman

#endif
