// Access to the two queue tables, QHEAD.DBF and QREP.DBF, through the task's buffers.
//
// headOp and itemOp return the record manager's status unchanged and report nothing. The two lock
// operations retry a record or file in use for at least ten seconds of the host clock and fifty
// attempts, and report every failure but "not found". None of them allocates.
#ifndef QUEUE_STORE_QUEUE_TABLES_H
#define QUEUE_STORE_QUEUE_TABLES_H

#include <cstdint>

constexpr uint32_t kLockRetrySeconds = 10;
constexpr uint32_t kLockRetryAttempts = 50;

// One record operation on QHEAD.DBF into the head buffer (length 112).
int32_t headOp(int32_t op, void *key, int32_t keyNumber);

// One record operation on QREP.DBF into the item buffer (length 498). After a successful
// operation the current ItemPosition follows: 0 after a delete, else the record reached.
int32_t itemOp(int32_t op, void *key, int32_t keyNumber);

// Reads the site's head into the head buffer with a single-record lock, retrying. True when read
// and locked.
bool lockSiteHead(int32_t siteNumber);

// Reads the item at position into the item buffer with a single-record lock, retrying. True when
// read and locked; the current ItemPosition is then position.
bool lockItemAt(uint32_t position);

// Reads the item at position into the item buffer without a lock, putting the table's currency
// back on it; a lock this task holds on the item stays. Returns the record manager's status.
int32_t readItemAt(uint32_t position);

// Give back the lock this task holds on the item it last locked (lockItemAt) or on the head in the
// head buffer (lockSiteHead), if any, without changing the record. The buffer then holds the
// record as stored.
void unlockItem();
void unlockHead();

// A transaction on QREP.DBF (begin, end or abort: operations 19, 20, 21): the task's item writes
// between begin and end take effect together. While it is open other tasks' writes of QREP.DBF
// wait, so it is kept short. Returns the record manager's status; a record manager without
// transactions answers 1 (invalid operation) to the begin.
int32_t itemTransaction(int32_t op);

// Stores a new state (low 16 bits) in the head of the site whose siteNumber is in the head
// buffer: locks and re-reads the head, so every other field goes back as other tasks last wrote
// it. 1 when stored, 0 otherwise.
int32_t setSiteState(int32_t state);

#endif
