#include "task/task_state.h"

#include <cstring>

TaskState taskState;

namespace {

void bind(TableHandle &handle, void *record, uint16_t length) {
  handle.record = record;
  handle.recordLength = length;
}

}  // namespace

void resetTaskState() {
  // Plain data throughout (the DescriptionBuilder keeps nothing), so zero bytes are the start state.
  std::memset(static_cast<void *>(&taskState), 0, sizeof taskState);
  bind(taskState.heads, &taskState.head, sizeof taskState.head);
  bind(taskState.items, &taskState.item, sizeof taskState.item);
  bind(taskState.samples, &taskState.sample, sizeof taskState.sample);
  bind(taskState.patients, &taskState.patient, sizeof taskState.patient);
  bind(taskState.defaults, &taskState.setting, sizeof taskState.setting);
}
