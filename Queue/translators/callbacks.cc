// The two functions translators call back into. Both work on QREP.DBF through the task's single
// item buffer and leave the current ItemPosition at the item they touched (0 for an item the
// AddItemCallback keeps for later); the pass that handed an item to the translator keeps its
// position and reads its item again afterwards.
#include "translators/callbacks.h"

#include <cstdio>
#include <cstring>

#include "crash_point.h"
#include "passes/site_loop.h"
#include "queue_translator.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/status.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

constexpr size_t kStatusTextSize = sizeof(StatusRecord::text);

// A produced file whose path does not fit filePath: storing it cut short would name some other
// file, which a later report or the purge would delete. The item stays as it was, and the lock
// taken for the report is given back at once so that other tasks are not kept from the item
// for the rest of the stage. The status text names the item and the path, the path's end when
// the whole does not fit, so that an operator can find the file.
int32_t refuseLongPath(uint32_t position, const char *file, size_t length) {
  unlockItem();
  char text[kStatusTextSize + 1];
  int prefix = std::snprintf(text, sizeof text, "item %u: reported path of %zu characters: ",
                             static_cast<unsigned>(position), length);
  size_t room = kStatusTextSize - static_cast<size_t>(prefix);
  if (length <= room) {
    std::memcpy(text + prefix, file, length + 1);
  } else {
    std::memcpy(text + prefix, "...", 3);
    std::memcpy(text + prefix + 3, file + length - (room - 3), room - 3 + 1);
  }
  postStatus(kTaskName, errorCode(kReportedPathTooLong, 0), text);
  return 0;
}

// A report whose update failed was not recorded: the translator is told so (0) and the operator
// by the record manager's status. The item keeps its earlier state and file.
// When the item is one of the site being worked, the site stays pending, so that the item comes
// round again.
int32_t refuseFailedUpdate(int32_t status) {
  postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
  unlockItem();
  if (taskState.item.siteNumber == taskState.head.siteNumber) passes::siteWork.workLeft = true;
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
    // Checked before anything is changed: a refused report leaves the item and its file alone.
    size_t length = std::strlen(file);
    if (length >= ITEM_FILE_PATH_SIZE) return refuseLongPath(position, file, length);
    std::memcpy(reported, file, length + 1);

    // A module that rewrites its input in place, or passes back the path it was given, in any
    // spelling, reports the very file the item names: that file is its output and stays.
    if (sameFile(item.filePath, reported)) {
      item.state = static_cast<int16_t>(state);
      int32_t status = itemOp(OP_UPDATE, &item, 0);
      if (status != STATUS_SUCCESS) return refuseFailedUpdate(status);
      taskState.producedFlag = 1;
      return 1;
    }
  }

  // The earlier file goes whatever the new state is, but only once the record that forgets it is
  // written: a failed update leaves the item naming a file that is still there.
  char earlierFile[ITEM_FILE_PATH_SIZE];
  std::memcpy(earlierFile, item.filePath, sizeof earlierFile);
  if (item.filePath[0] != '\0') std::memset(item.filePath, 0, sizeof item.filePath);
  item.state = static_cast<int16_t>(state);
  if (producedFile) std::memcpy(item.filePath, reported, std::strlen(reported) + 1);
  noteForgottenFile(item.siteNumber, earlierFile, sizeof earlierFile);
  int32_t status = itemOp(OP_UPDATE, &item, 0);
  if (status != STATUS_SUCCESS) return refuseFailedUpdate(status);
  QUEUE_CRASH_POINT("report-updated");
  removeNamedFile(earlierFile, sizeof earlierFile);
  if (state == ITEM_READY) taskState.producedFlag = 1;
  return 1;
}

namespace {

// The new item in the item buffer, as it is inserted: the site's number, the given fields and the
// payload bytes its type keeps, every other byte zero. The current ItemPosition is 0 until an
// insert puts it on the item.
void fillAddedItem(uint16_t type, int16_t state, uint32_t created, int16_t value,
                   const void *payload) {
  QueueItemRecord &item = taskState.item;
  // The inbound file item leaves the buffer here: its path argument now reads as the empty text.
  std::memset(&item, 0, sizeof item);
  taskState.currentItem = 0;
  item.siteNumber = taskState.head.siteNumber;
  item.type = type;
  item.state = state;
  item.created = created;
  item.value = value;
  int32_t bytes = addedPayloadBytes(type);
  if (bytes > 0 && payload != nullptr) std::memcpy(item.payload, payload, bytes);
}

int32_t insertFilledItem() {
  int32_t status = itemOp(OP_INSERT, &taskState.item, 0);
  if (status == STATUS_SUCCESS) return ADD_ITEM_INSERTED;
  postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
  return ADD_ITEM_FAILED;
}

// The buffer is full: the file's transaction opens here, unless the record manager has none, the
// kept items go in and the later ones follow at once. False, posted, when the transaction cannot
// be opened (the item is refused, a later one tries again) or a kept item cannot be written (the
// file is lost for this scan).
bool goOnAtOnce() {
  AddedItems &added = taskState.added;
  int32_t status = itemTransaction(OP_BEGIN_TRANSACTION);
  if (status == STATUS_SUCCESS) {
    added.transactionOpen = true;
  } else if (status != STATUS_INVALID_OPERATION) {
    postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
    return false;
  }
  added.atOnce = true;
  status = writeAddedItems();
  if (status == STATUS_SUCCESS) return true;
  postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
  added.lost = true;
  return false;
}

}  // namespace

extern "C" int32_t addItemCallback(int32_t type, int32_t state, int32_t value,
                                   const void *payload) {
  const uint16_t itemType = static_cast<uint16_t>(type);
  const int16_t itemState = static_cast<int16_t>(state);
  const int16_t itemValue = static_cast<int16_t>(value);
  const uint32_t created = hostNow();
  AddedItems &added = taskState.added;
  if (added.collecting && !added.atOnce) {
    if (added.count < kAddedItemCapacity) {
      AddedItem &kept = added.items[added.count++];
      kept.type = itemType;
      kept.state = itemState;
      kept.created = created;
      kept.value = itemValue;
      std::memset(kept.payload, 0, sizeof kept.payload);
      int32_t bytes = addedPayloadBytes(itemType);
      if (bytes > 0 && payload != nullptr) std::memcpy(kept.payload, payload, bytes);
      fillAddedItem(itemType, itemState, created, itemValue, payload);
      return ADD_ITEM_INSERTED;
    }
    if (!goOnAtOnce()) {
      fillAddedItem(itemType, itemState, created, itemValue, payload);
      return ADD_ITEM_FAILED;
    }
  }
  fillAddedItem(itemType, itemState, created, itemValue, payload);
  if (added.collecting && added.lost) return ADD_ITEM_FAILED;
  return insertFilledItem();
}

void collectAddedItems() {
  forgetAddedItems();
  taskState.added.collecting = true;
}

void stopCollectingAddedItems() { taskState.added.collecting = false; }

int32_t writeAddedItems() {
  AddedItems &added = taskState.added;
  const uint32_t count = added.count;
  added.count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const AddedItem &kept = added.items[i];
    fillAddedItem(kept.type, kept.state, kept.created, kept.value, kept.payload);
    int32_t status = itemOp(OP_INSERT, &taskState.item, 0);
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

void forgetAddedItems() {
  AddedItems &added = taskState.added;
  added.collecting = false;
  added.atOnce = false;
  added.transactionOpen = false;
  added.lost = false;
  added.count = 0;
}
