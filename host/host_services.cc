// The host services of vantor.h, served to whatever task is bound to the calling thread. A thread
// that is no task gets the real clock, the data directory "./", no name, and sends that go nowhere.
#include "vantor.h"

#include "host/environment.h"
#include "host/message_bus.h"
#include "host/task_context.h"

using host::currentTask;
using host::TaskContext;

extern "C" {

void hostPause(uint32_t milliseconds) {
  TaskContext* task = currentTask();
  if (!task) {
    host::realEnvironment().pauseFor(milliseconds, nullptr);
    return;
  }
  // A message that already ran counts as one arriving: a real pause then returns at once, so a
  // stop is acted on without waiting out the pause. A virtual pause advances the clock anyway.
  bool ran = task->dispatchPending();
  task->environment().pauseFor(milliseconds, [task, ran] { return ran || task->hasDeliverable(); });
  task->dispatchPending();
}

uint32_t hostNow(void) {
  TaskContext* task = currentTask();
  return task ? task->environment().nowSeconds() : host::realEnvironment().nowSeconds();
}

const char* hostDataDirectory(void) {
  TaskContext* task = currentTask();
  return task ? task->dataDirectory() : "./";
}

const char* hostTaskName(void) {
  TaskContext* task = currentTask();
  return task ? task->name() : nullptr;
}

void hostSend(const MessageEnvelope* envelope) {
  TaskContext* task = currentTask();
  if (!envelope || !task || !task->bus()) return;
  task->bus()->send(task, *envelope);
}

int32_t hostRegisterHandlers(const HandlerEntry* table) {
  TaskContext* task = currentTask();
  return task ? task->registerHandlers(table) : 1;
}

int32_t hostUnregisterHandlers(const HandlerEntry* table) {
  TaskContext* task = currentTask();
  return task ? task->unregisterHandlers(table) : 1;
}

void hostEndTask(void) {
  if (TaskContext* task = currentTask()) task->endTask();
}

}  // extern "C"
