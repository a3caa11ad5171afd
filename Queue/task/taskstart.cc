// Taskstart: start-up, the run wait, the one-second main loop and the stop sequence.
#include <cstdio>
#include <cstring>

#include "passes/passes.h"
#include "sites.h"
#include "store/left_removal.h"
#include "task/optional_services.h"
#include "task/handlers.h"
#include "task/status.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

// The block's state word is shared with the host's thread. Stored with release order, so that the
// message written before it is seen with it; read with acquire order.
void setState(TaskControlBlock *block, int32_t state) {
  __atomic_store_n(&block->state, state, __ATOMIC_RELEASE);
}

int32_t stateOf(const TaskControlBlock *block) {
  return __atomic_load_n(&block->state, __ATOMIC_ACQUIRE);
}

// Opens a table of the data directory into its handle. A prefix too long for the path buffer
// together with the name counts as a failed open: a cut path could name some other file.
bool openTable(TableHandle &handle, const char *fileName) {
  int length = std::snprintf(taskState.path, sizeof taskState.path, "%s%s", hostDataDirectory(),
                             fileName);
  if (length < 0 || length >= static_cast<int>(sizeof taskState.path)) return false;
  return hostOpenTable(handle.keys, taskState.path, 0, handle.positionBlock) == 0;
}

void closeTable(TableHandle &handle) {
  uint16_t length = 0;
  hostRecordOp(OP_CLOSE, handle.positionBlock, nullptr, &length, nullptr, 0, 0);
}

// The text of a start-up failure that names a length; static, as the host reads it late.
char lengthMessage[96];

// Whether the open table's records have the length of the task's record: the first record, read
// into a buffer longer than any of the task's records, says how long they are. An empty table,
// or one that cannot be read now, shows no mismatch; the passes report what they cannot read.
// On a mismatch, the message names the table and both lengths.
bool recordLengthFits(TableHandle &handle, const char *label, uint16_t expected) {
  uint8_t probe[1024];
  uint16_t length = sizeof probe;
  int32_t status = hostRecordOp(OP_GET_FIRST, handle.positionBlock, probe, &length, nullptr, 0,
                                handle.keys[0]);
  if (status == STATUS_SUCCESS && length == expected) return true;
  if (status == STATUS_SUCCESS) {
    std::snprintf(lengthMessage, sizeof lengthMessage, "Can't open %s: records of %u bytes, not %u",
                  label, static_cast<unsigned>(length), static_cast<unsigned>(expected));
    return false;
  }
  if (status == STATUS_BUFFER_TOO_SHORT) {
    std::snprintf(lengthMessage, sizeof lengthMessage,
                  "Can't open %s: records longer than %u bytes, not %u", label,
                  static_cast<unsigned>(sizeof probe), static_cast<unsigned>(expected));
    return false;
  }
  return true;
}

// Opens a table of the data directory and checks its record length. A table whose records do not
// fit the task's is closed again: reading it into the task's buffer would give nonsense or nothing.
// Null on success, else the start-up message.
const char *openCheckedTable(TableHandle &handle, const char *fileName, const char *label,
                             uint16_t expected, const char *openFailure) {
  if (!openTable(handle, fileName)) return openFailure;
  if (recordLengthFits(handle, label, expected)) return nullptr;
  closeTable(handle);
  return lengthMessage;
}

// Records a start-up failure; the message must be static, since the host reads it after
// Taskstart has returned.
bool fail(TaskControlBlock *block, const char *message) {
  block->message = message;
  return false;
}

// Whether every table's path, the data directory prefix followed by the longest table name,
// fits the path buffer. A prefix that does not is refused before anything is opened, with its
// reason: it is no table that is missing.
bool dataDirectoryFits() {
  return std::strlen(hostDataDirectory()) + sizeof "DEFAULTS.DBF" <= sizeof taskState.path;
}

// Start-up up to the ready state. Each failure undoes the steps before it in reverse order.
bool startUp(TaskControlBlock *block) {
  if (sitesInit(&taskState.siteContext) != 0) return fail(block, "Can't init SITES");
  if (!dataDirectoryFits()) {
    fail(block, "Can't open QHEAD: data directory path too long");
    sitesRelease(taskState.siteContext);
    return false;
  }
  if (const char *failed = openCheckedTable(taskState.heads, "QHEAD.DBF", "QHEAD",
                                            sizeof taskState.head, "Can't open QHEAD")) {
    fail(block, failed);
    sitesRelease(taskState.siteContext);
    return false;
  }
  if (const char *failed = openCheckedTable(taskState.items, "QREP.DBF", "QREP",
                                            sizeof taskState.item, "Can't open QREP")) {
    fail(block, failed);
    closeTable(taskState.heads);
    sitesRelease(taskState.siteContext);
    return false;
  }
  if (const char *failed =
          openCheckedTable(taskState.defaults, "DEFAULTS.DBF", "DEFAULTS.DBF",
                           sizeof taskState.setting, "Can't open DEFAULTS.DBF")) {
    fail(block, failed);
    closeTable(taskState.items);
    closeTable(taskState.heads);
    sitesRelease(taskState.siteContext);
    return false;
  }
  taskState.defaults.record = &taskState.setting;
  taskState.defaults.recordLength = sizeof taskState.setting;
  block->message = nullptr;
  setState(block, TASK_STATE_READY);
  return true;
}

