#include "task/status.h"

#include <cstring>

#include "describe/text_fields.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

constexpr int32_t kTextWidth = sizeof(StatusRecord::text);
constexpr int32_t kNameWidth = sizeof(StatusRecord::taskName);

// The envelope is temporary: the host copies what it keeps before hostSend returns, so one on the
// stack, zeroed for every send, serves.
void sendEnvelope(const void *payload, uint16_t length, const char *topic) {
  MessageEnvelope envelope;
  std::memset(&envelope, 0, sizeof envelope);
  if (const char *sender = hostTaskName()) std::memcpy(envelope.sender, sender, 8);
  envelope.word12 = 0;
  envelope.payload = payload;
  envelope.payloadLength = length;
  if (topic) std::memcpy(envelope.topic, topic, 8);
  envelope.word44 = -1;
  hostSend(&envelope);
}

}  // namespace

void postStatus(const char *name, int32_t code, const char *text) {
  StatusRecord &status = taskState.status;
  status.kind = kStatusKind;
  // A name ended early by a NUL is space-filled by padField; nothing behind its NUL is read.
  int32_t i = 0;
  for (; i < kNameWidth && name[i] != '\0'; ++i) status.taskName[i] = name[i];
  if (i < kNameWidth) status.taskName[i] = '\0';
  padField(status.taskName, kNameWidth);
  status.reserved10[0] = 0;
  status.reserved10[1] = 0;
  status.code = code;
  std::memcpy(status.spaces, "    ", 4);
  if (!text) {
    std::memset(status.text, ' ', kTextWidth);
  } else {
    // Of a longer text only its end fits; that is where the detail of a failure is.
    size_t length = std::strlen(text);
    const char *from = length > static_cast<size_t>(kTextWidth) ? text + (length - kTextWidth) : text;
    int32_t n = 0;
    for (; n < kTextWidth && from[n] != '\0'; ++n) status.text[n] = from[n];
    if (n < kTextWidth) status.text[n] = '\0';
    padField(status.text, kTextWidth);
  }
  sendEnvelope(&status, sizeof status, nullptr);
}

void notifyQueue(int32_t event, int32_t siteNumber) {
  NotifyRecord notify;
  std::memset(&notify, 0, sizeof notify);
  notify.kind = kNotifyKind;
  notify.event = event;
  notify.siteNumber = siteNumber;
  sendEnvelope(&notify, sizeof notify, kQueueTopic);
}
