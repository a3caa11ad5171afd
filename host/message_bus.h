// Where the tasks of one host (or of one test harness) send: status records to the log and the
// watchers, topic messages to every task with a handler for code 10 and to the watchers.
//
// Threading: every member may be called from any thread. The observer runs on the sending task's
// thread, without the bus lock held.
#ifndef HOST_MESSAGE_BUS_H
#define HOST_MESSAGE_BUS_H

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/sent_message.h"
#include "vantor.h"

namespace host {

class TaskContext;

class MessageBus {
 public:
  using Observer = std::function<void(const SentMessage&)>;

  // `record`: keep a copy of everything sent, for sent().
  explicit MessageBus(bool record);

  void setObserver(Observer observer);
  void add(TaskContext* task);
  void remove(TaskContext* task);

  // hostSend: copies the envelope and its payload before returning.
  void send(TaskContext* from, const MessageEnvelope& envelope);
  // Copies a topic message into the mailbox of every task with a handler for code 10.
  void deliverTopic(const MessageEnvelope& envelope, const uint8_t* payload, size_t length);
  // Sends stop / status request to every task.
  void deliverStop(int32_t value);
  void deliverStatusRequest();

  std::vector<SentMessage> sent() const;
  void clearSent();

 private:
  const bool record_;
  mutable std::mutex mutex_;
  std::vector<TaskContext*> tasks_;
  std::vector<SentMessage> sent_;
  std::shared_ptr<Observer> observer_;
};

}  // namespace host

#endif
