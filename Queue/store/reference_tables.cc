#include "store/reference_tables.h"

#include "task/task_state.h"
#include "vantor.h"

namespace {

// Read only: the task takes no locks on these tables and never writes them.
int32_t recordOp(TableHandle &table, int32_t op, void *key, int32_t keyNumber) {
  uint16_t length = table.recordLength;
  return hostRecordOp(op, table.positionBlock, table.record, &length, key, keyNumber,
                      table.keys[keyNumber]);
}

}  // namespace

int32_t samplesOp(int32_t op, void *key, int32_t keyNumber) {
  return recordOp(taskState.samples, op, key, keyNumber);
}

int32_t patientOp(int32_t op, void *key, int32_t keyNumber) {
  return recordOp(taskState.patients, op, key, keyNumber);
}

int32_t defaultsOp(int32_t op, void *key, int32_t keyNumber) {
  return recordOp(taskState.defaults, op, key, keyNumber);
}
