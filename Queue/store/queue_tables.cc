#include "store/queue_tables.h"

#include <cstring>

#include "task/status.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

int32_t recordOp(TableHandle &table, int32_t op, void *key, int32_t keyNumber) {
  uint16_t length = table.recordLength;
  return hostRecordOp(op, table.positionBlock, table.record, &length, key, keyNumber,
                      table.keys[keyNumber]);
}

// One read with a single-record no-wait lock, retried while the record (84) or the file (85) is in
// use until both ten seconds of the host clock and fifty retries have gone by. A stop request does
// not cut this short: the caller is about to change the record and must know whether it can.
bool lockWithRetry(int32_t (*op)(int32_t, void *, int32_t), int32_t lockOp, void *key,
                   const char *tableName) {
  uint32_t start = hostNow();
  uint32_t retries = 0;
  int32_t status;
  for (;;) {
    status = op(lockOp, key, 0);
    if (status != STATUS_RECORD_IN_USE && status != STATUS_FILE_IN_USE) break;
    hostPause(1);
    ++retries;
    if (static_cast<uint32_t>(hostNow() - start) >= kLockRetrySeconds &&
        retries >= kLockRetryAttempts)
      break;
  }
  if (status == STATUS_SUCCESS) return true;
  if (status != STATUS_KEY_NOT_FOUND)
    postStatus(kTaskName, errorCode(kRecordManagerBase, status), tableName);
  return false;
}

// The position of the item lockItemAt last locked; 0 when none.
uint32_t lockedItem = 0;

// Unlock (27) where the record manager has it. One that offers only the operations the task may
// count on answers 1, and there the lock goes with an update of the record as stored: read again
// without a lock first, so that nothing the caller changed in the buffer is written.
void releaseLock(TableHandle &table, int32_t (*readAgain)(), int32_t (*op)(int32_t, void *, int32_t),
                 void *record) {
  uint16_t length = 0;
  if (hostRecordOp(OP_UNLOCK, table.positionBlock, nullptr, &length, nullptr, 0, 0) !=
      STATUS_INVALID_OPERATION)
    return;
  if (readAgain() == STATUS_SUCCESS) op(OP_UPDATE, record, 0);
}

int32_t readLockedItemAgain() { return lockedItem == 0 ? STATUS_NO_CURRENT_RECORD : readItemAt(lockedItem); }

int32_t readHeadAgain() {
  int32_t key = taskState.head.siteNumber;
  return headOp(OP_GET_EQUAL, &key, 0);
}

}  // namespace

int32_t headOp(int32_t op, void *key, int32_t keyNumber) {
  return recordOp(taskState.heads, op, key, keyNumber);
}

int32_t itemOp(int32_t op, void *key, int32_t keyNumber) {
  int32_t status = recordOp(taskState.items, op, key, keyNumber);
  if (status != STATUS_SUCCESS) return status;
  if (op == OP_DELETE) {
    taskState.currentItem = 0;
  } else {
    // The status of the get position is of no use: the operation itself succeeded.
    uint16_t length = sizeof taskState.currentItem;
    hostRecordOp(OP_GET_POSITION, taskState.items.positionBlock, &taskState.currentItem, &length,
                 nullptr, 0, 0);
  }
  return status;
}

bool lockSiteHead(int32_t siteNumber) {
  int32_t key = siteNumber;
  return lockWithRetry(headOp, OP_LOCK + OP_GET_EQUAL, &key, "QHEAD.DBF");
}

bool lockItemAt(uint32_t position) {
  // Get direct takes the position from the item buffer's first four bytes. Written once: a refused
  // attempt leaves the buffer as it was, so every retry still carries it.
  std::memcpy(&taskState.item, &position, sizeof position);
  // The record manager writes the record's key value here; nobody reads it.
  int32_t scratch = 0;
  const bool locked = lockWithRetry(itemOp, OP_LOCK + OP_GET_DIRECT, &scratch, "QREP.DBF");
  if (locked) lockedItem = position;
  return locked;
}

int32_t readItemAt(uint32_t position) {
  std::memcpy(&taskState.item, &position, sizeof position);
  int32_t scratch = 0;
  return itemOp(OP_GET_DIRECT, &scratch, 0);
}

void unlockItem() {
  releaseLock(taskState.items, readLockedItemAgain, itemOp, &taskState.item);
  lockedItem = 0;
}

void unlockHead() { releaseLock(taskState.heads, readHeadAgain, headOp, &taskState.head); }

int32_t itemTransaction(int32_t op) {
  uint16_t length = 0;
  return hostRecordOp(op, taskState.items.positionBlock, nullptr, &length, nullptr, 0, 0);
}

int32_t setSiteState(int32_t state) {
  if (!lockSiteHead(taskState.head.siteNumber)) return 0;
  // The lock re-read the stored head, so only the state differs from what other tasks wrote.
  taskState.head.state = static_cast<int16_t>(state);
  return headOp(OP_UPDATE, &taskState.head, 0) == STATUS_SUCCESS ? 1 : 0;
}
