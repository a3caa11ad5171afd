#include "host/task_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/message_bus.h"
#include "host/sent_message.h"
#include "recman/record_manager.h"

namespace host {
namespace {
thread_local TaskContext* boundTask = nullptr;
}  // namespace

TaskContext* currentTask() { return boundTask; }

namespace {

// A batch of the task's writes failed to commit (batched durability): posted as the task's own
// status record, as the task posts a failed record operation: 40000 + status, the table file.
void reportFailedCommit(void* target, const char* tableFile, int32_t status) {
  TaskContext* task = static_cast<TaskContext*>(target);
  if (!task || !task->bus()) {
    std::fprintf(stderr, "recman: batched writes to %s not committed: status %d\n", tableFile,
                 static_cast<int>(status));
    return;
  }
  uint8_t record[kStatusTextOffset + kStatusTextSize] = {};
  const int16_t kind = 5;
  std::memcpy(record, &kind, sizeof kind);
  const char* name = task->name() ? task->name() : "        ";
  std::memcpy(record + kStatusTaskNameOffset, name, 8);
  // The sum is unsigned, so a negative status wraps instead of overflowing; status 5 gives 40005
  // with kErrorBit set.
  const int32_t code = static_cast<int32_t>(kErrorBit | (40000u + static_cast<uint32_t>(status)));
  std::memcpy(record + kStatusCodeOffset, &code, sizeof code);
  std::memset(record + kStatusCodeOffset + sizeof code, ' ', 4);
  std::memset(record + kStatusTextOffset, ' ', kStatusTextSize);
  // A longer path is cut to the field and a shorter one keeps its trailing spaces; no NUL is
  // written.
  const size_t length = std::min(std::strlen(tableFile), kStatusTextSize);
  std::memcpy(record + kStatusTextOffset, tableFile, length);
  MessageEnvelope envelope;
  std::memset(&envelope, 0, sizeof envelope);
  std::memcpy(envelope.sender, name, 8);
  envelope.payload = record;
  envelope.payloadLength = sizeof record;
  envelope.word44 = -1;
  task->bus()->send(task, envelope);
}

}  // namespace

// A task's batched writes are committed when its thread stops being the task (the task ended),
// and the batches it opens report their failures to it.
TaskContext* bindCurrentTask(TaskContext* task) {
  // A static initializer runs once even when several threads bind at the same moment, so the
  // reporter is installed before the first binding takes effect.
  static const bool reporting = [] {
    recman::setCommitFailureReporter(reportFailedCommit);
    return true;
  }();
  (void)reporting;
  TaskContext* previous = boundTask;
  // Commits while the old task is still bound and still the report target, so a failure reaches
  // the task that made the writes. Binding the same task again commits nothing.
  if (previous != nullptr && previous != task) recman::commitPendingWrites();
  boundTask = task;
  recman::setThreadReportTarget(task);
  return previous;
}

std::string normalizeDataDirectory(const std::string& directory) {
  std::string result = directory.empty() ? "." : directory;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  // The root stays "/" rather than becoming "//"; the loop above has already reduced "///" to it.
  if (result != "/") result += '/';
  return result;
}

TaskContext::TaskContext(const std::string& dataDirectory, Environment* environment,
                         const char* name, MessageBus* bus)
    : dataDirectory_(normalizeDataDirectory(dataDirectory)),
      environment_(environment ? environment : &realEnvironment()),
      bus_(bus),
      hasName_(name != nullptr) {
  // name_ holds exactly 8 bytes without a NUL: "AB" is stored with six spaces after it, and a
  // longer name is cut.
  std::memset(name_, ' ', sizeof name_);
  if (name) {
    for (size_t i = 0; i < sizeof name_ && name[i] != '\0'; ++i) name_[i] = name[i];
  }
}

void TaskContext::post(Message message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(message));
  }
  // Called after the lock is released, so a woken task can check its mailbox at once and finds the
  // message already there.
  wakePausedTasks();
}

