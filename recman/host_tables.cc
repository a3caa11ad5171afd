// hostOpenTable and hostRecordOp: the C entry points of the record manager, forwarding to the
// installed RecordManager. No exception leaves them.
#include <atomic>
#include <exception>

#include "recman/record_manager.h"

namespace recman {
namespace {
// Null stands for the SQLite manager, which installedRecordManager then returns.
std::atomic<RecordManager*> installed{nullptr};
// One per thread, so a thread takes only the activity of its own calls.
thread_local RecordActivity activity;

// Every result of the two entry points passes through here. lastRefused describes the latest call
// only: a refusal followed by a success leaves it false, while operations has grown by two.
int32_t counted(int32_t status) {
  ++activity.operations;
  activity.lastRefused = status == STATUS_RECORD_IN_USE || status == STATUS_FILE_IN_USE;
  return status;
}
}  // namespace

// Taking also resets, so a second take with no call between returns a default RecordActivity.
RecordActivity takeRecordActivity() {
  RecordActivity taken = activity;
  activity = RecordActivity{};
  return taken;
}

// Only the pointer is kept: the manager must outlive its use here, and null brings the SQLite
// manager back.
void installRecordManager(RecordManager* manager) { installed.store(manager); }

RecordManager& installedRecordManager() {
  RecordManager* manager = installed.load();
  return manager != nullptr ? *manager : sqliteRecordManager();
}

}  // namespace recman

extern "C" int32_t hostOpenTable(KeyHandle* keyHandles, const char* path, int32_t mode, void* positionBlock) {
  try {
    return recman::counted(
        recman::installedRecordManager().openTable(keyHandles, path, mode, positionBlock));
  } catch (const std::exception&) {
    // The throw came before counted ran in the try block, so the failed call is counted once,
    // here.
    return recman::counted(STATUS_IO_ERROR);
  }
}

extern "C" int32_t hostRecordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength, void* key,
                                int32_t keyNumber, KeyHandle keyHandle) {
  try {
    return recman::counted(recman::installedRecordManager().recordOp(
        op, positionBlock, data, dataLength, key, keyNumber, keyHandle));
  } catch (const std::exception&) {
    return recman::counted(STATUS_IO_ERROR);
  }
}
