// TableHandle: what the task holds for one open table for its whole run.
#ifndef QUEUE_STORE_TABLE_HANDLE_H
#define QUEUE_STORE_TABLE_HANDLE_H

#include <cstdint>

#include "vantor.h"

constexpr int kMaxKeyHandles = 5;

struct TableHandle {
  // Filled by hostOpenTable, one per key of the table (3 for the queue tables, 5 for SAMPLES.DBF
  // and PATIENT.DBF, 1 for DEFAULTS.DBF); zero until then.
  KeyHandle keys[kMaxKeyHandles];
  // Opaque to the task: the record manager's currency and lock for this handle.
  uint8_t positionBlock[POSITION_BLOCK_SIZE];
  // The table's one record buffer, set once after the open and never changed; it belongs to the
  // task state. Every record read from the table lands here, whoever reads it.
  void *record;
  uint16_t recordLength;
};

#endif