void closeStartupTables() {
  closeTable(taskState.defaults);
  closeTable(taskState.items);
  closeTable(taskState.heads);
  sitesRelease(taskState.siteContext);
  taskState.siteContext = nullptr;
}

void setUpRunPhase() {
  loadHostExtras();
  hostRegisterHandlers(kTaskHandlers);
  std::strcpy(taskState.siteLine, " ");
  std::strcpy(taskState.itemLine, " ");
  // The reference tables are optional: without them descriptions leave samples and patients out.
  // One whose records do not fit the task's counts as not opened.
  taskState.patientsOpen =
      openCheckedTable(taskState.patients, "PATIENT.DBF", "PATIENT.DBF", sizeof taskState.patient,
                       "") == nullptr;
  taskState.patients.record = &taskState.patient;
  taskState.patients.recordLength = sizeof taskState.patient;
  taskState.samplesOpen =
      openCheckedTable(taskState.samples, "SAMPLES.DBF", "SAMPLES.DBF", sizeof taskState.sample,
                       "") == nullptr;
  taskState.samples.record = &taskState.sample;
  taskState.samples.recordLength = sizeof taskState.sample;
  postStatus(kTaskName, kStatusStarted, "");
  // Files a killed run forgot in its records and did not get to delete.
  finishLeftRemoval();
  // The refresh bit makes the first iteration post the running status. The handlers are
  // registered by now, and a stop that came during the start-up's pauses must stay seen.
  taskState.controlFlags = static_cast<uint16_t>(taskState.controlFlags | kStatusRefresh);
  uint32_t now = hostNow();
  taskState.scanDue = now;
  taskState.purgeDue = now + kFirstPurgeDelay;
}

// A host that counts the passes for its metrics is told of each; the task does not depend on it.
void runAnnounced(int32_t pass, void (*run)()) {
  if (hostExtras.passBegins != nullptr) hostExtras.passBegins(pass);
  run();
  if (hostExtras.passEnds != nullptr) hostExtras.passEnds(pass);
}

void runMainLoop() {
  while (!(taskState.controlFlags & kStopRequested)) {
    hostPause(kLoopPauseMs);
    if (taskState.controlFlags & kStatusRefresh) {
      taskState.controlFlags = static_cast<uint16_t>(taskState.controlFlags & ~kStatusRefresh);
      postStatus(kTaskName, taskState.refreshCode, nullptr);
    }
    uint32_t now = hostNow();
    if (now > taskState.scanDue) {
      // Counted from the start of the scan, so a long scan does not push the next one back.
      taskState.scanDue = now + kScanInterval;
      runAnnounced(PASS_OUTBOUND, outboundPass);
      runAnnounced(PASS_INBOUND, inboundPass);
    }
    if (hostNow() > taskState.purgeDue) {
      runAnnounced(PASS_PURGE, purgePass);
      // Counted from the end of the purge, so purges never follow each other back to back.
      taskState.purgeDue = hostNow() + kPurgeInterval;
    }
  }
}

int32_t stop(TaskControlBlock *block) {
  // Stopping is announced before anything is closed.
  taskState.refreshCode = kStatusStopping;
  postStatus(kTaskName, kStatusStopping, nullptr);
  hostUnregisterHandlers(kTaskHandlers);
  if (taskState.patientsOpen) closeTable(taskState.patients);
  if (taskState.samplesOpen) closeTable(taskState.samples);
  taskState.patientsOpen = false;
  taskState.samplesOpen = false;
  closeStartupTables();
  unloadHostExtras();
  hostEndTask();
  setState(block, TASK_STATE_STOPPED);
  return TASK_STATE_STOPPED;
}

}  // namespace

int32_t Taskstart(TaskControlBlock *block) {
  // A host may run the task more than once in one process: every run starts from zero.
  resetTaskState();
  taskState.control = block;
  if (!startUp(block)) {
    taskState.siteContext = nullptr;
    hostEndTask();
    setState(block, TASK_STATE_STARTUP_FAILED);
    return TASK_STATE_STARTUP_FAILED;
  }

  while (stateOf(block) == TASK_STATE_READY) hostPause(1);
  // Read once: the host owns the word and may write it again.
  const int32_t signal = stateOf(block);
  if (signal != TASK_STATE_RUN) {
    // The host withdrew the run signal. The task never ran, so it reports no result of its own:
    // the state keeps the value the host wrote, and that value is returned.
    closeStartupTables();
    hostEndTask();
    return signal;
  }

  setUpRunPhase();
  runMainLoop();
  return stop(block);
}
