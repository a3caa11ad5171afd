// The two functions translators call back into. Both work on QREP.DBF through the task's single
// item buffer and leave the current ItemPosition at the item they touched; the pass that handed an
// item to the translator keeps its position and reads its item again afterwards.
#include "translators/callbacks.h"

#include <cstdio>
#include <cstring>

#include "crash_point.h"
#include "queue_translator.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/status.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

bool sameText(const char *filePath, const char *file, size_t fileLength) {
  return ::strnlen(filePath, ITEM_FILE_PATH_SIZE) == fileLength &&
         std::memcmp(filePath, file, fileLength) == 0;
}

// A produced file whose path does not fit filePath: storing it cut short would name some other
// file, which a later report or the purge would delete. The item stays as it was, and the lock
// taken for the report is given back at once so that other tasks are not kept from the item
// for the rest of the stage.
int32_t refuseLongPath(uint32_t position, size_t length) {
  uint32_t scratch = 0;
  itemOp(OP_UNLOCK, &scratch, 0);
  char text[128];
  std::snprintf(text, sizeof text, "item %u: reported path too long (%zu characters, at most %d)",
                static_cast<unsigned>(position), length, ITEM_FILE_PATH_SIZE - 1);
  postStatus(kTaskName, errorCode(kReportedPathTooLong, 0), text);
  return 0;
}

}  // namespace

int32_t addedPayloadBytes(uint16_t type) {
  switch (type) {
    case ITEM_SAMPLE_REPORT: return 16;
    case ITEM_SAMPLE_DOWNLOAD: return 312;
    case ITEM_PATIENT_DOWNLOAD: return 4;
    case ITEM_SAMPLE_REPORT_2: return 90;
    default: return 0;
  }
}

extern "C" int32_t itemStatusCallback(uint32_t position, int32_t state, const char *file) {
  // The lock re-reads the item into the buffer; lockItemAt has posted whatever report is due.
  if (!lockItemAt(position)) {
    taskState.itemCurrencyMoved = true;
    return 0;
  }
  QueueItemRecord &item = taskState.item;
  const bool producedFile = state == ITEM_READY && file != nullptr;
  // Copied first: a module may hand back an address inside the item buffer, which the clearing
  // below would change under it.
  char reported[ITEM_FILE_PATH_SIZE] = "";

  if (producedFile) {
    // Checked before anything is deleted: a refused report leaves the item and its file alone.
    size_t length = std::strlen(file);
    if (length >= ITEM_FILE_PATH_SIZE) return refuseLongPath(position, length);
    std::memcpy(reported, file, length + 1);

    // A module that rewrites its input in place, or passes back the path it was given, reports
    // the very file the item names: that file is its output and stays.
    if (sameText(item.filePath, file, length)) {
      item.state = static_cast<int16_t>(state);
      itemOp(OP_UPDATE, &item, 0);
      taskState.producedFlag = 1;
      return 1;
    }
  }

  // The earlier file goes whatever the new state is; filePath is cleared even when the file was
  // already gone.
  if (item.filePath[0] != '\0') {
    removeNamedFile(item.filePath, sizeof item.filePath);
    std::memset(item.filePath, 0, sizeof item.filePath);
  }
  item.state = static_cast<int16_t>(state);
  if (producedFile) std::memcpy(item.filePath, reported, std::strlen(reported) + 1);
  // Not examined: the report stands, and a record left locked is released by the next locked read.
  itemOp(OP_UPDATE, &item, 0);
  QUEUE_CRASH_POINT("report-updated");
  if (state == ITEM_READY) taskState.producedFlag = 1;
  return 1;
}

extern "C" int32_t addItemCallback(int32_t type, int32_t state, int32_t value,
                                   const void *payload) {
  QueueItemRecord &item = taskState.item;
  // The inbound file item leaves the buffer here: its path argument now reads as the empty text.
  std::memset(&item, 0, sizeof item);
  taskState.currentItem = 0;

  item.siteNumber = taskState.head.siteNumber;
  item.type = static_cast<uint16_t>(type);
  item.state = static_cast<int16_t>(state);
  item.created = hostNow();
  item.value = static_cast<int16_t>(value);
  int32_t bytes = addedPayloadBytes(item.type);
  if (bytes > 0 && payload != nullptr) std::memcpy(item.payload, payload, bytes);

  int32_t status = itemOp(OP_INSERT, &item, 0);
  if (status == 0) return 0;
  postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
  return 4;
}
