// The outbound pass: every site in state 2 through its first-stage translator and, when that
// produced something, its second-stage translator; the site's outcome goes into its head.
//
// Translators receive addresses inside the task's item buffer, and every report they make through
// the ItemStatusCallback reads the reported item into that same buffer. So the pass keeps the
// position of the item it hands over and reads it back when a report moved the position, and get
// next then continues after the right item.
#include "passes/passes.h"

#include <cstring>

#include "passes/pass_steps.h"
#include "passes/site_loop.h"
#include "queue_translator.h"
#include "sites.h"
#include "store/handed_note.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/optional_services.h"
#include "task/status.h"
#include "task/task_state.h"
#include "translators/callbacks.h"
#include "translators/translator_module.h"
#include "vantor.h"

namespace {

using passes::stopRequested;

// What one stage hands its items to. The first stage uses xlate, the second xlate2 or, in a
// module without xlate2, xlate2i.
struct Stage {
  TranslatorModule translator;
  XlateEntry xlate;
  Xlate2Entry xlate2;
  Xlate2iEntry xlate2i;
};

// Whether the site's ready files had all been handed to its second stage when the pass took it,
// and whether the pass has since forgotten that, before its first queued item.
struct HandedState {
  bool before;
  bool forgotten;
};
HandedState handed;

// Before the first stage hands over its first queued item: from here on the site may have ready
// files that no second stage has had.
void forgetHanded() {
  if (!handed.before || handed.forgotten) return;
  handed.forgotten = true;
  forgetHandedToSecondStage(taskState.head.siteNumber);
}

// Before a translator call: the position of the item handed over.
uint32_t saveItem() {
  taskState.itemCurrencyMoved = false;
  return taskState.currentItem;
}

// After a translator call: whether the table still stands on the handed-over item. A report on
// another item moves the current ItemPosition and leaves that item in the buffer; a report whose
// lock was refused leaves the position but may have moved the table's currency. Either way the
// scan finds its way back by the saved position.
bool stillOnItem(uint32_t saved) {
  const bool onItem = taskState.currentItem == saved && !taskState.itemCurrencyMoved;
  taskState.itemCurrencyMoved = false;
  return onItem;
}

// Items of types 10 and 14 are not translated: the pass marks them ready itself, on the record as
// it reads it with a lock, and only while that record is still the queued item it read without
// one: another task may have cancelled it or given it another file meanwhile. The item's file goes
// once the record that forgets it is written. An item it cannot lock or write stays queued with
// its file, and the site is left pending for it. Returns whether the table still stands on it.
bool markReady() {
  QueueItemRecord &item = taskState.item;
  const uint16_t type = item.type;
  char handedFile[ITEM_FILE_PATH_SIZE];
  std::memcpy(handedFile, item.filePath, sizeof handedFile);
  if (!lockItemAt(taskState.currentItem)) {
    passes::siteWork.workLeft = true;
    return false;
  }
  if (item.type != type || item.state != ITEM_QUEUED ||
      std::memcmp(item.filePath, handedFile, sizeof handedFile) != 0) {
    unlockItem();
    return true;
  }
  item.state = ITEM_READY;
  item.filePath[0] = '\0';
  noteForgottenFile(item.siteNumber, handedFile, sizeof handedFile);
  int32_t status = itemOp(OP_UPDATE, &taskState.item, 0);
  if (status != STATUS_SUCCESS) {
    postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
    unlockItem();
    passes::siteWork.workLeft = true;
    return true;
  }
  removeNamedFile(handedFile, sizeof handedFile);
  taskState.producedFlag = 1;
  return true;
}

// The first item handed to xlate that was still queued when the call returned: the site's
// outcome looks from there for items the translator left (see writeOutcome).
void noteLeftQueued(uint32_t position) {
  if (passes::siteWork.leftQueued == 0) passes::siteWork.leftQueued = position;
}

// First stage: queued items go to xlate, types 10 and 14 are marked ready.
bool firstStageItem(const void *context) {
  const Stage &stage = *static_cast<const Stage *>(context);
  QueueItemRecord &item = taskState.item;
  if (item.state == ITEM_READY && item.filePath[0] != '\0') passes::siteWork.readyFilesSeen = true;
  if (item.state != ITEM_QUEUED) return true;
  forgetHanded();
  if (item.type == ITEM_FILE_REQUEST || item.type == ITEM_TYPE_14) return markReady();
  uint32_t saved = saveItem();
  passes::buildItemLine();
  stage.xlate(stage.translator.context, saved, item.type, item.payload, taskState.itemLine);
  // The item as stored now tells whether the translator reported it; one that cannot be read back
  // counts as left.
  if (!stillOnItem(saved) && !passes::readItemBack(saved)) {
    noteLeftQueued(saved);
    return false;
  }
  if (item.state == ITEM_QUEUED) noteLeftQueued(saved);
  return true;
}

// Items the second stage left ready under the file it was handed, each with a hash of that path,
// looked at again once the stage is complete: a stage may report its deliveries only from
// xlate_complete. Beyond the slots an item stays counted as left, which errs towards handing it
// over again.
struct LeftReady {
  uint32_t position;
  uint32_t fileHash;
};
constexpr int kLeftReadySlots = 256;
LeftReady leftReady[kLeftReadySlots];
int leftReadyCount;
bool leftReadyOverflow;

uint32_t pathHash(const char *path) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < ITEM_FILE_PATH_SIZE && path[i] != '\0'; ++i)
    hash = (hash ^ static_cast<uint8_t>(path[i])) * 16777619u;
  return hash;
}

