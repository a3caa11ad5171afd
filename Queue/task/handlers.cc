#include "task/handlers.h"

#include <cstring>

#include "task/status.h"
#include "task/task_state.h"

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isQueueTopic(const char *topic) {
  for (int i = 0; i < 8; ++i)
    if (lowerAscii(topic[i]) != kQueueTopic[i]) return false;
  return true;
}

// Payload offset of the NotifyRecord's event, and the bytes a payload needs to carry it.
constexpr uint16_t kEventEnd = 8;

void raise(uint16_t bit) {
  taskState.controlFlags = static_cast<uint16_t>(taskState.controlFlags | bit);
}

}  // namespace

const HandlerEntry kTaskHandlers[4] = {
    {MESSAGE_TOPIC, onTopicMessage},
    {MESSAGE_STOP, onStopMessage},
    {MESSAGE_STATUS_REQUEST, onStatusRequest},
    {0, nullptr},
};

void onTopicMessage(const void *argument) {
  const auto *envelope = static_cast<const MessageEnvelope *>(argument);
  if (!envelope || !isQueueTopic(envelope->topic)) return;
  // Another task built this payload: read its event only when it is really there.
  if (!envelope->payload || envelope->payloadLength < kEventEnd) return;
  int32_t event;
  std::memcpy(&event, static_cast<const uint8_t *>(envelope->payload) + 4, sizeof event);
  // Only ever brought forward: requests that keep coming must not keep putting the scan off.
  if (event == kEventScanNow) {
    const uint32_t now = hostNow();
    if (now < taskState.scanDue) taskState.scanDue = now;
  }
}

void onStopMessage(const void *argument) {
  if (!argument) return;
  int32_t value;
  std::memcpy(&value, argument, sizeof value);
  if (value == 0) raise(kStopRequested);
}

void onStatusRequest(const void *) { raise(kStatusRefresh); }
