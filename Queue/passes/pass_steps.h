// Steps shared by the passes. Internal to passes/: each works on the task-wide state and
// allocates nothing.
#ifndef QUEUE_PASSES_PASS_STEPS_H
#define QUEUE_PASSES_PASS_STEPS_H

#include <cstdint>

#include "describe/text_fields.h"
#include "queue_translator.h"
#include "task/task_state.h"
#include "translators/translator_module.h"

namespace passes {

// Bit 0 of ControlFlags, set by the stop handler while the task is inside hostPause.
inline bool stopRequested() { return (taskState.controlFlags & kStopRequested) != 0; }

// The ItemLine of the item in the item buffer: its text, two spaces and the site's SiteLine.
inline void buildItemLine() {
  taskState.describer.describeItem(taskState.item, taskState.patient, taskState.sample,
                                   taskState.itemLine, kLineSize);
  appendBounded(taskState.itemLine, "  ", kLineSize);
  appendBounded(taskState.itemLine, taskState.siteLine, kLineSize);
}

// Looks up an entry point without reporting a missing one; null when absent.
template <typename Entry>
inline Entry findEntry(const TranslatorModule &translator, const char *name) {
  void *entry = nullptr;
  if (!resolveEntry(translator.module, name, &entry, 0, taskState.siteLine)) return nullptr;
  return reinterpret_cast<Entry>(entry);
}

// set_queue_info, when the module has it: the first call after every open. The addresses point
// into the head buffer, which stays put until the module is closed.
inline void giveQueueInfo(const TranslatorModule &translator) {
  SetQueueInfoEntry setQueueInfo = findEntry<SetQueueInfoEntry>(translator, "set_queue_info");
  if (setQueueInfo == nullptr) return;
  QueueHeadRecord &head = taskState.head;
  setQueueInfo(translator.context, head.siteReference, head.queueInfo, head.headerInfo,
               head.lastActivity, taskState.siteLine);
}

// Closes the module of a stage; the context is meaningless afterwards.
inline void closeStage(TranslatorModule &translator) {
  closeTranslator(translator.module, translator.context, taskState.siteLine);
  translator.module = nullptr;
  translator.context = 0;
}

}  // namespace passes

#endif