void noteLeftReady(uint32_t position, const char *file) {
  if (leftReadyCount < kLeftReadySlots)
    leftReady[leftReadyCount++] = LeftReady{position, pathHash(file)};
  else
    leftReadyOverflow = true;
}

// After the stage, its writes on disk: the first item still ready under the file it was handed
// with goes into siteWork.leftReady, so that the site's outcome leaves it pending (see
// writeOutcome) and the site is not noted as handed.
void judgeLeftReady() {
  const QueueItemRecord &item = taskState.item;
  if (leftReadyCount == 0) return;
  commitTaskWrites();
  for (int i = 0; i < leftReadyCount; ++i) {
    const LeftReady &left = leftReady[i];
    // One that cannot be read back counts as left; one gone is no one's work.
    std::memcpy(&taskState.item, &left.position, sizeof left.position);
    const int32_t status = itemOp(OP_GET_DIRECT, &taskState.item, 0);
    const bool gone = status == STATUS_NO_RECORD_AT_POSITION ||
                      (status == STATUS_SUCCESS && item.siteNumber != taskState.head.siteNumber);
    const bool stillReady = status == STATUS_SUCCESS && !gone && item.state == ITEM_READY &&
                            pathHash(item.filePath) == left.fileHash;
    if (stillReady || (status != STATUS_SUCCESS && !gone)) {
      passes::siteWork.leftReady = left.position;
      return;
    }
  }
  if (leftReadyOverflow) passes::siteWork.leftReady = leftReady[0].position;
}

// Second stage: ready items that name a file, also those left from earlier scans.
bool secondStageItem(const void *context) {
  const Stage &stage = *static_cast<const Stage *>(context);
  QueueItemRecord &item = taskState.item;
  if (item.state != ITEM_READY || item.filePath[0] == '\0') return true;
  char handedFile[ITEM_FILE_PATH_SIZE];
  std::memcpy(handedFile, item.filePath, sizeof handedFile);
  uint32_t saved = saveItem();
  passes::buildItemLine();
  if (stage.xlate2 != nullptr)
    stage.xlate2(stage.translator.context, saved, item.filePath, taskState.itemLine);
  else
    stage.xlate2i(stage.translator.context, saved, item.filePath, item.type, item.payload,
                  taskState.itemLine);
  // Judged on the item as stored: a report whose batch failed to commit is undone, however the
  // call was answered, so the writes go to disk first and the item is read back. Still ready
  // under the file it was handed with, it was not delivered (a full disk, a transfer folder that
  // cannot be written); a stage that renames the file and reports the new path has delivered it.
  // One that cannot be read back counts as left. In full durability nothing waits to be
  // committed, and most reports of a delivery commit anyway, before the file they forget goes.
  commitTaskWrites();
  taskState.itemCurrencyMoved = false;
  if (!passes::readItemBack(saved)) {
    noteLeftReady(saved, handedFile);
    return false;
  }
  if (item.state == ITEM_READY &&
      std::strncmp(item.filePath, handedFile, sizeof handedFile) == 0)
    noteLeftReady(saved, handedFile);
  return true;
}

// Loads the module named in the path buffer and gives it the head data and the callback. Returns
// 0 when the stage can hand out items, else the site state that ends the site: 4 the module did
// not load or open, 5 it lacks set_callback (closed again).
int32_t openStage(Stage &stage) {
  TranslatorModule &translator = stage.translator;
  if (!loadTranslator(taskState.path, &taskState.siteInfo, &translator.module,
                      &translator.context, taskState.siteLine))
    return SITE_MODULE_NOT_LOADED;
  passes::giveQueueInfo(translator);
  SetCallbackEntry setCallback = passes::findEntry<SetCallbackEntry>(translator, "set_callback");
  if (setCallback == nullptr) {
    passes::closeStage(translator);
    return SITE_NO_SET_CALLBACK;
  }
  setCallback(translator.context, itemStatusCallback, taskState.siteLine);
  return 0;
}

