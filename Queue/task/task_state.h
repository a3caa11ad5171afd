// The task-wide state: one instance for the whole Taskstart call, owned by the task thread.
//
// Every record read from a table lands in that table's one buffer here, whoever reads it: the
// passes, the translators' callbacks and the lock operations. Translators receive addresses inside
// these buffers, not copies, so a pass keeps the position of the item it hands over and brings
// that item back after the call.
#ifndef QUEUE_TASK_TASK_STATE_H
#define QUEUE_TASK_TASK_STATE_H

#include <cstdint>

#include "datetime.h"
#include "describe/description_builder.h"
#include "queue_translator.h"
#include "sites.h"
#include "store/reference_records.h"
#include "store/table_handle.h"
#include "task/status.h"
#include "vantor.h"

// ControlFlags bits, set by the message handlers inside hostPause.
constexpr uint16_t kStopRequested = 1;    // bit 0
constexpr uint16_t kStatusRefresh = 2;    // bit 1

constexpr int kPathSize = 260;            // table paths at start-up, module paths in the passes
constexpr int kLineSize = 260;            // the site line and the item line

// Durations, in seconds of the host clock unless named otherwise.
constexpr uint32_t kScanInterval = 300;
constexpr uint32_t kPurgeInterval = 300;
constexpr uint32_t kFirstPurgeDelay = 60;
constexpr uint32_t kLoopPauseMs = 1000;

// An item the AddItemCallback accepted during unxlate_file, kept until the inbound pass writes the
// received file's outcome: what the callback was given, the created time of the call, and the
// payload bytes its type keeps (312 at most, type 3). Every other field of the item is zero or the
// site's number.
constexpr int kAddedPayloadSize = 312;
struct AddedItem {
  uint16_t type;
  int16_t state;
  uint32_t created;
  int16_t value;
  uint8_t payload[kAddedPayloadSize];
};

// Room for the items of one received file; the example translators add at most 1000 per file.
// A file that adds more goes on inside a transaction opened when this is full (callbacks.h).
constexpr uint32_t kAddedItemCapacity = 1024;

// The items of the received file being worked. While `collecting` the AddItemCallback keeps them
// here instead of inserting them, so that no write lock on QREP.DBF is held while the translator
// runs; the inbound pass writes them after unxlate_file, with the file item's update.
struct AddedItems {
  bool collecting;       // inside the inbound pass's unxlate_file call
  bool atOnce;           // the buffer filled up: the file's later items are inserted at once
  bool transactionOpen;  // the file's transaction on QREP.DBF is open
  bool lost;             // an item the callback accepted could not be written
  uint32_t count;        // kept in items[0 .. count)
  AddedItem items[kAddedItemCapacity];
};

struct TaskState {
  TaskControlBlock *control;

  volatile uint16_t controlFlags;
  uint16_t refreshCode;          // 0 while running; 9000 once the stop sequence has begun
  volatile uint32_t scanDue;
  uint32_t purgeDue;

  SiteContext siteContext;

  TableHandle heads;             // QHEAD.DBF, 3 keys
  TableHandle items;             // QREP.DBF, 3 keys
  TableHandle samples;           // SAMPLES.DBF, 5 keys
  TableHandle patients;          // PATIENT.DBF, 5 keys
  TableHandle defaults;          // DEFAULTS.DBF, 1 key
  bool samplesOpen;
  bool patientsOpen;

  QueueHeadRecord head;          // the head buffer
  QueueItemRecord item;          // the item buffer
  SampleRecord sample;
  PatientRecord patient;
  DefaultsRecord setting;

  uint32_t currentItem;          // the current ItemPosition; 0: none

  char path[kPathSize];
  SiteInfo siteInfo;
  char siteLine[kLineSize];
  char itemLine[kLineSize];

  int32_t producedFlag;          // raised by a state-6 report during a stage
  // Raised by a report whose item could not be locked: the attempt wrote the position into the
  // item buffer and moved QREP.DBF's currency to the refused record, while the current
  // ItemPosition stayed. The pass then reads its own item back although the position did not move.
  bool itemCurrencyMoved;

  AddedItems added;              // the received file's items, until its outcome is written

  StatusRecord status;           // keeps its last content between posts
  DescriptionBuilder describer;
};

// The one instance. Tests reset it with resetTaskState().
extern TaskState taskState;

// Zeroes the whole state and binds each TableHandle to its record buffer and length.
void resetTaskState();

// The exported entry point.
extern "C" __attribute__((visibility("default"))) int32_t Taskstart(TaskControlBlock *block);

#endif
