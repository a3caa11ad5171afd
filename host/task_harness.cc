/*
 * Makes the calling thread a task by building a bus and a context, adding the context to the bus
 * and binding it to the thread. The deliver methods queue messages in that context's mailbox,
 * where they wait for the task to dispatch them, while sent() reads back what the bus recorded.
 */
#include "host/task_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/task_context.h"

namespace host {

TaskHarness::TaskHarness(const std::string& dataDirectory, Environment* environment,
                         const char* name)
    : bus_(true),
      context_(std::make_unique<TaskContext>(dataDirectory, environment, name, &bus_)) {
  if (currentTask()) {
    std::fprintf(stderr, "TaskHarness: this thread is a task already\n");
    std::abort();
  }
  bus_.add(context_.get());
  bindCurrentTask(context_.get());
}

TaskHarness::~TaskHarness() {
  // Unbinding comes first because it commits batched writes, and a failure is reported through
  // this context and its bus, which must still be joined.
  if (currentTask() == context_.get()) bindCurrentTask(nullptr);
  bus_.remove(context_.get());
  context_->endTask();
}

std::vector<SentMessage> TaskHarness::sent() const { return bus_.sent(); }

void TaskHarness::clearSent() { bus_.clearSent(); }

void TaskHarness::deliverStop(int32_t value) { context_->postStop(value); }

void TaskHarness::deliverStatusRequest() { context_->postStatusRequest(); }

void TaskHarness::deliverTopic(const char topic[8], const void* payload, uint16_t length) {
  MessageEnvelope envelope{};
  std::memcpy(envelope.sender, "HARNESS ", 8);
  std::memcpy(envelope.topic, topic, 8);
  envelope.payloadLength = length;
  envelope.word44 = -1;
  context_->postTopic(envelope, static_cast<const uint8_t*>(payload), length);
}

bool TaskHarness::handlersRegistered() const { return context_->handlersRegistered(); }

bool TaskHarness::endTaskCalled() const { return context_->endTaskCalls() > 0; }

}  // namespace host