void TaskContext::postStop(int32_t value) {
  Message message;
  message.code = MESSAGE_STOP;
  message.stopValue = value;
  post(std::move(message));
}

void TaskContext::postStopBetweenPasses(int32_t value) {
  Message message;
  message.code = MESSAGE_STOP;
  message.stopValue = value;
  message.betweenPassesOnly = true;
  post(std::move(message));
}

void TaskContext::postStatusRequest() {
  Message message;
  message.code = MESSAGE_STATUS_REQUEST;
  post(std::move(message));
}

// The bytes are copied, so the caller's buffer may go once this returns. The envelope's length is
// taken from the copy: a null payload with length 10 is queued with length 0.
void TaskContext::postTopic(const MessageEnvelope& envelope, const uint8_t* payload,
                            size_t length) {
  Message message;
  message.code = MESSAGE_TOPIC;
  message.envelope = envelope;
  if (payload && length) message.payload.assign(payload, payload + length);
  message.envelope.payloadLength = static_cast<uint16_t>(message.payload.size());
  post(std::move(message));
}

MessageHandler TaskContext::find(const HandlerEntry* table, int32_t code) {
  if (!table) return nullptr;
  // Only a row with both code 0 and no handler ends the table. A row with a code but no handler is
  // passed over, and the first usable match wins.
  for (const HandlerEntry* row = table; row->code != 0 || row->handler != nullptr; ++row) {
    if (row->code == code && row->handler) return row->handler;
  }
  return nullptr;
}

bool TaskContext::hasHandlerFor(int32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(handlers_, code) != nullptr;
}

bool TaskContext::handlersRegistered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_ != nullptr;
}

bool TaskContext::hasDeliverable(bool betweenPasses) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handlers_) return false;
  for (const Message& message : pending_)
    if (betweenPasses || !message.betweenPassesOnly) return true;
  return false;
}

// Takes the lock anew for each message, so one posted by a handler runs in this same call, and a
// handler that unregisters the table ends the loop with the rest still queued. With a held stop
// and then a topic pending, a call without betweenPasses runs the topic and leaves the stop.
bool TaskContext::dispatchPending(bool betweenPasses) {
  bool ran = false;
  for (;;) {
    Message message;
    MessageHandler handler = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handlers_) return ran;
      // A held stop keeps its place; what was posted after it still runs.
      auto next = pending_.begin();
      while (next != pending_.end() && !betweenPasses && next->betweenPassesOnly) ++next;
      if (next == pending_.end()) return ran;
      message = std::move(*next);
      pending_.erase(next);
      handler = find(handlers_, message.code);
    }
    if (!handler) continue;
    ran = true;
    // The handler runs without the mailbox lock: it may send, and others may post meanwhile.
    switch (message.code) {
      case MESSAGE_STOP:
        handler(&message.stopValue);
        break;
      case MESSAGE_TOPIC:
        // Set only now, because the bytes have moved into this local message; the pointer is good
        // only until the handler returns.
        message.envelope.payload = message.payload.empty() ? nullptr : message.payload.data();
        handler(&message.envelope);
        break;
      default:
        handler(nullptr);
        break;
    }
  }
}

int32_t TaskContext::registerHandlers(const HandlerEntry* table) {
  if (!table) return 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the pointer, not a copy, so the table must outlive its registration. An earlier table
    // is simply replaced.
    handlers_ = table;
  }
  // Messages that waited for a table can run in the current pause.
  wakePausedTasks();
  return 0;
}

int32_t TaskContext::unregisterHandlers(const HandlerEntry* table) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the table now in force can be removed; pending messages stay queued for the next one.
  if (!table || table != handlers_) return 1;
  handlers_ = nullptr;
  return 0;
}

void TaskContext::endTask() {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_ = nullptr;
  pending_.clear();
  ++endTaskCalls_;
}

int TaskContext::endTaskCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endTaskCalls_;
}

void TaskContext::dropPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
}

}  // namespace host
