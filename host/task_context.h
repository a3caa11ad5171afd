// One task as the host library sees it: its name, data directory and environment, its mailbox and
// its handler table. Internal to the host library, the task harness and the Host class.
//
// Threading: post* and hasHandlerFor may be called from any thread (the mailbox has its own
// mutex); dispatchPending, registerHandlers and unregisterHandlers only on the task's thread.
#ifndef HOST_TASK_CONTEXT_H
#define HOST_TASK_CONTEXT_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host/environment.h"
#include "vantor.h"

namespace host {

class MessageBus;

class TaskContext {
 public:
  // `name` is 8 characters, or fewer ended by a NUL (space-filled), or null for a task whose
  // hostTaskName() is null. The environment and the bus must outlive the context.
  TaskContext(const std::string& dataDirectory, Environment* environment, const char* name,
              MessageBus* bus);
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  const char* name() const { return hasName_ ? name_ : nullptr; }
  const char* dataDirectory() const { return dataDirectory_.c_str(); }
  Environment& environment() const { return *environment_; }
  MessageBus* bus() const { return bus_; }

  // Queue a message; it runs in the task's next hostPause. Messages wait while no handler table
  // is registered (a task between its run signal and its registration misses nothing); with a
  // table registered, a message whose code the table lacks is dropped at dispatch.
  void postStop(int32_t value);
  // A stop held in the mailbox until the task pauses for at least kBetweenPassesPause ms (its main
  // loop's pause, between two passes), so that no site is left half worked (a reload).
  void postStopBetweenPasses(int32_t value);
  void postStatusRequest();
  void postTopic(const MessageEnvelope& envelope, const uint8_t* payload, size_t length);

  bool hasHandlerFor(int32_t code) const;
  bool handlersRegistered() const;
  // A message is pending and a table is there to run it. betweenPasses: the task pauses in its
  // main loop, so a held stop counts too.
  bool hasDeliverable(bool betweenPasses = true) const;

  // Runs every pending message through the handler table, on the calling (task) thread; true
  // when a handler ran. Without betweenPasses a held stop stays pending.
  bool dispatchPending(bool betweenPasses = true);
  int32_t registerHandlers(const HandlerEntry* table);
  int32_t unregisterHandlers(const HandlerEntry* table);
  // hostEndTask: the table goes, pending messages are dropped.
  void endTask();
  int endTaskCalls() const;
  void dropPending();

  // A failed commit of the task's batched writes that a host service made on its way (a pause, a
  // send: posted, but not answered to the task) is kept, and the task's next hostCommitWrites
  // answers it, so the task learns that work it recorded was undone. Task thread only.
  void keepCommitFailure(int32_t status) {
    if (status != 0 && keptCommitFailure_ == 0) keptCommitFailure_ = status;
  }
  int32_t takeCommitFailure() {
    const int32_t status = keptCommitFailure_;
    keptCommitFailure_ = 0;
    return status;
  }

 private:
  struct Message {
    int32_t code = 0;
    int32_t stopValue = 0;
    bool betweenPassesOnly = false;
    MessageEnvelope envelope{};
    std::vector<uint8_t> payload;
  };
  void post(Message message);
  static MessageHandler find(const HandlerEntry* table, int32_t code);

  std::string dataDirectory_;
  int32_t keptCommitFailure_ = 0;
  Environment* environment_;
  MessageBus* bus_;
  char name_[8];
  bool hasName_;

  mutable std::mutex mutex_;
  std::deque<Message> pending_;
  const HandlerEntry* handlers_ = nullptr;
  int endTaskCalls_ = 0;
};

// The shortest pause that a task makes only between passes (the queue task's main loop pauses for
// 1000 ms; inside a pass it pauses for 0 or 1).
constexpr uint32_t kBetweenPassesPause = 1000;

// The task bound to the calling thread, or null.
TaskContext* currentTask();
// Binds the calling thread to `task` (null unbinds); returns the previous binding.
TaskContext* bindCurrentTask(TaskContext* task);

// "dir" and "dir///" become "dir/"; "" becomes "./".
std::string normalizeDataDirectory(const std::string& directory);

// Wakes every task paused on the real environment, so each re-checks its mailbox.
void wakePausedTasks();

}  // namespace host

#endif
