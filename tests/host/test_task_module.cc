// A small task module for the host's tests: it follows the task control block protocol, answers
// every message code with a status record saying where its handler ran, and sends a few error
// statuses so that the status log's layer decoding shows. The task's name picks its behaviour:
//   "FAILSTRT"  start-up fails with "Can't open QHEAD"
//   anything else  runs until stop(0)
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vantor.h"

namespace {

// Per thread: one module instance serves every task that a host starts from it.
thread_local TaskControlBlock* block = nullptr;
thread_local pthread_t taskThread;
thread_local bool insidePause = false;
thread_local bool stopRequested = false;

void pause(uint32_t milliseconds) {
  insidePause = true;
  hostPause(milliseconds);
  insidePause = false;
}

const char* where() {
  if (!pthread_equal(pthread_self(), taskThread)) return "WRONG THREAD";
  if (!insidePause) return "OUTSIDE PAUSE";
  return "task thread, in pause";
}

void send(const char topic[8], const void* payload, uint16_t length) {
  MessageEnvelope envelope;
  std::memset(&envelope, 0, sizeof envelope);
  if (const char* name = hostTaskName()) std::memcpy(envelope.sender, name, 8);
  envelope.payload = payload;
  envelope.payloadLength = length;
  if (topic) std::memcpy(envelope.topic, topic, 8);
  envelope.word44 = -1;
  hostSend(&envelope);
}

// The status record's frozen layout: kind 5, name at 2, code at 12, four spaces, text at 20.
void postStatus(uint32_t code, const char* text) {
  unsigned char record[148];
  std::memset(record, 0, sizeof record);
  int16_t kind = 5;
  std::memcpy(record, &kind, 2);
  const char* name = hostTaskName();
  std::memcpy(record + 2, name ? name : "        ", 8);
  std::memcpy(record + 12, &code, 4);
  std::memset(record + 16, ' ', 132);
  std::memcpy(record + 20, text, std::min<size_t>(std::strlen(text), 128));
  send(nullptr, record, sizeof record);
}

void notify(int32_t event, int32_t site) {
  unsigned char record[136];
  std::memset(record, 0, sizeof record);
  int16_t kind = 10;
  std::memcpy(record, &kind, 2);
  std::memcpy(record + 4, &event, 4);
  std::memcpy(record + 8, &site, 4);
  send("queue   ", record, sizeof record);
}

void onStop(const void* argument) {
  int32_t value;
  std::memcpy(&value, argument, 4);
  char text[128];
  std::snprintf(text, sizeof text, "stop %d, %s", value, where());
  postStatus(2, text);
  if (value == 0) stopRequested = true;
}

void onStatusRequest(const void* argument) {
  char text[128];
  std::snprintf(text, sizeof text, "status request%s, %s", argument ? " WITH ARGUMENT" : "", where());
  postStatus(7, text);
}

void onTopic(const void* argument) {
  const MessageEnvelope* envelope = static_cast<const MessageEnvelope*>(argument);
  int32_t event = -1, site = -1;
  if (envelope->payload && envelope->payloadLength >= 12) {
    std::memcpy(&event, static_cast<const char*>(envelope->payload) + 4, 4);
    std::memcpy(&site, static_cast<const char*>(envelope->payload) + 8, 4);
  }
  char text[128];
  std::snprintf(text, sizeof text, "topic %.8s event %d site %d, %s", envelope->topic, event, site,
                where());
  postStatus(10, text);
  if (event == 1) notify(2, 7);
}

const HandlerEntry handlers[] = {
    {MESSAGE_TOPIC, onTopic}, {MESSAGE_STOP, onStop}, {MESSAGE_STATUS_REQUEST, onStatusRequest}, {0, nullptr}};

// The state word is shared with the host's thread: every access is atomic, stores with release
// order so that the message written before is seen with it.
void setState(int32_t state) { __atomic_store_n(&block->state, state, __ATOMIC_RELEASE); }
int32_t state() { return __atomic_load_n(&block->state, __ATOMIC_ACQUIRE); }

int32_t finish(int32_t result) {
  hostEndTask();
  setState(result);
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t Taskstart(TaskControlBlock* controlBlock) {
  block = controlBlock;
  taskThread = pthread_self();
  stopRequested = false;
  const char* name = hostTaskName();
  if (name && std::memcmp(name, "FAILSTRT", 8) == 0) {
    block->message = "Can't open QHEAD";
    return finish(TASK_STATE_STARTUP_FAILED);
  }
  block->message = nullptr;
  setState(TASK_STATE_READY);
  while (state() == TASK_STATE_READY) pause(1);
  if (state() != TASK_STATE_RUN) return finish(state());

  hostRegisterHandlers(handlers);
  char text[32];
  std::snprintf(text, sizeof text, "run signal %d", state());
  postStatus(4000, text);
  postStatus(0x80000000u | 40084, "QHEAD.DBF");
  postStatus(0x80000000u | 100000126, "can't load <x.so>: <No such file>");
  postStatus(0x80000000u | 200000127, "can't run <xlate> in x.so");
  postStatus(0x80000000u | 7, "odd");
  while (!stopRequested) pause(20);
  postStatus(9000, "");
  hostUnregisterHandlers(handlers);
  return finish(TASK_STATE_STOPPED);
}