// xlate_complete when present, then the close. Reports made in either still count as produced,
// because producedFlag is read only afterwards.
void completeStage(Stage &stage) {
  XlateCompleteEntry complete =
      passes::findEntry<XlateCompleteEntry>(stage.translator, "xlate_complete");
  if (complete != nullptr) complete(stage.translator.context, taskState.siteLine);
  passes::closeStage(stage.translator);
}

// *handedAll: the stage's scan went over all the site's items, without a stop or a failed read.
int32_t secondStage(bool *handedAll) {
  *handedAll = false;
  Stage stage = {};
  if (int32_t failed = openStage(stage)) return failed;
  stage.xlate2 = nullptr;
  stage.xlate2i = nullptr;
  stage.xlate2 = passes::findEntry<Xlate2Entry>(stage.translator, "xlate2");
  if (stage.xlate2 == nullptr)
    stage.xlate2i = passes::findEntry<Xlate2iEntry>(stage.translator, "xlate2i");
  if (stage.xlate2 == nullptr && stage.xlate2i == nullptr) {
    passes::closeStage(stage.translator);
    return SITE_NO_XLATE;
  }
  taskState.producedFlag = 0;
  leftReadyCount = 0;
  leftReadyOverflow = false;
  *handedAll = passes::scanSiteItems(secondStageItem, &stage, false);
  completeStage(stage);
  judgeLeftReady();
  if (taskState.producedFlag) return SITE_OUTPUT_READY;
  return stopRequested() ? SITE_STOPPED : SITE_DONE_NO_OUTPUT;
}

// Both stages of the selected site, whose module path and SiteInfo are in place. Returns the
// site's new state.
int32_t workSite() {
  handed = HandedState{handedToSecondStage(taskState.head.siteNumber), false};
  Stage stage = {};
  if (int32_t failed = openStage(stage)) return failed;
  stage.xlate = passes::findEntry<XlateEntry>(stage.translator, "xlate");
  if (stage.xlate == nullptr) {
    passes::closeStage(stage.translator);
    return SITE_NO_XLATE;
  }
  postStatus(kTaskName, kStatusFirstStageBegins, "");
  taskState.producedFlag = 0;
  passes::scanSiteItems(firstStageItem, &stage, true);
  postStatus(kTaskName, kStatusStarted, "");
  completeStage(stage);
  // Ready files left from an earlier scan that no second stage has had (a kill or a stop came
  // between the stages, or the second stage failed) are its work as much as new output: without
  // them a site with nothing new to translate would never have them delivered. Ready files that
  // a second stage has had are not: the site finishes with 7.
  const bool produced = taskState.producedFlag != 0;
  // A report of state 6 on an item the stage did not hand over (from xlate_complete, say) makes
  // a ready file as much as one the stage handed over.
  if (produced) forgetHanded();
  if (!produced) {
    // Nothing became ready: what the note said still holds.
    if (handed.forgotten) noteHandedToSecondStage(taskState.head.siteNumber);
    if (handed.before || !passes::siteWork.readyFilesSeen) return SITE_DONE_NO_OUTPUT;
  }

  // The first-stage module is closed before the second-stage path is asked for; the SiteLine
  // built for the site serves both stages.
  sitesSecondModule(taskState.siteContext, taskState.path, &taskState.siteInfo);
  if (taskState.path[0] == '\0') return produced ? SITE_OUTPUT_READY : SITE_DONE_NO_OUTPUT;
  bool handedAll = false;
  const int32_t state = secondStage(&handedAll);
  // A ready file the stage left undelivered keeps the site out of the note, so that the next
  // scan hands it over again although nothing new is queued.
  if (handedAll && passes::siteWork.leftReady == 0)
    noteHandedToSecondStage(taskState.head.siteNumber);
  return state;
}

// Writes the site's new state; when work arrived that the pass did not take, or was left, puts the
// site back into a pending state for the next scan; then sends the notification of state 8. The
// notification comes last because a message commits the task's held-back writes: the outcome and
// the follow-up reach the disk together, and a commit that fails leaves the head as the pass took
// it, never showing its outcome with work left undelivered. True when the site loop goes on: a
// failed write ends the pass (the head keeps state 2 and waits for the next scan), and so does
// state 17, written or not.
bool finishSite(int32_t state) {
  int16_t followUp = 0;
  int32_t stored = passes::writeOutcome(state, &followUp);
  const bool announce = stored && state == SITE_OUTPUT_READY;
  if (stored && followUp != 0) stored = passes::writeFollowUp(followUp);
  if (announce) notifyQueue(kEventOutputReady, taskState.head.siteNumber);
  return state != SITE_STOPPED && stored;
}

}  // namespace

void outboundPass() {
  loadHandedNote();
  passes::workSitesInState(SITE_OUTBOUND_PENDING, workSite, finishSite);
}
