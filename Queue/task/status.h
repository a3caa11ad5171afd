// Status records and "queue   " notifications: how the task tells its host what it does.
#ifndef QUEUE_TASK_STATUS_H
#define QUEUE_TASK_STATUS_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// StatusRecord, 148 bytes; one task-wide instance that keeps its last content.
// OFFSET SIZE DESCRIPTION
//      0    2 kind      int16, 5
//      2    8 taskName  left-justified, space-filled, no terminator
//     10    2 zero
//     12    4 code      int32; bit 31 marks an error
//     16    4 four spaces
//     20  128 text      left-justified, space-filled, no terminator
struct StatusRecord {
  int16_t kind;
  char taskName[8];
  uint8_t reserved10[2];
  int32_t code;
  char spaces[4];
  char text[128];
};

// NotifyRecord, 136 bytes, built zeroed for each send.
// OFFSET SIZE DESCRIPTION
//      0    2 kind        int16, 10
//      2    2 zero
//      4    4 event       int32: 2 a site has output ready; 1 asks queue tasks to scan now
//      8    4 siteNumber  int32
//     12  124 zero
struct NotifyRecord {
  int16_t kind;
  uint8_t reserved2[2];
  int32_t event;
  int32_t siteNumber;
  uint8_t reserved12[124];
};

#pragma pack(pop)

static_assert(sizeof(StatusRecord) == 148);
static_assert(offsetof(StatusRecord, taskName) == 2);
static_assert(offsetof(StatusRecord, code) == 12);
static_assert(offsetof(StatusRecord, spaces) == 16);
static_assert(offsetof(StatusRecord, text) == 20);
static_assert(sizeof(NotifyRecord) == 136);
static_assert(offsetof(NotifyRecord, event) == 4);
static_assert(offsetof(NotifyRecord, siteNumber) == 8);

// Status codes and bases. DO NOT CHANGE: other tasks and operators read them.
constexpr int32_t kStatusStarted = 4000;        // start-up done; an outbound first stage ended
constexpr int32_t kStatusFirstStageBegins = 1001;
constexpr int32_t kStatusRunning = 0;           // answer to a status request while running
constexpr int32_t kStatusStopping = 9000;       // the stop sequence begins
constexpr uint32_t kErrorBit = 0x80000000u;
constexpr int32_t kRecordManagerBase = 40000;   // + record manager status; text: the table file
constexpr int32_t kModuleLoaderBase = 100000000; // + loader status or system error
constexpr int32_t kEntryLookupBase = 200000000;  // + system error of an entry-point lookup
// A translator reported a produced file whose path does not fit an item's filePath.
constexpr int32_t kReportedPathTooLong = 300000001;

constexpr int16_t kStatusKind = 5;
constexpr int16_t kNotifyKind = 10;
constexpr int32_t kEventScanNow = 1;
constexpr int32_t kEventOutputReady = 2;
constexpr char kTaskName[] = "QUEUE_S ";   // 8 characters
constexpr char kQueueTopic[] = "queue   "; // 8 characters

// An error code: base + detail with bit 31 set. Added unsigned: a system error of any size
// wraps instead of overflowing.
inline int32_t errorCode(int32_t base, int32_t detail) {
  return static_cast<int32_t>(kErrorBit |
                              (static_cast<uint32_t>(base) + static_cast<uint32_t>(detail)));
}

// Fills the task-wide StatusRecord and sends it. `name` points to 8 characters (or fewer, ended
// by a NUL); `text` is NUL-terminated or null. Only the last 128 characters of a longer text are
// kept, leading spaces dropped.
void postStatus(const char *name, int32_t code, const char *text);

// Sends a NotifyRecord to the "queue   " topic.
void notifyQueue(int32_t event, int32_t siteNumber);

#endif
