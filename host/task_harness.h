// Test harness: makes the calling thread a task of the real host library, so that unit tests run
// the queue module's functions directly on the test thread, with no taskhost.
#ifndef HOST_TASK_HARNESS_H
#define HOST_TASK_HARNESS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/environment.h"
#include "host/message_bus.h"
#include "host/sent_message.h"

namespace host {

class TaskContext;

class TaskHarness {
 public:
  // Makes the calling thread a task of this name (8 chars, e.g. "QUEUE_S ", or nullptr for a task
  // whose hostTaskName() returns null) on dataDirectory ("/tmp/x/" or without slash: one is
  // added), with the given environment (null: real). Only one harness at a time per thread; a
  // second one aborts the test program.
  TaskHarness(const std::string& dataDirectory, Environment* environment,
              const char* name = "QUEUE_S ");
  ~TaskHarness();  // detaches, drops pending messages and handler tables
  TaskHarness(const TaskHarness&) = delete;
  TaskHarness& operator=(const TaskHarness&) = delete;

  std::vector<SentMessage> sent() const;  // everything the task sent, in order
  void clearSent();

  // Queue a message for the task; it runs in the task's next hostPause (any thread may call
  // these). Messages wait while the task has no handler table registered.
  void deliverStop(int32_t value);
  void deliverStatusRequest();
  void deliverTopic(const char topic[8], const void* payload, uint16_t length);

  bool handlersRegistered() const;
  bool endTaskCalled() const;

 private:
  MessageBus bus_;
  std::unique_ptr<TaskContext> context_;
};

}  // namespace host

#endif
