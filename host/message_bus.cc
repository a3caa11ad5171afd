/*
 * Carries messages from a sending task to the other parties and reads fields out of the copies it
 * makes. send() turns the envelope and payload into a SentMessage, posts it to task mailboxes
 * unless it is a status record, keeps a copy when recording, and calls the observer last. One
 * mutex guards the task list, the recorded messages and the observer. Tasks are held as bare
 * pointers, so each must be removed before it is destroyed.
 */
#include "host/message_bus.h"

#include <algorithm>
#include <cstring>

#include "host/task_context.h"

namespace host {

// A payload too short to hold a code gives 0, the same as a real code of 0. The bytes are copied
// because the payload need not be aligned for an int32_t.
int32_t SentMessage::code() const {
  int32_t value = 0;
  if (payload.size() < kStatusCodeOffset + sizeof value) return 0;
  std::memcpy(&value, payload.data() + kStatusCodeOffset, sizeof value);
  return value;
}

// A short payload gives as much of the text as it holds.
std::string SentMessage::text() const {
  if (payload.size() <= kStatusTextOffset) return "";
  size_t length = std::min(kStatusTextSize, payload.size() - kStatusTextOffset);
  std::string text(reinterpret_cast<const char*>(payload.data() + kStatusTextOffset), length);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Up to eight bytes, with any padding kept.
std::string SentMessage::taskName() const {
  if (payload.size() <= kStatusTaskNameOffset) return "";
  size_t length = std::min<size_t>(8, payload.size() - kStatusTaskNameOffset);
  return std::string(reinterpret_cast<const char*>(payload.data() + kStatusTaskNameOffset), length);
}

std::string SentMessage::sender() const {
  if (envelope.size() < offsetof(MessageEnvelope, sender) + 8) return "";
  return std::string(reinterpret_cast<const char*>(envelope.data() + offsetof(MessageEnvelope, sender)), 8);
}

// On false *value is left as it was.
bool SentMessage::payloadInt32(size_t offset, int32_t* value) const {
  if (payload.size() < offset + sizeof *value) return false;
  std::memcpy(value, payload.data() + offset, sizeof *value);
  return true;
}

MessageBus::MessageBus(bool record) : record_(record) {}

// An empty function clears the observer. A send that already took the old one may still call it
// after this returns.
void MessageBus::setObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer ? std::make_shared<Observer>(std::move(observer)) : nullptr;
}

void MessageBus::add(TaskContext* task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(task);
}

void MessageBus::remove(TaskContext* task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
}

void MessageBus::send(TaskContext* from, const MessageEnvelope& envelope) {
  SentMessage message;
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&envelope);
  // The copied bytes include the sender's payload pointer, so read the data from message.payload,
  // never through the copied envelope.
  message.envelope.assign(raw, raw + sizeof envelope);
  if (envelope.payload && envelope.payloadLength) {
    const uint8_t* payload = static_cast<const uint8_t*>(envelope.payload);
    message.payload.assign(payload, payload + envelope.payloadLength);
  }
  // Eight zero bytes mean no topic and leave message.topic empty; otherwise all eight bytes are
  // kept.
  static const char kNoTopic[8] = {};
  if (std::memcmp(envelope.topic, kNoTopic, sizeof kNoTopic) != 0)
    message.topic.assign(envelope.topic, sizeof envelope.topic);
  message.time = from ? from->environment().nowSeconds() : realEnvironment().nowSeconds();

  // Has to stay outside the locked block below: deliverTopic takes the same mutex, which is not
  // recursive.
  if (!message.isStatus()) deliverTopic(envelope, message.payload.data(), message.payload.size());

  std::shared_ptr<Observer> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
    if (record_) sent_.push_back(message);
  }
  // The shared pointer keeps the observer alive if it is replaced meanwhile, and with the lock
  // released it may call the bus itself.
  if (observer) (*observer)(message);
}

// Delivery holds the bus lock, so a task removed from the bus is never posted to afterwards.
// Lock order: bus, then a mailbox; nothing takes the bus lock while holding a mailbox.
void MessageBus::deliverTopic(const MessageEnvelope& envelope, const uint8_t* payload,
                              size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sender is not left out: with a handler for topics it receives its own message.
  for (TaskContext* task : tasks_) {
    if (task->hasHandlerFor(MESSAGE_TOPIC)) task->postTopic(envelope, payload, length);
  }
}

void MessageBus::deliverStop(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TaskContext* task : tasks_) task->postStop(value);
}

void MessageBus::deliverStatusRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TaskContext* task : tasks_) task->postStatusRequest();
}

// Returns a copy, so later sends do not change what the caller holds.
std::vector<SentMessage> MessageBus::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void MessageBus::clearSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.clear();
}

}  // namespace host
