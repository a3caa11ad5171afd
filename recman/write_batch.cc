// Batched durability on one handle: its writes gather in one immediate write transaction of its
// connection, committed (synchronous=FULL, so on disk) when it is due, when the record manager
// asks, or at close.
//
// Record locks that the batch's writes would release are kept until the batch commits: another
// handle that locks such a record meanwhile would read it as it was before the batch, and its
// update would then be refused with 80, so it is refused with 84 and retries instead.
//
// A failed commit, or a failed write after which SQLite rolled the whole transaction back, undoes
// every write of the batch: the table is as it was before its first write. The failure goes to
// the reporter (the task host posts it as the task's status record) and to the caller whose
// operation needed the commit.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "recman/open_table.h"
#include "recman/record_manager.h"
#include "vantor.h"

namespace recman {
namespace {

std::atomic<CommitFailureReporter> reporter{nullptr};
std::atomic<CommitFault> commitFault{nullptr};
thread_local void* threadReportTarget = nullptr;

}  // namespace

void setCommitFailureReporter(CommitFailureReporter report) { reporter.store(report); }
void setThreadReportTarget(void* target) { threadReportTarget = target; }
void setCommitFault(CommitFault fault) { commitFault.store(fault); }

// sqlite3_commit_hook: a non-zero answer turns the commit into a rollback.
int refuseCommit(void* table) {
  CommitFault fault = commitFault.load();
  return fault != nullptr && fault(static_cast<OpenTable*>(table)->path().c_str()) ? 1 : 0;
}

bool OpenTable::batchOwnedByCallingThread() const {
  return batchOpen() && batchOwner_ == std::this_thread::get_id();
}

// Opens the batch for a write. A batch another thread opened on this handle is committed first:
// each thread's writes are ordered against what that thread does next, not another's.
int32_t OpenTable::beforeWrite() {
  // A kept read transaction that would not end would hold this write back, uncommitted.
  if (!leaveSnapshot()) return STATUS_IO_ERROR;
  if (!durability_.batched || explicitTransaction_) return STATUS_SUCCESS;
  if (batchOpen() && batchOwner_ != std::this_thread::get_id()) {
    const int32_t committed = commitBatch();
    if (committed != STATUS_SUCCESS) return committed;
  }
  if (batchOpen()) return STATUS_SUCCESS;
  const int rc = db_.execute("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return statusFromSqlite(rc);
  batchWrites_ = 0;
  batchOwner_ = std::this_thread::get_id();
  batchReportTarget_ = threadReportTarget;
  batchDeadline_.set(std::chrono::steady_clock::now() + durability_.window);
  batchOpen_.store(true, std::memory_order_release);
  return STATUS_SUCCESS;
}

// The write's own status, or, when the write filled the batch, the status of its commit: a write
// whose commit failed did not happen.
int32_t OpenTable::afterWrite(int32_t status) {
  if (!batchOpen()) return status;
  if (status == STATUS_SUCCESS) {
    return ++batchWrites_ >= durability_.batchWrites ? commitBatch() : STATUS_SUCCESS;
  }
  // A batch that the refused write would have begun holds nothing: it ends at once rather than
  // keep the table's write lock from other writers for a window.
  if (batchWrites_ == 0) {
    if (sqlite3_get_autocommit(db_.get()) == 0) db_.execute("ROLLBACK");
    endBatch(STATUS_SUCCESS);
    return status;
  }
  // I/O errors and a full disk can make SQLite roll back the whole transaction, and with it the
  // writes that already answered 0.
  if (sqlite3_get_autocommit(db_.get()) != 0) endBatch(status);
  return status;
}

// The open batch's commit, or else a failed one of the timer's that the calling thread has not
// been told of: a thread whose writes answered 0 learns at its next commit that they are gone.
int32_t OpenTable::commitBatch() {
  const int32_t missed = takeMissedCommit();
  if (!batchOpen()) return missed;
  const int rc = db_.execute("COMMIT");
  if (rc == SQLITE_OK) {
    endBatch(STATUS_SUCCESS);
    return missed;
  }
  if (sqlite3_get_autocommit(db_.get()) == 0) db_.execute("ROLLBACK");
  const int32_t status = statusFromSqlite(rc);
  if (batchOwner_ != std::this_thread::get_id()) {
    missedCommit_ = status;
    missedOwner_ = batchOwner_;
  }
  endBatch(status);
  return status;
}

int32_t OpenTable::takeMissedCommit() {
  if (missedCommit_ == STATUS_SUCCESS || missedOwner_ != std::this_thread::get_id()) return 0;
  const int32_t status = missedCommit_;
  missedCommit_ = STATUS_SUCCESS;
  return status;
}

void OpenTable::releaseLock(uint32_t position) {
  if (!batchOpen()) {
    locks_.unlock(position);
    return;
  }
  batchLocksFrom_ = batchLocksFrom_ == 0 ? position : std::min(batchLocksFrom_, position);
  batchLocksTo_ = std::max(batchLocksTo_, position);
}

void OpenTable::endBatch(int32_t status) {
  batchOpen_.store(false, std::memory_order_release);
  // A handle holds no record locks but the batch's and the one of its last locked read, so all
  // from the batch's lowest to its highest go at once (the records a pass reports on lie in a
  // row), but for that one.
  const uint32_t first = batchLocksFrom_, last = batchLocksTo_;
  batchLocksFrom_ = batchLocksTo_ = 0;
  if (first != 0) {
    if (heldLock_ < first || heldLock_ > last) {
      locks_.unlockRun(first, last);
    } else {
      locks_.unlockRun(first, heldLock_ - 1);
      locks_.unlockRun(heldLock_ + 1, last);
    }
  }
  if (status == STATUS_SUCCESS) return;
  // The handle's currency may stand on a record the rollback took away; its next update or
  // delete then answers 80 or 8 rather than touching another record.
  const std::string file = std::filesystem::path(path_).filename().string();
  if (CommitFailureReporter report = reporter.load())
    report(batchReportTarget_, file.c_str(), status);
  else
    std::fprintf(stderr, "recman: batched writes to %s not committed: status %d\n", file.c_str(),
                 static_cast<int>(status));
}

}  // namespace recman
