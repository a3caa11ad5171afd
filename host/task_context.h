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
  void postStatusRequest();
  void postTopic(const MessageEnvelope& envelope, const uint8_t* payload, size_t length);

  bool hasHandlerFor(int32_t code) const;
  bool handlersRegistered() const;
  // A message is pending and a table is there to run it.
  bool hasDeliverable() const;

  // Runs every pending message through the handler table, on the calling (task) thread; true
  // when a handler ran.
  bool dispatchPending();
  int32_t registerHandlers(const HandlerEntry* table);
  int32_t unregisterHandlers(const HandlerEntry* table);
  // hostEndTask: the table goes, pending messages are dropped.
  void endTask();
  int endTaskCalls() const;
  void dropPending();

 private:
  struct Message {
    int32_t code = 0;
    int32_t stopValue = 0;
    MessageEnvelope envelope{};
    std::vector<uint8_t> payload;
  };
  void post(Message message);
  static MessageHandler find(const HandlerEntry* table, int32_t code);

  std::string dataDirectory_;
  Environment* environment_;
  MessageBus* bus_;
  char name_[8];
  bool hasName_;

  mutable std::mutex mutex_;
  std::deque<Message> pending_;
  const HandlerEntry* handlers_ = nullptr;
  int endTaskCalls_ = 0;
};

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
