// The host services of vantor.h, served to whatever task is bound to the calling thread. A thread
// that is no task gets the real clock, the data directory "./", no name, and sends that go nowhere.
//
// No exception leaves a service (c_entry.h): one that throws inside gives its error result, a
// send that fails is dropped and a pause that fails returns.
#include "vantor.h"

#include "host/c_entry.h"
#include "host/environment.h"
#include "host/message_bus.h"
#include "host/task_context.h"
#include "recman/record_manager.h"

using host::currentTask;
using host::noThrow;
using host::TaskContext;

extern "C" {

void hostPause(uint32_t milliseconds) {
  noThrow(
      [milliseconds] {
        TaskContext* task = currentTask();
        if (!task) {
          host::realEnvironment().pauseFor(milliseconds, nullptr);
          return;
        }
        // A message that already ran counts as one arriving: a real pause then returns at once,
        // so a stop is acted on without waiting out the pause. A virtual pause advances the
        // clock anyway.
        // A stop held for the time between passes runs only in a pause that long.
        bool betweenPasses = milliseconds >= host::kBetweenPassesPause;
        bool ran = task->dispatchPending(betweenPasses);
        auto arrived = [task, ran, betweenPasses] {
          return ran || task->hasDeliverable(betweenPasses);
        };
        // A task waits only when it has something to wait for: its last record operation since
        // the previous pause was refused (a lock retry lets the holder finish), or it made none
        // (the main loop, a run wait). A pause between units of work that progressed only
        // dispatches, so a pass is bound by the disk rather than by sleeping.
        const recman::RecordActivity activity = recman::takeRecordActivity();
        const bool waits = activity.operations == 0 || activity.lastRefused;
        // Batched writes reach the disk before the task waits (a record it holds locked in the
        // batch is then free for the holder it waits for) and after a message ran (a stop ends
        // the task's work; a scan or status request may act on what it wrote).
        if (waits || ran) task->keepCommitFailure(recman::commitPendingWrites());
        if (waits)
          task->environment().pauseFor(milliseconds, arrived);
        else
          task->environment().pauseAfterProgress(milliseconds, arrived);
        task->dispatchPending(betweenPasses);
      },
      [](const char*) {});
}

uint32_t hostNow(void) {
  return noThrow(
      [] {
        TaskContext* task = currentTask();
        return task ? task->environment().nowSeconds() : host::realEnvironment().nowSeconds();
      },
      [](const char*) { return host::realEnvironment().nowSeconds(); });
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
  noThrow(
      [envelope] {
        TaskContext* task = currentTask();
        if (!envelope || !task || !task->bus()) return;
        // What the task says about its writes is only said once they are on disk. A commit that
        // fails has been reported before the message goes; the message still goes (a status
        // record must not be lost, and a notice of output is one a later scan repeats).
        task->keepCommitFailure(recman::commitPendingWrites());
        task->bus()->send(task, *envelope);
      },
      [](const char*) {});
}

int32_t hostRegisterHandlers(const HandlerEntry* table) {
  return noThrow(
      [table] {
        TaskContext* task = currentTask();
        return task ? task->registerHandlers(table) : 1;
      },
      [](const char*) { return 1; });
}

int32_t hostUnregisterHandlers(const HandlerEntry* table) {
  return noThrow(
      [table] {
        TaskContext* task = currentTask();
        return task ? task->unregisterHandlers(table) : 1;
      },
      [](const char*) { return 1; });
}

void hostEndTask(void) {
  noThrow(
      [] {
        if (TaskContext* task = currentTask()) task->endTask();
      },
      [](const char*) {});
}

}  // extern "C"
